// Event lines of the core: logline, and the console budgets that keep one
// connection, one source address or a crowd of them from flooding the
// console. A line caused by a connection's requests is charged to three
// budgets: the connection's, its address's and the one all players share.
// Lines that repeat (searches, port changes, connects) leave a reserve of
// each budget to the lines that matter (rooms made, joined and left), so a
// flood of the first never hides the second. What a budget held back is
// summed up in one line, itself charged to that budget and the ones above
// it, at most once a second per budget. A finished line goes to
// S.io.write_line; the host's console queue is behind it.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core.h"

namespace {

constexpr uint64_t LOG_SUMMARY_INTERVAL_MS = 1000;
// A line is charged to the budget of its connection, of its address and of
// all players, in this order.
constexpr int LOG_LEVELS = 3;

// One budget a line is charged to, with what it held back.
struct log_level {
    rate_budget* budget;
    uint32_t burst;
    uint32_t per_second;
    uint64_t* held_back;
    uint64_t* summary_ms;
    log_budget_kind kind;
};

struct log_chain {
    std::array<log_level, LOG_LEVELS> levels;
    int count;
};

void write_event_line(const char* text) {
    char line[1024 * 4 + 16];
    memcpy(line, "Server: ", 8);
    size_t n = 8 + wire_escape_text(text, strlen(text), line + 8, sizeof line - 8 - 1, WIRE_ESCAPE_BACKSLASH);
    line[n++] = '\n';
    if (S.io.write_line) S.io.write_line(line, n);
}

void peer_address_text(uint32_t ipv4, char* out, size_t cap) {
    const auto* b = reinterpret_cast<const uint8_t*>(&ipv4);
    snprintf(out, cap, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// Tokens a line of this kind must leave in a budget.
uint32_t reserve_of(uint32_t burst, log_kind kind) {
    return kind == LOG_REPEATING ? burst / 4 : 0;
}

bool address_entry_is_idle(address_log_budget& a, uint64_t now) {
    if (a.ipv4 == 0) return true;
    if (a.suppressed != 0) return false;
    if (now < a.refusal_quiet_until_ms) return false;
    return budget_is_full(a.budget, LOG_ADDRESS_BURST_LINES, LOG_ADDRESS_LINES_PER_SECOND, now);
}

// The budget entry of a source address; null for the host itself and when
// every entry is in use.
address_log_budget* address_budget(uint32_t ipv4, uint64_t now) {
    if (is_host_itself(ipv4) || ipv4 == 0) return nullptr;
    address_log_budget* spare = nullptr;
    for (auto& a : S.log_by_address) {
        if (a.ipv4 == ipv4) return &a;
        if (!spare && address_entry_is_idle(a, now)) spare = &a;
    }
    if (!spare) return nullptr;
    *spare = address_log_budget{};
    spare->ipv4 = ipv4;
    budget_fill(spare->budget, LOG_ADDRESS_BURST_LINES, now);
    return spare;
}

log_level connection_level(client_slot& src) {
    return log_level{&src.log_budget,     LOG_BURST_LINES,     LOG_LINES_PER_SECOND,
                     &src.log_suppressed, &src.log_summary_ms, LOG_BUDGET_CONNECTION};
}

log_level address_level(address_log_budget& a) {
    return log_level{&a.budget,     LOG_ADDRESS_BURST_LINES, LOG_ADDRESS_LINES_PER_SECOND,
                     &a.suppressed, &a.summary_ms,           LOG_BUDGET_ADDRESS};
}

log_level all_level() {
    return log_level{
        &S.log_all,          LOG_ALL_BURST_LINES, LOG_ALL_LINES_PER_SECOND, &S.log_suppressed_all,
        &S.log_summaries_ms, LOG_BUDGET_ALL};
}

// The budgets from `first` up: the connection's (when given), the address's
// (when it has one) and the common one.
log_chain chain_of(client_slot* src, address_log_budget* a) {
    log_chain c{};
    if (src) c.levels[c.count++] = connection_level(*src);
    if (a) c.levels[c.count++] = address_level(*a);
    c.levels[c.count++] = all_level();
    return c;
}

// True and one token less at every level from `from` up when each has one
// to spare for this kind of line; otherwise nothing is taken and `refused`
// names the first level that had none.
bool take_tokens(log_chain& c, int from, log_kind kind, uint64_t now, int& refused) {
    for (int i = from; i < c.count; ++i) {
        log_level& l = c.levels[i];
        budget_refill(*l.budget, l.burst, l.per_second, now);
        if (l.budget->tokens <= reserve_of(l.burst, kind)) {
            refused = i;
            return false;
        }
    }
    for (int i = from; i < c.count; ++i)
        --c.levels[i].budget->tokens;
    return true;
}

// Counts lines a budget held back. Its summary is due a second after the
// first of them, or a second after its last summary, whichever is later.
void hold_back(uint64_t& held_back, uint64_t& summary_ms, uint64_t count, uint64_t now) {
    if (held_back == 0 && now - summary_ms >= LOG_SUMMARY_INTERVAL_MS) summary_ms = now;
    held_back += count;
}

// Who a level's summary is about.
void summary_subject(const log_chain& c, int level, client_slot* src, address_log_budget* a, char* out,
                     size_t cap) {
    log_budget_kind kind = c.levels[level].kind;
    if (kind == LOG_BUDGET_CONNECTION && src && src->said_hello) {
        snprintf(out, cap, "%s", src->name);
    } else if (kind == LOG_BUDGET_CONNECTION && src) {
        peer_address_text(src->peer_ipv4, out, cap);
    } else if (kind == LOG_BUDGET_ADDRESS && a) {
        peer_address_text(a->ipv4, out, cap);
    } else {
        snprintf(out, cap, "players");
    }
}

void write_summary(const log_level& l, const char* who) {
    char text[160];
    snprintf(text, sizeof text, "%llu lines about %s not shown (more than %u a second%s)",
             static_cast<unsigned long long>(*l.held_back), who, l.per_second,
             l.kind == LOG_BUDGET_ALL ? " in all" : "");
    write_event_line(text);
}

// The summary of one level, when it holds lines back and its last summary
// is a second old: charged to that level and the ones above it, as a line
// that matters. Waits, still counting, while they have no token.
void report_level(log_chain& c, int level, client_slot* src, address_log_budget* a, uint64_t now) {
    log_level& l = c.levels[level];
    if (*l.held_back == 0 || now - *l.summary_ms < LOG_SUMMARY_INTERVAL_MS) return;
    int refused = 0;
    if (!take_tokens(c, level, LOG_MATTERS, now, refused)) return;
    char who[NAME_FIELD_SIZE + 16];
    summary_subject(c, level, src, a, who, sizeof who);
    write_summary(l, who);
    *l.held_back = 0;
    *l.summary_ms = now;
}

// The summaries that are due along a chain, from the widest budget down, so
// the common count goes out first.
void report_chain(log_chain& c, client_slot* src, address_log_budget* a, uint64_t now) {
    for (int level = c.count - 1; level >= 0; --level)
        report_level(c, level, src, a, now);
}

// The budgets of a line about `src` (or, without one, about an address):
// false when one of them has nothing left for it (it is then counted where
// it was refused, not written). Summaries that are due go out first.
bool take_line_budget(client_slot* src, uint32_t ipv4, log_kind kind, uint64_t now) {
    address_log_budget* a = address_budget(ipv4, now);
    log_chain c = chain_of(src, a);
    report_chain(c, src, a, now);
    int refused = 0;
    if (take_tokens(c, 0, kind, now, refused)) return true;
    log_level& l = c.levels[refused];
    hold_back(*l.held_back, *l.summary_ms, 1, now);
    ++S.log_lines_held_back[l.kind];
    return false;
}

void vlogline(log_kind kind, const char* format, va_list args) {
    if (S.quiet.load(std::memory_order_relaxed)) return;
    client_slot* src = S.log_source;
    if (src && S.io.monotonic_ms && !take_line_budget(src, src->peer_ipv4, kind, S.io.monotonic_ms())) return;
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    write_event_line(text);
}

}  // namespace

void logline(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlogline(LOG_MATTERS, format, args);
    va_end(args);
}

void logline_repeating(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlogline(LOG_REPEATING, format, args);
    va_end(args);
}

void log_refused_connection(uint32_t ipv4, uint32_t cap) {
    if (S.quiet.load(std::memory_order_relaxed)) return;
    if (S.io.monotonic_ms) {
        uint64_t now = S.io.monotonic_ms();
        address_log_budget* a = address_budget(ipv4, now);
        if (a && now < a->refusal_quiet_until_ms) return;
        if (!take_line_budget(nullptr, ipv4, LOG_REPEATING, now)) return;
        if (a) a->refusal_quiet_until_ms = now + LOG_REFUSAL_INTERVAL_MS;
    }
    char who[24];
    peer_address_text(ipv4, who, sizeof who);
    char text[160];
    snprintf(text, sizeof text, "connections from %s refused: %u at once is the limit; --max-per-address",
             who, cap);
    write_event_line(text);
}

// What the connection's budget held back goes to its address's count (or
// the common one), which sums it up in its own line: a crowd of short
// connections must not turn into a crowd of reports.
void report_suppressed_lines(client_slot& slot) {
    uint64_t count = std::exchange(slot.log_suppressed, 0);
    if (count == 0 || S.quiet.load(std::memory_order_relaxed)) return;
    uint64_t now = core_now_ms();
    address_log_budget* a = S.io.monotonic_ms ? address_budget(slot.peer_ipv4, now) : nullptr;
    if (a) {
        hold_back(a->suppressed, a->summary_ms, count, now);
    } else {
        hold_back(S.log_suppressed_all, S.log_summaries_ms, count, now);
    }
}

void report_held_back_lines(uint64_t now) {
    if (S.quiet.load(std::memory_order_relaxed)) return;
    if (now - S.log_checked_ms < LOG_SUMMARY_INTERVAL_MS) return;
    S.log_checked_ms = now;
    log_chain all = chain_of(nullptr, nullptr);
    report_chain(all, nullptr, nullptr, now);
    for (auto& a : S.log_by_address) {
        if (a.ipv4 == 0 || a.suppressed == 0) continue;
        log_chain c = chain_of(nullptr, &a);
        report_chain(c, nullptr, &a, now);
    }
    for (auto& slot : S.clients) {
        if (!slot.in_use || slot.log_suppressed == 0) continue;
        address_log_budget* a = address_budget(slot.peer_ipv4, now);
        log_chain c = chain_of(&slot, a);
        report_chain(c, &slot, a, now);
    }
}
