// How many of the relay threads the datagrams are spread over: one, or all
// of them. Each thread that has to be woken for a datagram costs round-trip
// time when the load is light (the wake-up of a thread that had gone idle on
// another core), so a light game keeps to one thread; a load above one
// thread's share is spread over all of them at once, so that none is the
// first to overflow. Only these two steps, because only they can be taken
// without reordering anybody's datagrams (relay_threads.cpp). Pure
// arithmetic over the count of datagrams received, kept by the relay thread
// that steers.
#pragma once

#include <cstdint>

// Datagrams a second one thread takes before all of them join: about a
// third of what one thread carries at most, so a thread is never near its
// ceiling while others idle.
constexpr uint64_t RELAY_THREAD_SHARE = 60000;
// How often the rate is measured.
constexpr uint64_t RELAY_STEER_WINDOW_MS = 50;
// Back to one thread only once the load has fit it, with a margin, this
// long: a load that wavers near the step does not move players to and fro.
constexpr uint64_t RELAY_STEER_CALM_MS = 2000;

struct relay_steering {
    int active;              // threads that receive datagrams
    uint64_t window_ms;      // start of the current window
    uint64_t window_count;   // datagrams received by then
    uint64_t calm_since_ms;  // since when fewer would do; 0: they would not
};

// One thread, from now on.
void relay_steering_start(relay_steering& s, uint64_t now_ms, uint64_t received);
// After `received` datagrams in all by now_ms: the threads to spread over,
// 1 or `threads`.
int relay_steering_update(relay_steering& s, uint64_t now_ms, uint64_t received, int threads);
