// The relay's thread count by load: one thread for a light game, all of
// them at once when the load passes one thread's share, and one again only
// after it has stayed low for a while.
#include <gtest/gtest.h>

#include "relay_steering.h"

namespace {

// Feeds `rate` datagrams a second for `ms`, one window at a time; returns
// the count the steering settled on.
struct feeder {
    relay_steering s;
    uint64_t now = 1000;
    uint64_t received = 0;
    int threads = 4;

    feeder() { relay_steering_start(s, now, received); }
    int run(uint64_t rate, uint64_t ms) {
        int active = s.active;
        for (uint64_t t = 0; t < ms; t += RELAY_STEER_WINDOW_MS) {
            now += RELAY_STEER_WINDOW_MS;
            received += rate * RELAY_STEER_WINDOW_MS / 1000;
            active = relay_steering_update(s, now, received, threads);
        }
        return active;
    }
};

TEST(RelaySteering, ALightGameKeepsToOneThread) {
    feeder f;
    EXPECT_EQ(f.s.active, 1);
    EXPECT_EQ(f.run(30000, 5000), 1) << "a ping-pong or a small room";
    EXPECT_EQ(f.run(RELAY_THREAD_SHARE, 5000), 1) << "one thread's share";
}

TEST(RelaySteering, ALoadAboveOneThreadsShareTakesThemAllAtOnce) {
    const uint64_t rates[] = {RELAY_THREAD_SHARE + 1000, 3 * RELAY_THREAD_SHARE, 460000, 2000000};
    for (uint64_t rate : rates) {
        feeder f;
        EXPECT_EQ(f.run(rate, RELAY_STEER_WINDOW_MS), 4) << rate << "/s, one window";
    }
}

TEST(RelaySteering, OneThreadAgainOnlyAfterTheLoadStayedLow) {
    feeder f;
    ASSERT_EQ(f.run(460000, 500), 4);
    EXPECT_EQ(f.run(10000, RELAY_STEER_CALM_MS - 2 * RELAY_STEER_WINDOW_MS), 4) << "too soon";
    EXPECT_EQ(f.run(10000, 4 * RELAY_STEER_WINDOW_MS), 1);

    // Near the step, the load wavers without moving players to and fro.
    ASSERT_EQ(f.run(RELAY_THREAD_SHARE + 5000, 500), 4);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(f.run(RELAY_THREAD_SHARE - 5000, 1000), 4) << "within the margin";
        EXPECT_EQ(f.run(RELAY_THREAD_SHARE + 5000, 1000), 4);
    }
    // A dip shorter than the calm period does not count.
    EXPECT_EQ(f.run(1000, RELAY_STEER_CALM_MS / 2), 4);
    EXPECT_EQ(f.run(RELAY_THREAD_SHARE, 100), 4);
    EXPECT_EQ(f.run(1000, RELAY_STEER_CALM_MS / 2), 4);
}

TEST(RelaySteering, NeverMoreThanTheThreadsThereAre) {
    feeder f;
    f.threads = 2;
    EXPECT_EQ(f.run(10 * RELAY_THREAD_SHARE, 500), 2);
    f.threads = 1;
    EXPECT_EQ(f.run(10 * RELAY_THREAD_SHARE, 500), 1);
}

}  // namespace
