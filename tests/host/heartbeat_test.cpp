// The liveness and readiness probes over the threads' heartbeat words: a
// thread that stopped turning is named, a draining server is not ready.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "heartbeat.h"
#include "platform.h"
#include "state.h"

namespace {

struct probe {
    int code;
    std::string body;
};

probe ask(const char* path, uint64_t now_ms) {
    probe p;
    p.code = health_probe(path, now_ms, p.body);
    return p;
}

TEST(Heartbeat, AThreadSilentForTooLongIsNamedAndTheOthersKeepItAlive) {
    heartbeat_start(2);
    uint64_t now = net_monotonic_ms();
    EXPECT_EQ(ask("/healthz", now).code, 200);
    EXPECT_EQ(ask("/healthz", now).body, "ok\n");

    uint64_t later = now + HEARTBEAT_STALE_MS + 1000;  // nobody has turned since the start
    probe stuck = ask("/healthz", later);
    EXPECT_EQ(stuck.code, 503);
    EXPECT_EQ(stuck.body.rfind("the lobby thread has not turned for 6.", 0), 0u) << stuck.body;

    // Relay thread 2 keeps the start's beat; the others beat a little later.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t marked = net_monotonic_ms();
    heartbeat_mark(HEARTBEAT_LOBBY);
    heartbeat_mark(HEARTBEAT_FIRST_RELAY);
    probe relay = ask("/healthz", marked + HEARTBEAT_STALE_MS - 1);
    EXPECT_EQ(relay.code, 503);
    EXPECT_EQ(relay.body.rfind("relay thread 2 has not turned for", 0), 0u) << relay.body;
    heartbeat_mark(HEARTBEAT_FIRST_RELAY + 1);
    EXPECT_EQ(ask("/healthz", net_monotonic_ms()).code, 200);
    heartbeat_stop();
}

TEST(Heartbeat, ReadyUnlessDrainingOrStopped) {
    heartbeat_start(1);
    S.draining.store(0);
    EXPECT_EQ(ask("/readyz", net_monotonic_ms()).code, 200);
    EXPECT_EQ(ask("/readyz", net_monotonic_ms()).body, "ready\n");
    S.draining.store(1);
    EXPECT_EQ(ask("/readyz", net_monotonic_ms()).code, 503);
    EXPECT_EQ(ask("/readyz", net_monotonic_ms()).body, "draining\n");
    EXPECT_EQ(ask("/healthz", net_monotonic_ms()).code, 200) << "draining is no fault";
    S.draining.store(0);
    heartbeat_stop();
    for (const char* path : {"/healthz", "/readyz"}) {
        probe p = ask(path, net_monotonic_ms());
        EXPECT_EQ(p.code, 503) << path;
        EXPECT_EQ(p.body, "not running\n") << path;
    }
}

}  // namespace
