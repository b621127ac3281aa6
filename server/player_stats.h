// Per-player relay counters, one entry per connection slot: datagrams and
// bytes relayed from and to the player, accepted registrations, and datagrams
// dropped by reason that named the player as their sender. The relay bumps
// them with one call each; the host's view (/status, the status page) reads
// them.
//
// A reader on another thread never sees a torn value, and nothing on the
// datagram path takes a lock for them (see the rows below). An entry starts again from zero when its slot is
// cleared (clear_slot), so a new connection never inherits the figures of the
// one before it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "state.h"

struct alignas(64) player_relay_stats {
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

namespace player_stats_detail {
inline void bump(std::atomic<uint64_t>& counter, uint64_t n) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
inline player_relay_stats& of(int row, int slot) {
    return player_stats[static_cast<size_t>(row)][static_cast<size_t>(slot)];
}
}  // namespace player_stats_detail

// A data datagram of n bytes went from one player to another (slot indexes),
// counted by the relay reader `row`.
inline void player_stats_count_relayed(int row, int from, int to, size_t n) {
    using namespace player_stats_detail;
    player_relay_stats& f = of(row, from);
    player_relay_stats& t = of(row, to);
    bump(f.datagrams_from, 1);
    bump(f.bytes_from, n);
    bump(t.datagrams_to, 1);
    bump(t.bytes_to, n);
}

inline void player_stats_count_registration(int row, int player) {
    player_stats_detail::bump(player_stats_detail::of(row, player).registrations, 1);
}

// A datagram whose header named this player as its sender was dropped.
inline void player_stats_count_drop(int row, int named_sender, relay_drop_reason reason) {
    player_stats_detail::bump(player_stats_detail::of(row, named_sender).dropped[reason], 1);
}

// Back to zero: the slot is free or holds a new connection.
void player_stats_clear(size_t slot);

// A reader's copy of one entry.
struct player_relay_figures {
    uint64_t datagrams_from;
    uint64_t bytes_from;
    uint64_t datagrams_to;
    uint64_t bytes_to;
    uint64_t registrations;
    std::array<uint64_t, RELAY_DROP_REASONS> dropped;
};
player_relay_figures player_stats_read(size_t slot);
