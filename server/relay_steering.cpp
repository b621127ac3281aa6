// The relay's thread count by load (see relay_steering.h).
#include "relay_steering.h"

#include <algorithm>

namespace {

// Threads needed for `rate` datagrams a second at `share` each, 1 to threads.
int threads_for(uint64_t rate, uint64_t share, int threads) {
    // Rounds up, so a part share still costs a thread: at a share of 100, a rate of 201 gives (201
    // + 99) / 100 = 3. A rate of 0 gives 0, which the clamp lifts to 1.
    uint64_t n = (rate + share - 1) / share;
    return static_cast<int>(std::clamp<uint64_t>(n, 1, static_cast<uint64_t>(threads)));
}

}  // namespace

void relay_steering_start(relay_steering& s, uint64_t now_ms, uint64_t received) {
    s = relay_steering{1, now_ms, received, 0};
}

int relay_steering_update(relay_steering& s, uint64_t now_ms, uint64_t received, int threads) {
    uint64_t elapsed = now_ms - s.window_ms;
    if (elapsed < RELAY_STEER_WINDOW_MS) return s.active;
    uint64_t rate = (received - s.window_count) * 1000 / elapsed;
    s.window_ms = now_ms;
    s.window_count = received;

    int up = threads_for(rate, RELAY_THREAD_SHARE, threads);
    // Shrinking is judged at three quarters of the share, so a rate near a step does not flip the
    // count. At a share of 100, one thread becomes two above 100, but two become one only at 75 or
    // less.
    int down = threads_for(rate, RELAY_THREAD_SHARE * 3 / 4, threads);
    if (up > s.active) {
        s.active = up;
        s.calm_since_ms = 0;
    } else if (down < s.active) {
        if (s.calm_since_ms == 0) s.calm_since_ms = now_ms;
        if (now_ms - s.calm_since_ms >= RELAY_STEER_CALM_MS) {
            s.active = down;
            s.calm_since_ms = 0;
        }
    } else {
        s.calm_since_ms = 0;
    }
    s.active = std::clamp(s.active, 1, threads);
    return s.active;
}
