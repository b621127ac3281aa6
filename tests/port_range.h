// The ports that tests and benchmarks start servers on: random picks from a
// range, 20000-32000 unless MATCHSERVER_TEST_PORTS=LOW-HIGH names another (a
// host whose range is busy, or two test runs kept apart). A pick is taken only
// when both a TCP and a UDP socket can be bound to it just now.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

struct test_port_range {
    uint16_t low = 20000;
    uint16_t high = 32000;
    bool valid = true;
};

// Parses "LOW-HIGH" (1024 <= LOW <= HIGH <= 65535); `valid` is false otherwise.
inline test_port_range parse_test_port_range(const char* text) {
    test_port_range r;
    if (text == nullptr || *text == '\0') return r;
    unsigned low = 0, high = 0;
    int used = 0;
    if (std::sscanf(text, "%5u-%5u%n", &low, &high, &used) != 2 || text[used] != '\0' || low < 1024 ||
        high > 65535 || low > high) {
        r.valid = false;
        return r;
    }
    r.low = static_cast<uint16_t>(low);
    r.high = static_cast<uint16_t>(high);
    return r;
}

inline bool test_port_bindable(int type, uint16_t port) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A port of the range free for TCP and UDP, or 0 (with a message on stderr)
// when the range is malformed or no free port turned up.
inline uint16_t pick_test_port() {
    const char* env = std::getenv("MATCHSERVER_TEST_PORTS");
    test_port_range range = parse_test_port_range(env);
    if (!range.valid) {
        std::fprintf(stderr, "MATCHSERVER_TEST_PORTS=%s: want LOW-HIGH with 1024 <= LOW <= HIGH <= 65535\n",
                     env);
        return 0;
    }
    static std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pick(range.low, range.high);
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto port = static_cast<uint16_t>(pick(rng));
        if (test_port_bindable(SOCK_STREAM, port) && test_port_bindable(SOCK_DGRAM, port)) return port;
    }
    std::fprintf(stderr, "no port free for TCP and UDP in %u-%u\n", range.low, range.high);
    return 0;
}
