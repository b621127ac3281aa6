// The reference the relay is measured against: the least a relay can do for
// the same rules. One thread, one blocking receive and at most one send per
// datagram, a linear scan over 256 slots by virtual address for the sender and
// the receiver, the token check and echo of a registration. No TCP: player i
// holds address i + 1 and a token derived from --seed, which the load
// generator derives the same way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "load_util.h"

namespace {

constexpr int FORWARDER_SLOTS = 256;
constexpr size_t FORWARDER_DATAGRAM_MAX = 65536;

struct forwarder_slot {
    uint32_t in_use;
    uint16_t virtual_address;
    uint64_t relay_token;
    sockaddr_in endpoint;
    uint32_t udp_known;
};

std::array<forwarder_slot, FORWARDER_SLOTS> slots;
uint8_t datagram_buffer[FORWARDER_DATAGRAM_MAX];
std::atomic<bool> stop_requested{false};

void request_stop(int) {
    stop_requested.store(true);
}

forwarder_slot* find_slot(uint16_t virtual_address) {
    for (auto& s : slots)
        if (s.in_use && s.virtual_address == virtual_address) return &s;
    return nullptr;
}

uint64_t load_u64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void handle(int fd, const uint8_t* bytes, size_t n, const sockaddr_in& from, uint64_t& relayed) {
    relay_header h;
    if (n < RELAY_HEADER_SIZE || !wire_relay_unpack(bytes, n, h)) return;
    forwarder_slot* sender = find_slot(h.src_address);
    if (!sender) return;
    if (h.kind == RELAY_REGISTER) {
        if (n < RELAY_HEADER_SIZE + 10 || load_u64(bytes + 16) != sender->relay_token) return;
        sender->endpoint = from;
        sender->udp_known = 1;
        sendto(fd, bytes, n, 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        return;
    }
    if (h.kind != RELAY_DATA || !sender->udp_known || !same_endpoint(from, sender->endpoint)) return;
    forwarder_slot* receiver = find_slot(h.dst_address);
    if (!receiver || !receiver->udp_known) return;
    sendto(fd, bytes, n, 0, reinterpret_cast<const sockaddr*>(&receiver->endpoint),
           sizeof receiver->endpoint);
    ++relayed;
}

}  // namespace

int main(int argc, char** argv) {
    bench_options opt(argc, argv, "--port N [--seed N] [--max-seconds N]");
    auto port = static_cast<uint16_t>(opt.get_int("port", 0));
    auto seed = static_cast<uint64_t>(opt.get_int("seed", 1));
    int64_t max_seconds = opt.get_int("max-seconds", 900);
    opt.finish();
    if (port == 0) bench_fail("--port is needed");

    for (int i = 0; i < FORWARDER_SLOTS; ++i)
        slots[i] = forwarder_slot{1, forwarder_address(i), forwarder_token(seed, i), {}, 0};

    // No SA_RESTART: a signal ends the blocking receive at once.
    struct sigaction sa {};
    sa.sa_handler = request_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        bench_fail("forwarder cannot bind port %u: %s", static_cast<unsigned>(port), std::strerror(errno));
    // An idle forwarder wakes up now and then to notice its deadline.
    bench_set_receive_timeout(fd, 200);
    std::printf("forwarder: listening on UDP port %u\n", static_cast<unsigned>(port));
    std::fflush(stdout);

    uint64_t deadline = bench_now_ns() + static_cast<uint64_t>(max_seconds) * 1000000000ull;
    uint64_t relayed = 0;
    while (!stop_requested.load()) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(fd, datagram_buffer, sizeof datagram_buffer, 0,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n >= 0) {
            handle(fd, datagram_buffer, static_cast<size_t>(n), from, relayed);
            continue;
        }
        if (bench_now_ns() > deadline) break;
    }
    close(fd);
    std::printf("forwarder: %llu datagrams relayed\n", static_cast<unsigned long long>(relayed));
    return 0;
}
