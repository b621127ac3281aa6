// The ports that tests and benchmarks start servers on: random picks from a
// range, 20000-32000 unless MATCHSERVER_TEST_PORTS=LOW-HIGH names another (a
// host whose range is busy, or two test runs kept apart).
//
// Tests run in parallel, so a port is held, never merely found free. A
// `held_port` keeps a TCP and a UDP socket bound to it on all interfaces
// without listening: nobody else can bind it and a connection to it is
// refused, which is what a test that needs a closed port wants. It also keeps
// a claim that every picker of the tests respects: an abstract Unix socket
// named after the port, which the kernel gives to one socket at a time and
// frees when its holder exits, however it exits. To give the port to a server,
// hand_over() closes the two bound sockets and keeps the claim, so no other
// test picks the port while the server starts. tests/tools/free_port.py
// claims by the same name.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>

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

// The claim's name, shared with tests/tools/free_port.py.
inline std::string test_port_claim_name(uint16_t port) {
    return "matchserver-test-port-" + std::to_string(port);
}

class held_port {
  public:
    held_port() = default;
    held_port(held_port&& other) noexcept { *this = std::move(other); }
    held_port& operator=(held_port&& other) noexcept {
        if (this != &other) {
            reset();
            std::swap(number_, other.number_);
            std::swap(claim_, other.claim_);
            std::swap(tcp_, other.tcp_);
            std::swap(udp_, other.udp_);
        }
        return *this;
    }
    held_port(const held_port&) = delete;
    held_port& operator=(const held_port&) = delete;
    ~held_port() { reset(); }

    // A port of the range, held; an empty one (with a message on stderr) when
    // the range is malformed or no port of it could be held.
    static held_port pick() {
        const char* env = std::getenv("MATCHSERVER_TEST_PORTS");
        test_port_range range = parse_test_port_range(env);
        held_port p;
        if (!range.valid) {
            std::fprintf(stderr,
                         "MATCHSERVER_TEST_PORTS=%s: want LOW-HIGH with 1024 <= LOW <= HIGH <= 65535\n", env);
            return p;
        }
        static std::mt19937 rng(std::random_device{}());
        std::uniform_int_distribution<int> draw(range.low, range.high);
        for (int attempt = 0; attempt < 200; ++attempt)
            if (p.take(static_cast<uint16_t>(draw(rng)))) return p;
        std::fprintf(stderr, "no port of %u-%u could be held for TCP and UDP\n", range.low, range.high);
        return p;
    }

    explicit operator bool() const { return number_ != 0; }
    uint16_t number() const { return number_; }
    // The bound TCP socket, for a test that wants the port in use: listen on it.
    int tcp_socket() const { return tcp_; }

    // Closes the bound sockets so that a server can bind the port; the claim
    // stays until reset() or destruction.
    void hand_over() {
        close_fd(tcp_);
        close_fd(udp_);
    }

    void reset() {
        hand_over();
        close_fd(claim_);
        number_ = 0;
    }

  private:
    static void close_fd(int& fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    }

    // Claim first, so a port that another test has handed to its server is
    // skipped even before the server has bound it.
    bool take(uint16_t port) {
        claim_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        std::string name = test_port_claim_name(port);
        sockaddr_un u{};
        u.sun_family = AF_UNIX;
        std::memcpy(u.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
        auto ulen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        bool ok = claim_ >= 0 && bind(claim_, reinterpret_cast<sockaddr*>(&u), ulen) == 0;
        // No SO_REUSEADDR: with it, a server's socket could share the port.
        ok = ok && (tcp_ = bind_any(SOCK_STREAM, port)) >= 0 && (udp_ = bind_any(SOCK_DGRAM, port)) >= 0;
        if (!ok) {
            reset();
            return false;
        }
        number_ = port;
        return true;
    }

    static int bind_any(int type, uint16_t port) {
        int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    uint16_t number_ = 0;
    int claim_ = -1;
    int tcp_ = -1;
    int udp_ = -1;
};
