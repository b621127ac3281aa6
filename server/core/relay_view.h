// What the relay threads know of the lobby, and what they tell it, with no
// lock on the datagram path. Part of the I/O-free core: the relay threads
// (relay_threads.cpp) and the in-process path (handle_datagram, for tests and
// fuzzers) use it alike.
//
// Why a swapped table and not a sequence counter per slot: the lobby changes
// who holds a slot a few times a second at most, while every datagram reads
// two slots and scans the addresses of all 256. An immutable table, published
// by pointer and held by a reader for one batch, is read with plain loads (the
// address scan stays one SIMD pass), costs a reader two atomic stores a batch
// instead of two counter checks and possible retries per datagram, and can
// never be seen half written. A seqlock would make every field an atomic and
// the scan a loop of atomic loads. The price is a copy of a few KiB per change
// and a fixed pool of tables, one per reader and two more, so that the lobby
// always finds one no reader holds.
//
// What a registration writes is not in the table, so that it takes effect at
// once without a round through the lobby: each slot's registered endpoint
// and registration budget are single atomic words, tagged with the slot's
// generation (which connection holds it). The lobby opens both words for a
// new generation when a connection takes the slot; within a generation only
// the relay threads change them, by compare-and-swap, and only while the
// word still carries the generation of the table they read. A word whose tag
// is not that of the table's entry belongs to another connection and counts
// as nothing, so a datagram never goes to an endpoint that the current
// holder did not register, also while a reader still holds a table from
// before the slot was dropped and taken again; and a late registration of
// the previous holder can no longer overwrite the next one's.
//
// Effects of a registration that belong to the lobby (game port, latency,
// the announcement to room-mates, the console line) go through a bounded
// queue per relay thread that the lobby drains. The threads' queues are
// drained one after the other, so each effect carries the slot's sequence
// number of its registration, handed out together with the endpoint store:
// the lobby keeps what the newest registration said, whatever the order in
// which it meets them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "state.h"

constexpr int MAX_RELAY_THREADS = 16;
// Lobby effects one relay thread may have waiting. A full queue refuses
// registrations as over budget; their clients send them again.
constexpr uint32_t RELAY_EFFECT_QUEUE = 4096;

// One connection slot as the relay sees it.
struct relay_entry {
    uint64_t relay_token;
    uint32_t peer_ipv4;
    uint32_t generation;  // changes whenever the slot is taken by a new connection
    uint8_t in_use;
    uint8_t said_hello;
};

// Written by the lobby into a table no reader holds; read-only once published.
struct relay_table {
    std::array<uint16_t, MAX_CLIENTS> addresses;  // each slot's virtual address, 0 when free
    std::array<relay_entry, MAX_CLIENTS> entries;
    // Shared with S and other tables; null before the first refresh.
    std::shared_ptr<const std::vector<uint32_t>> own_addresses;
    uint16_t port;
    bool any_source;
};

// The lobby's part of an accepted registration.
struct relay_effect {
    ipv4_endpoint from;
    uint32_t latency;  // 0: unchanged
    uint32_t generation;
    uint32_t sequence;  // the order of the slot's accepted registrations
    uint16_t slot;
    uint16_t game_port;  // 0: unchanged
};

// One producer (a relay thread), one consumer (the lobby).
class relay_effect_queue {
  public:
    bool full() const {
        return tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_acquire) >=
               RELAY_EFFECT_QUEUE;
    }
    // The producer, after full() said there is room.
    void push(const relay_effect& e) {
        uint32_t t = tail_.load(std::memory_order_relaxed);
        items_[t % RELAY_EFFECT_QUEUE] = e;
        tail_.store(t + 1, std::memory_order_release);
    }
    bool pop(relay_effect& e) {
        uint32_t h = head_.load(std::memory_order_relaxed);
        if (h == tail_.load(std::memory_order_acquire)) return false;
        e = items_[h % RELAY_EFFECT_QUEUE];
        head_.store(h + 1, std::memory_order_release);
        return true;
    }

  private:
    alignas(64) std::atomic<uint32_t> head_{0};
    alignas(64) std::atomic<uint32_t> tail_{0};
    std::array<relay_effect, RELAY_EFFECT_QUEUE> items_;
};

// Written by one thread only (a plain add, no locked instruction); read by
// the metrics at any time.
struct relay_counters {
    std::array<std::atomic<uint64_t>, RELAY_DROP_REASONS> dropped{};
    std::atomic<uint64_t> relayed{0};
};

inline void relay_count(std::atomic<uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// What one relay thread owns, or the lobby for datagrams it hands to the core
// itself. Owner: that thread; `effects` is also read by the lobby.
struct relay_context {
    int reader = 0;  // its place among the view's readers
    relay_counters counters;
    relay_effect_queue effects;
    // Where the relay's datagrams go: at the end of the batch, or at once
    // (after those that wait); and what tells the lobby that effects wait
    // (null when the lobby itself takes them at once).
    void (*send)(relay_context& ctx, const ipv4_endpoint& to, const uint8_t* bytes, size_t n) = nullptr;
    void (*send_at_once)(relay_context& ctx, const ipv4_endpoint& to, const uint8_t* bytes,
                         size_t n) = nullptr;
    void (*wake_lobby)(relay_context& ctx) = nullptr;
    void* host = nullptr;
};

// ---------------------------------------------------------------- the lobby's side

// Everything back to the start: no table, every slot's words clear.
void relay_view_reset();
// A new connection in the slot: a new generation, no endpoint, a full budget.
void relay_view_take_slot(int slot, uint64_t now_ms);
// A field the relay reads changed (a slot's holder, address, token or hello,
// the own addresses, the port).
void relay_view_changed();
// The host's own addresses, in any order; published with the next table
// when they differ from the last list.
void relay_set_own_addresses(std::vector<uint32_t> addresses);
// Publishes a new table when something changed since the last one.
void relay_view_publish();
uint32_t relay_generation(int slot);
// When nothing changed since the last publication: the first slot on which
// the current table disagrees with S, as a text, or null.
const char* relay_view_check();
// The relay's words of every slot, as a live upgrade carries them to the
// next process: generation, endpoint, registration budget and sequence.
struct relay_view_words {
    std::array<uint32_t, MAX_CLIENTS> generations;
    std::array<uint64_t, MAX_CLIENTS> endpoints;
    std::array<uint64_t, MAX_CLIENTS> budgets;
    std::array<uint32_t, MAX_CLIENTS> sequences;
};
// With no relay thread running (no claim can be held).
void relay_view_export(relay_view_words& out);
// Takes the words over after a reset, the slots of S already in place; a
// table is published at the next relay_view_publish. Null, or the fault
// when the words cannot be a stopped relay's (a claim held, a budget over
// its burst, a slot in use with no generation); then nothing is taken.
const char* relay_view_import(const relay_view_words& in);
// A context takes part from now on (before its thread starts), or no longer
// (after its thread ended; its counters are added to S's totals). False
// when every reader place is taken (more contexts than MAX_RELAY_THREADS).
bool relay_view_attach(relay_context& ctx);
void relay_view_detach(relay_context& ctx);
// S's totals plus what every attached context has counted.
void relay_view_sum_counters(uint64_t& relayed, std::array<uint64_t, RELAY_DROP_REASONS>& dropped);

// ---------------------------------------------------------------- the relay's side

// The table to read for one batch; it stays whole until relay_view_leave.
const relay_table& relay_view_enter(relay_context& ctx);
void relay_view_leave(relay_context& ctx);

// The endpoint the slot's holder in `t` registered; false when it has none.
bool relay_registered_endpoint(const relay_table& t, int slot, ipv4_endpoint& out);
// Stores the endpoint for the slot's connection of that generation; false,
// storing nothing, when the slot has been opened for another one since.
bool relay_store_endpoint(int slot, uint32_t generation, const ipv4_endpoint& from);

enum relay_budget_result : uint8_t {
    RELAY_BUDGET_TAKEN,
    RELAY_BUDGET_SPENT,
    RELAY_BUDGET_STALE,  // the slot holds another connection by now
    RELAY_BUDGET_BUSY,   // a registration of the player on another thread held the slot throughout
};
// Accepts one registration of the slot's connection of that generation: one
// from its budget (RELAY_REGISTER_BURST, then RELAY_REGISTERS_PER_SECOND),
// the endpoint stored, and its sequence number, in one step that no other
// registration of the slot interleaves with, so that the sequence numbers
// follow the order of the stores.
relay_budget_result relay_accept_registration(int slot, uint32_t generation, const ipv4_endpoint& from,
                                              uint64_t now_ms, uint32_t& sequence);
