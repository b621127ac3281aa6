// Storage, restart and the reader's copy of the per-player relay counters.
#include "player_stats.h"

#include "relay_view.h"

// Each relay reader counts in its own row without a lock, and a read adds up the rows whose entry
// carries the generation of the slot's present connection. That generation tag ties restart,
// reset, read and restore together: changing it disowns the old figures.
std::array<std::array<player_relay_stats, MAX_CLIENTS>, PLAYER_STATS_ROWS> player_stats;

namespace {

// Leaves the generation alone; restart stores it afterwards.
void zero(player_relay_stats& s) {
    for (auto* c : {&s.datagrams_from, &s.bytes_from, &s.datagrams_to, &s.bytes_to, &s.registrations})
        c->store(0, std::memory_order_relaxed);
    for (auto& c : s.dropped)
        c.store(0, std::memory_order_relaxed);
}

}  // namespace

void player_stats_detail::restart(player_relay_stats& s, uint32_t generation) {
    zero(s);
    s.generation.store(generation, std::memory_order_release);
}

// An entry of generation 0 is nobody's: no reader sums it, and its thread
// zeroes it before it first counts in it.
void player_stats_reset() {
    // Relaxed order is enough because no relay thread runs during a reset.
    for (auto& row : player_stats)
        for (auto& s : row)
            s.generation.store(0, std::memory_order_relaxed);
}

player_relay_figures player_stats_read(size_t slot) {
    const uint32_t generation = relay_generation(static_cast<int>(slot));
    player_relay_figures f{};
    for (const auto& row : player_stats) {
        const player_relay_stats& s = row[slot];
        // With generation 7 current and rows 0, 1 and 2 holding 7, 6 and 7, only rows 0 and 2 are
        // summed. The acquire pairs with the release in restart.
        if (s.generation.load(std::memory_order_acquire) != generation) continue;
        // The row's writer may be counting meanwhile, so datagrams and bytes can come from
        // slightly different moments.
        f.datagrams_from += s.datagrams_from.load(std::memory_order_relaxed);
        f.bytes_from += s.bytes_from.load(std::memory_order_relaxed);
        f.datagrams_to += s.datagrams_to.load(std::memory_order_relaxed);
        f.bytes_to += s.bytes_to.load(std::memory_order_relaxed);
        f.registrations += s.registrations.load(std::memory_order_relaxed);
        for (size_t r = 0; r < f.dropped.size(); ++r)
            f.dropped[r] += s.dropped[r].load(std::memory_order_relaxed);
    }
    return f;
}

void player_stats_restore(size_t slot, uint32_t generation, const player_relay_figures& f) {
    player_relay_stats& s = player_stats[0][slot];
    // Tagged with this generation, the entry is not restarted by the next count in row 0, which
    // adds to the restored figures.
    player_stats_detail::restart(s, generation);
    s.datagrams_from.store(f.datagrams_from, std::memory_order_relaxed);
    s.bytes_from.store(f.bytes_from, std::memory_order_relaxed);
    s.datagrams_to.store(f.datagrams_to, std::memory_order_relaxed);
    s.bytes_to.store(f.bytes_to, std::memory_order_relaxed);
    s.registrations.store(f.registrations, std::memory_order_relaxed);
    for (size_t r = 0; r < f.dropped.size(); ++r)
        s.dropped[r].store(f.dropped[r], std::memory_order_relaxed);
}
