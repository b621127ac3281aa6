// Event lines of the core: logline, and the console budgets that keep one
// connection, one source address or a crowd of them from flooding the
// console. A finished line goes to S.io.write_line; the host's console queue
// is behind it.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core.h"

namespace {

void write_event_line(const char* text) {
    char line[1024 * 4 + 16];
    memcpy(line, "Server: ", 8);
    size_t n = 8 + wire_escape_text(text, strlen(text), line + 8, sizeof line - 8 - 1, WIRE_ESCAPE_BACKSLASH);
    line[n++] = '\n';
    if (S.io.write_line) S.io.write_line(line, n);
}

void address_text(uint32_t ipv4, char* out, size_t cap) {
    const auto* b = reinterpret_cast<const uint8_t*>(&ipv4);
    snprintf(out, cap, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

void write_summary_line(uint64_t count, const char* who, uint32_t per_second) {
    char text[160];
    snprintf(text, sizeof text, "%llu lines about %s not shown (more than %u a second)",
             static_cast<unsigned long long>(count), who, per_second);
    write_event_line(text);
}

void report_address_lines(address_log_budget& a) {
    char who[24];
    address_text(a.ipv4, who, sizeof who);
    write_summary_line(a.suppressed, who, LOG_ADDRESS_LINES_PER_SECOND);
    a.suppressed = 0;
}

void report_all_lines() {
    char text[160];
    snprintf(text, sizeof text, "%llu lines about players not shown (more than %u a second in all)",
             static_cast<unsigned long long>(S.log_suppressed_all), LOG_ALL_LINES_PER_SECOND);
    write_event_line(text);
    S.log_suppressed_all = 0;
}

// The budget entry of a source address; null for the host itself and when
// every entry is in use.
address_log_budget* address_budget(uint32_t ipv4, uint64_t now) {
    if (is_host_itself(ipv4) || ipv4 == 0) return nullptr;
    address_log_budget* spare = nullptr;
    for (auto& a : S.log_by_address) {
        if (a.ipv4 == ipv4) return &a;
        bool idle = a.ipv4 == 0 || (a.suppressed == 0 && budget_is_full(a.budget, LOG_ADDRESS_BURST_LINES,
                                                                        LOG_ADDRESS_LINES_PER_SECOND, now));
        if (!spare && idle) spare = &a;
    }
    if (!spare) return nullptr;
    spare->ipv4 = ipv4;
    spare->suppressed = 0;
    budget_fill(spare->budget, LOG_ADDRESS_BURST_LINES, now);
    return spare;
}

// Takes a line from the address's and the common budget, or counts it
// where it was refused.
bool take_shared_budgets(address_log_budget* a, uint64_t now) {
    if (a) budget_refill(a->budget, LOG_ADDRESS_BURST_LINES, LOG_ADDRESS_LINES_PER_SECOND, now);
    budget_refill(S.log_all, LOG_ALL_BURST_LINES, LOG_ALL_LINES_PER_SECOND, now);
    if (a && a->budget.tokens == 0) return false;
    if (S.log_all.tokens == 0) return false;
    if (a) --a->budget.tokens;
    --S.log_all.tokens;
    return true;
}

// The budgets of the connection whose request is being handled, of its
// address and of all players: false when this line is over one of them
// (it is then counted where it was refused, not written). A line that
// passes first says what each budget held back.
bool take_line_budget(client_slot& src, uint64_t now) {
    budget_refill(src.log_budget, LOG_BURST_LINES, LOG_LINES_PER_SECOND, now);
    if (src.log_budget.tokens == 0) {
        ++src.log_suppressed;
        ++S.log_lines_held_back[LOG_BUDGET_CONNECTION];
        return false;
    }
    address_log_budget* a = address_budget(src.peer_ipv4, now);
    if (!take_shared_budgets(a, now)) {
        if (a && a->budget.tokens == 0) {
            ++a->suppressed;
            ++S.log_lines_held_back[LOG_BUDGET_ADDRESS];
        } else {
            ++S.log_suppressed_all;
            ++S.log_lines_held_back[LOG_BUDGET_ALL];
        }
        return false;
    }
    --src.log_budget.tokens;
    if (S.log_suppressed_all > 0) report_all_lines();
    if (a && a->suppressed > 0) report_address_lines(*a);
    if (src.log_suppressed > 0) {
        char who[NAME_FIELD_SIZE + 16];
        if (src.said_hello) {
            snprintf(who, sizeof who, "%s", src.name);
        } else {
            address_text(src.peer_ipv4, who, sizeof who);
        }
        write_summary_line(src.log_suppressed, who, LOG_LINES_PER_SECOND);
        src.log_suppressed = 0;
    }
    return true;
}

}  // namespace

void logline(const char* format, ...) {
    if (S.quiet.load(std::memory_order_relaxed)) return;
    client_slot* src = S.log_source;
    if (src && S.io.monotonic_ms && !take_line_budget(*src, S.io.monotonic_ms())) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    write_event_line(text);
}

void report_suppressed_lines(client_slot& slot) {
    uint64_t count = slot.log_suppressed;
    slot.log_suppressed = 0;
    if (count == 0 || S.quiet.load(std::memory_order_relaxed)) return;
    char who[NAME_FIELD_SIZE + 16];
    if (slot.said_hello) {
        snprintf(who, sizeof who, "%s", slot.name);
    } else {
        address_text(slot.peer_ipv4, who, sizeof who);
    }
    // The report itself is a line about the source: a crowd of short
    // connections must not turn into a crowd of reports.
    uint64_t now = S.io.monotonic_ms ? S.io.monotonic_ms() : 0;
    address_log_budget* a = S.io.monotonic_ms ? address_budget(slot.peer_ipv4, now) : nullptr;
    if (S.io.monotonic_ms && !take_shared_budgets(a, now)) {
        if (a) {
            a->suppressed += count;
        } else {
            S.log_suppressed_all += count;
        }
        return;
    }
    write_summary_line(count, who, LOG_LINES_PER_SECOND);
}

void report_held_back_lines(uint64_t now) {
    if (now - S.log_summaries_ms < 1000) return;
    S.log_summaries_ms = now;
    if (S.quiet.load(std::memory_order_relaxed)) return;
    for (auto& a : S.log_by_address) {
        if (a.ipv4 == 0 || a.suppressed == 0) continue;
        if (!take_shared_budgets(&a, now)) continue;
        report_address_lines(a);
    }
    budget_refill(S.log_all, LOG_ALL_BURST_LINES, LOG_ALL_LINES_PER_SECOND, now);
    if (S.log_suppressed_all > 0 && S.log_all.tokens > 0) report_all_lines();
}
