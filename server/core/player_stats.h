// Per-player relay counters, one entry per connection slot: datagrams and
// bytes relayed from and to the player, accepted registrations, and datagrams
// dropped by reason that named the player as their sender. The relay bumps
// them with one call each; the host's view (/status, the status page) reads
// them.
//
// A reader on another thread never sees a torn value, and nothing on the
// datagram path takes a lock for them (see the rows below). Each entry says
// whose figures it holds: the generation of the slot's connection in the
// table the datagram was judged by. Only the entry's own thread restarts it
// from zero, when it first counts for another generation; the figures of a
// connection are the entries of its generation, so a new connection never
// inherits the figures of the one before it, and a datagram that a thread
// handled with a table from before the slot changed hands counts against the
// player who left.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "state.h"

struct alignas(64) player_relay_stats {
    std::atomic<uint32_t> generation;  // whose figures these are; 0: nobody's
    std::atomic<uint64_t> datagrams_from;
    std::atomic<uint64_t> bytes_from;
    std::atomic<uint64_t> datagrams_to;
    std::atomic<uint64_t> bytes_to;
    std::atomic<uint64_t> registrations;
    std::array<std::atomic<uint64_t>, RELAY_DROP_REASONS> dropped;
};

// One row per relay reader (the lobby's own and each relay thread's, as
// relay_context::reader numbers them), each indexed by slot like S.clients:
// every row has one writer, so a bump is a relaxed load and store, no
// locked instruction, and no two threads write one cache line. A reader
// sums the rows.
constexpr int PLAYER_STATS_ROWS = 17;
extern std::array<std::array<player_relay_stats, MAX_CLIENTS>, PLAYER_STATS_ROWS> player_stats;

// A slot and the generation of the connection that holds it in a table.
struct player_stats_key {
    int slot;
    uint32_t generation;
};

namespace player_stats_detail {
inline void bump(std::atomic<uint64_t>& counter, uint64_t n) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
// Zero first, then the new owner: a reader that sees the generation sees
// the zeros.
void restart(player_relay_stats& s, uint32_t generation);
inline player_relay_stats& of(int row, player_stats_key key) {
    player_relay_stats& s = player_stats[static_cast<size_t>(row)][static_cast<size_t>(key.slot)];
    if (s.generation.load(std::memory_order_relaxed) != key.generation) restart(s, key.generation);
    return s;
}
}  // namespace player_stats_detail

// A data datagram of n bytes went from one player to another, counted by
// the relay reader `row`.
inline void player_stats_count_relayed(int row, player_stats_key from, player_stats_key to, size_t n) {
    using namespace player_stats_detail;
    player_relay_stats& f = of(row, from);
    bump(f.datagrams_from, 1);
    bump(f.bytes_from, n);
    player_relay_stats& t = of(row, to);
    bump(t.datagrams_to, 1);
    bump(t.bytes_to, n);
}

inline void player_stats_count_registration(int row, int player, uint32_t generation) {
    player_stats_detail::bump(player_stats_detail::of(row, {player, generation}).registrations, 1);
}

// A datagram whose header named this player as its sender was dropped.
inline void player_stats_count_drop(int row, int named_sender, uint32_t generation,
                                    relay_drop_reason reason) {
    player_stats_detail::bump(player_stats_detail::of(row, {named_sender, generation}).dropped[reason], 1);
}

// Every entry back to nobody's; for core_reset, with no relay thread running.
void player_stats_reset();

// A reader's copy of one entry.
struct player_relay_figures {
    uint64_t datagrams_from;
    uint64_t bytes_from;
    uint64_t datagrams_to;
    uint64_t bytes_to;
    uint64_t registrations;
    std::array<uint64_t, RELAY_DROP_REASONS> dropped;
};
// The figures of the connection that holds the slot now. On the lobby's
// side (its thread, or under the server mutex), which knows who that is.
player_relay_figures player_stats_read(size_t slot);
// Puts a connection's figures (as read above by the process before a live
// upgrade) into the lobby's row under its generation; with no relay thread
// running, after player_stats_reset.
void player_stats_restore(size_t slot, uint32_t generation, const player_relay_figures& f);
