// The relay's thread count by load (see relay_steering.h).
#include "relay_steering.h"

#include <algorithm>

// The total passed in becomes the baseline, so only later datagrams count towards the first rate.
void relay_steering_start(relay_steering& s, uint64_t now_ms, uint64_t received) {
    s = relay_steering{1, now_ms, received, 0};
}

int relay_steering_update(relay_steering& s, uint64_t now_ms, uint64_t received, int threads) {
    uint64_t elapsed = now_ms - s.window_ms;
    if (elapsed < RELAY_STEER_WINDOW_MS) return s.active;
    // At least 50 ms have passed here, so the divisor is never zero; 3500 datagrams in 50 ms make
    // 70000 a second.
    uint64_t rate = (received - s.window_count) * 1000 / elapsed;
    s.window_ms = now_ms;
    s.window_count = received;

    if (rate > RELAY_THREAD_SHARE) {
        s.active = threads > 1 ? threads : 1;
        s.calm_since_ms = 0;
    } else if (s.active > 1 && rate <= RELAY_THREAD_SHARE * 3 / 4) {
        if (s.calm_since_ms == 0) s.calm_since_ms = now_ms;
        if (now_ms - s.calm_since_ms >= RELAY_STEER_CALM_MS) {
            s.active = 1;
            s.calm_since_ms = 0;
        }
    } else {
        // While spread, a rate of 45001 to 60000 lands here and restarts the calm, which must hold
        // for 2000 ms unbroken.
        s.calm_since_ms = 0;
    }
    return s.active;
}
