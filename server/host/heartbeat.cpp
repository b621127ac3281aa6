// The threads' heartbeat words and the two probes that read them.
#include "heartbeat.h"

#include <array>
#include <atomic>
#include <cstdio>

#include "platform.h"
#include "state.h"

namespace {

constexpr int HEALTH_OK = 200;
constexpr int HEALTH_FAILING = 503;

// Word i: written only by its thread (heartbeat_mark) and by the start
// before that thread exists.
std::array<std::atomic<uint64_t>, HEARTBEAT_WORDS> beats{};
// Words in use, 0 while the server is not running; written by the host's
// start and stop only.
std::atomic<int> watched{0};

void describe_thread(int word, char* out, size_t n) {
    if (word == HEARTBEAT_LOBBY)
        snprintf(out, n, "the lobby thread");
    else
        snprintf(out, n, "relay thread %d", word - HEARTBEAT_FIRST_RELAY + 1);
}

// The first watched word older than HEARTBEAT_STALE_MS, or -1.
int first_stale(int words, uint64_t now_ms, uint64_t& beat) {
    for (int i = 0; i < words; ++i) {
        beat = beats[static_cast<size_t>(i)].load(std::memory_order_relaxed);
        if (now_ms >= beat && now_ms - beat > HEARTBEAT_STALE_MS) return i;
    }
    return -1;
}

int liveness(uint64_t now_ms, std::string& body) {
    int words = watched.load();
    if (words == 0) {
        body = "not running\n";
        return HEALTH_FAILING;
    }
    uint64_t beat = 0;
    if (int i = first_stale(words, now_ms, beat); i >= 0) {
        char who[32], line[96];
        describe_thread(i, who, sizeof who);
        snprintf(line, sizeof line, "%s has not turned for %.1f s\n", who,
                 static_cast<double>(now_ms - beat) / 1000.0);
        body = line;
        return HEALTH_FAILING;
    }
    body = "ok\n";
    return HEALTH_OK;
}

int readiness(std::string& body) {
    if (watched.load() == 0) {
        body = "not running\n";
        return HEALTH_FAILING;
    }
    if (S.draining.load()) {
        body = "draining\n";
        return HEALTH_FAILING;
    }
    body = "ready\n";
    return HEALTH_OK;
}

}  // namespace

void heartbeat_start(int relay_threads) {
    uint64_t now = net_monotonic_ms();
    for (auto& b : beats)
        b.store(now, std::memory_order_relaxed);
    watched.store(HEARTBEAT_FIRST_RELAY + relay_threads);
}

void heartbeat_stop() {
    watched.store(0);
}

void heartbeat_mark(int word) {
    beats[static_cast<size_t>(word)].store(net_monotonic_ms(), std::memory_order_relaxed);
}

bool heartbeat_all_alive(uint64_t now_ms) {
    uint64_t beat = 0;
    return first_stale(watched.load(), now_ms, beat) < 0;
}

int health_probe(std::string_view path, uint64_t now_ms, std::string& body) {
    return path == "/healthz" ? liveness(now_ms, body) : readiness(body);
}
