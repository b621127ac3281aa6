// The relay's view of the lobby: the pool of published tables and their
// readers, the relay-owned words of each slot, and the attached contexts
// whose counters the metrics sum. See relay_view.h for the design.
#include "relay_view.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "core.h"

namespace {

// Reader 0 is the lobby's own (in-process datagrams); relay threads attach
// as 1 and up.
constexpr int READERS = MAX_RELAY_THREADS + 1;
// Every reader may hold one table, one is current, and one is always free.
constexpr int TABLES = READERS + 2;

// An endpoint word: IPv4 address (bits 0-31), port (32-47), known (48), and
// the low bits of the generation of the connection it belongs to (49-63).
constexpr int ENDPOINT_KNOWN_BIT = 48;
constexpr int GENERATION_SHIFT = 49;
constexpr uint32_t GENERATION_MASK = 0x7FFF;
// A budget word: tokens (bits 0-6), the registration claim (7), the clock of
// its last refill in ms (8-48), the generation (49-63).
constexpr uint64_t BUDGET_TOKENS_MASK = 0x7F;
constexpr uint64_t BUDGET_CLAIM = uint64_t{1} << 7;
constexpr int BUDGET_CLOCK_SHIFT = 8;
constexpr uint64_t BUDGET_CLOCK_MASK = (uint64_t{1} << 41) - 1;
static_assert(RELAY_REGISTER_BURST <= BUDGET_TOKENS_MASK, "the tokens of a budget word have 7 bits");
// A claim is held for two atomic operations; one still held after this many
// looks belongs to a thread the system has put aside, and the registration
// is refused (its client sends it again) rather than waited for.
constexpr int CLAIM_LOOKS = 256;

struct alignas(64) reader_slot {
    std::atomic<const relay_table*> table{nullptr};
};

struct view_state {
    std::array<relay_table, TABLES> tables;
    std::atomic<const relay_table*> current{nullptr};
    std::array<reader_slot, READERS> readers;
    // The lobby opens them for each new generation (relay_view_take_slot);
    // within a generation only the relay threads change them, by a
    // compare-and-swap that checks the generation.
    std::array<std::atomic<uint64_t>, MAX_CLIENTS> endpoints;
    std::array<std::atomic<uint64_t>, MAX_CLIENTS> budgets;
    // Changed only by a relay thread that holds the slot's registration claim.
    std::array<std::atomic<uint32_t>, MAX_CLIENTS> sequences;
    // Owner: the lobby.
    std::array<uint32_t, MAX_CLIENTS> generations;
    std::array<relay_context*, READERS> attached;
    bool changed = true;
};

view_state view;

uint64_t tagged(uint32_t generation) {
    return static_cast<uint64_t>(generation & GENERATION_MASK) << GENERATION_SHIFT;
}

bool belongs_to(uint64_t word, uint32_t generation) {
    return (word >> GENERATION_SHIFT) == (generation & GENERATION_MASK);
}

uint64_t budget_word(const rate_budget& b, uint32_t generation) {
    return b.tokens | (b.refill_ms & BUDGET_CLOCK_MASK) << BUDGET_CLOCK_SHIFT | tagged(generation);
}

rate_budget budget_of(uint64_t word) {
    return rate_budget{static_cast<uint32_t>(word & BUDGET_TOKENS_MASK),
                       (word >> BUDGET_CLOCK_SHIFT) & BUDGET_CLOCK_MASK};
}

bool is_held(const relay_table* t) {
    for (const auto& r : view.readers)
        if (r.table.load() == t) return true;
    return false;
}

// A table that is neither current nor held by a reader: there is always one,
// as each reader holds one at most.
relay_table& free_table() {
    const relay_table* current = view.current.load();
    for (auto& t : view.tables)
        if (&t != current && !is_held(&t)) return t;
    assert(!"every relay table is held");
    abort();
}

void fill_table(relay_table& t) {
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        const client_slot& c = S.clients[i];
        t.addresses[i] = S.slot_addresses[i];
        t.entries[i] =
            relay_entry{c.relay_token, c.peer_ipv4, view.generations[i], static_cast<uint8_t>(c.in_use != 0),
                        static_cast<uint8_t>(c.said_hello != 0)};
    }
    t.own_addresses = S.own_addresses;
    t.port = S.port;
    t.any_source = S.relay_any_source;
}

}  // namespace

void relay_view_reset() {
    for (auto& r : view.readers)
        r.table.store(nullptr);
    view.current.store(nullptr);
    for (auto& w : view.endpoints)
        w.store(0);
    for (auto& w : view.budgets)
        w.store(0);
    for (auto& w : view.sequences)
        w.store(0);
    view.generations.fill(0);
    view.attached.fill(nullptr);
    view.changed = true;
}

void relay_view_take_slot(int slot, uint64_t now_ms) {
    uint32_t g = ++view.generations[slot];
    if (g == 0) g = ++view.generations[slot];  // 0 is nobody's (player_stats.h)
    view.endpoints[slot].store(tagged(g));
    rate_budget full;
    budget_fill(full, RELAY_REGISTER_BURST, now_ms);
    view.budgets[slot].store(budget_word(full, g));
    view.changed = true;
}

void relay_view_changed() {
    view.changed = true;
}

void relay_set_own_addresses(std::vector<uint32_t> addresses) {
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    if (S.own_addresses && *S.own_addresses == addresses) return;
    S.own_addresses = std::make_shared<const std::vector<uint32_t>>(std::move(addresses));
    view.changed = true;
}

void relay_view_publish() {
    if (!view.changed && view.current.load()) return;
    relay_table& t = free_table();
    fill_table(t);
    view.current.store(&t);
    view.changed = false;
}

uint32_t relay_generation(int slot) {
    return view.generations[slot];
}

const char* relay_view_check() {
    const relay_table* t = view.current.load();
    if (view.changed || !t) return nullptr;
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        const client_slot& c = S.clients[i];
        const relay_entry& e = t->entries[i];
        if (t->addresses[i] != c.virtual_address || e.relay_token != c.relay_token ||
            e.peer_ipv4 != c.peer_ipv4 || e.in_use != (c.in_use != 0) ||
            e.said_hello != (c.said_hello != 0) || e.generation != view.generations[i])
            return "the relay's table out of step with the slots";
    }
    return nullptr;
}

void relay_view_export(relay_view_words& out) {
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        out.generations[i] = view.generations[i];
        out.endpoints[i] = view.endpoints[i].load();
        out.budgets[i] = view.budgets[i].load();
        out.sequences[i] = view.sequences[i].load();
    }
}

const char* relay_view_import(const relay_view_words& in) {
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        if (in.budgets[i] & BUDGET_CLAIM) return "a registration claim held by a stopped relay";
        if ((in.budgets[i] & BUDGET_TOKENS_MASK) > RELAY_REGISTER_BURST)
            return "a registration budget over its burst";
        if (S.clients[i].in_use && in.generations[i] == 0) return "a slot in use without a generation";
    }
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        view.generations[i] = in.generations[i];
        view.endpoints[i].store(in.endpoints[i]);
        view.budgets[i].store(in.budgets[i]);
        view.sequences[i].store(in.sequences[i]);
    }
    view.changed = true;
    return nullptr;
}

bool relay_view_attach(relay_context& ctx) {
    for (int i = 1; i < READERS; ++i) {
        if (view.attached[i]) continue;
        view.attached[i] = &ctx;
        ctx.reader = i;
        return true;
    }
    // Sharing a reader's place would let the lobby rewrite a table in use.
    assert(!"more relay contexts than reader places");
    return false;
}

void relay_view_detach(relay_context& ctx) {
    if (ctx.reader <= 0 || view.attached[ctx.reader] != &ctx) return;
    for (int r = 0; r < RELAY_DROP_REASONS; ++r)
        S.datagrams_dropped[r] += ctx.counters.dropped[r].exchange(0);
    S.datagrams_relayed += ctx.counters.relayed.exchange(0);
    view.readers[ctx.reader].table.store(nullptr);
    view.attached[ctx.reader] = nullptr;
}

void relay_view_sum_counters(uint64_t& relayed, std::array<uint64_t, RELAY_DROP_REASONS>& dropped) {
    relayed = S.datagrams_relayed;
    dropped = S.datagrams_dropped;
    for (const relay_context* ctx : view.attached) {
        if (!ctx) continue;
        relayed += ctx->counters.relayed.load(std::memory_order_relaxed);
        for (int r = 0; r < RELAY_DROP_REASONS; ++r)
            dropped[r] += ctx->counters.dropped[r].load(std::memory_order_relaxed);
    }
}

// The reader announces the table before it trusts it, and checks that it is
// still current afterwards: a lobby that looked for a free table in between
// either saw the announcement or published since, and then the check fails.
// Both sides use sequentially consistent operations for that reason.
const relay_table& relay_view_enter(relay_context& ctx) {
    std::atomic<const relay_table*>& mine = view.readers[ctx.reader].table;
    const relay_table* t = view.current.load();
    for (;;) {
        mine.store(t);
        const relay_table* again = view.current.load();
        if (again == t) return *t;
        t = again;
    }
}

void relay_view_leave(relay_context& ctx) {
    view.readers[ctx.reader].table.store(nullptr);
}

bool relay_registered_endpoint(const relay_table& t, int slot, ipv4_endpoint& out) {
    uint64_t w = view.endpoints[slot].load(std::memory_order_relaxed);
    if (!(w >> ENDPOINT_KNOWN_BIT & 1) || !belongs_to(w, t.entries[slot].generation)) return false;
    out.address = static_cast<uint32_t>(w);
    out.port = static_cast<uint16_t>(w >> 32);
    return true;
}

bool relay_store_endpoint(int slot, uint32_t generation, const ipv4_endpoint& from) {
    uint64_t next = from.address | static_cast<uint64_t>(from.port) << 32 |
                    uint64_t{1} << ENDPOINT_KNOWN_BIT | tagged(generation);
    std::atomic<uint64_t>& word = view.endpoints[slot];
    uint64_t w = word.load(std::memory_order_relaxed);
    do {
        if (!belongs_to(w, generation)) return false;
    } while (!word.compare_exchange_weak(w, next, std::memory_order_relaxed));
    return true;
}

namespace {

// One token of the budget and, with it, the slot's registration claim. The
// claim is acquired so that this registration's store and sequence number
// come after those of the registration that released it.
relay_budget_result claim_registration(int slot, uint32_t generation, uint64_t now_ms) {
    std::atomic<uint64_t>& word = view.budgets[slot];
    uint64_t w = word.load(std::memory_order_relaxed);
    for (int looks = 0;;) {
        if (!belongs_to(w, generation)) return RELAY_BUDGET_STALE;
        if (w & BUDGET_CLAIM) {
            if (++looks == CLAIM_LOOKS) return RELAY_BUDGET_BUSY;
            w = word.load(std::memory_order_relaxed);
            continue;
        }
        rate_budget b = budget_of(w);
        bool taken = budget_take(b, RELAY_REGISTER_BURST, RELAY_REGISTERS_PER_SECOND, now_ms);
        uint64_t next = budget_word(b, generation) | (taken ? BUDGET_CLAIM : 0);
        if (next == w ||
            word.compare_exchange_weak(w, next, std::memory_order_acquire, std::memory_order_relaxed))
            return taken ? RELAY_BUDGET_TAKEN : RELAY_BUDGET_SPENT;
    }
}

// A word the lobby has opened for a new generation meanwhile holds no claim
// of this one.
void release_registration(int slot, uint32_t generation) {
    std::atomic<uint64_t>& word = view.budgets[slot];
    uint64_t w = word.load(std::memory_order_relaxed);
    while (belongs_to(w, generation) && (w & BUDGET_CLAIM) &&
           !word.compare_exchange_weak(w, w & ~BUDGET_CLAIM, std::memory_order_release,
                                       std::memory_order_relaxed)) {
    }
}

}  // namespace

relay_budget_result relay_accept_registration(int slot, uint32_t generation, const ipv4_endpoint& from,
                                              uint64_t now_ms, uint32_t& sequence) {
    relay_budget_result result = claim_registration(slot, generation, now_ms);
    if (result != RELAY_BUDGET_TAKEN) return result;
    bool stored = relay_store_endpoint(slot, generation, from);
    if (stored) sequence = view.sequences[slot].fetch_add(1, std::memory_order_relaxed) + 1;
    release_registration(slot, generation);
    return stored ? RELAY_BUDGET_TAKEN : RELAY_BUDGET_STALE;
}
