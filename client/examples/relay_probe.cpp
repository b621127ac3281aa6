// Measures the UDP relay of a matchserver: two players of this process
// register their sockets, and each probe goes from A to B through the relay
// and back to A. Prints the loss and the round-trip times (p50, p99).
//
//     relay_probe [--host 127.0.0.1] [--port 7788] [--count 200] [--size 64] [--interval-ms 10]
//
// Each probe carries its number in the header's aux2 field, which the relay
// forwards unchanged, so a late answer is told from the awaited one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "example_options.h"

namespace {

using probe_clock = std::chrono::steady_clock;
constexpr auto PROBE_TIMEOUT = std::chrono::milliseconds(1000);  // then a probe counts as lost

struct player {
    match_client tcp;
    relay_client udp;
    hello_reply me;
};

client_result join(player& p, const example_options& o, const char* name, uint64_t key) {
    hello_params h;
    h.name = name;
    h.player_key = key;
    if (auto r = p.tcp.connect(o.host, o.port(), match_client::CLIENT_DEFAULT_TIMEOUT_MS); !r) return r;
    if (auto r = p.tcp.hello(h, p.me); !r) return r;
    if (auto r = p.udp.open(o.host, o.port()); !r) return r;
    return p.udp.register_endpoint(p.me.virtual_address, p.me.relay_token, p.udp.local_port(), std::nullopt,
                                   3000);
}

// The datagram of probe `seq`, skipping late ones; false at the deadline.
bool receive_probe(relay_client& udp, uint32_t seq, probe_clock::time_point deadline, relay_datagram& got) {
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - probe_clock::now()).count();
        if (left <= 0 || !udp.receive(got, static_cast<int>(left))) return false;
        if (got.header.aux2 == seq) return true;
    }
}

double percentile(const std::vector<double>& sorted, double p) {
    size_t rank =
        std::max<size_t>(1, static_cast<size_t>(static_cast<double>(sorted.size()) * p / 100.0 + 0.999999));
    return sorted[std::min(rank, sorted.size()) - 1];
}

void print_summary(long sent, std::vector<double> rtts) {
    long lost = sent - static_cast<long>(rtts.size());
    std::printf("sent %ld, received %zu, lost %ld (%.1f%%)\n", sent, rtts.size(), lost,
                100.0 * static_cast<double>(lost) / static_cast<double>(std::max(sent, 1L)));
    if (rtts.empty()) return;
    std::sort(rtts.begin(), rtts.end());
    std::printf("rtt ms: min %.3f, p50 %.3f, p99 %.3f, max %.3f\n", rtts.front(), percentile(rtts, 50),
                percentile(rtts, 99), rtts.back());
}

int probe(const example_options& o) {
    player a, b;
    uint64_t key = (std::random_device{}() | (uint64_t{std::random_device{}()} << 32)) & ~uint64_t{1};
    for (auto [p, name, k] : {std::tuple{&a, "probe-a", key}, std::tuple{&b, "probe-b", key + 1}}) {
        if (auto r = join(*p, o, name, k); !r) {
            std::printf("probe failed: %s: %s\n", name, client_describe(r).c_str());
            return 1;
        }
    }
    long count = o.get("--count");
    std::printf("probing %s:%u: %ld datagrams of %ld bytes, %s -> %s -> %s\n", o.host.c_str(), o.port(),
                count, o.get("--size"), virtual_address_text(a.me.virtual_address).c_str(),
                virtual_address_text(b.me.virtual_address).c_str(),
                virtual_address_text(a.me.virtual_address).c_str());
    std::fflush(stdout);
    std::vector<uint8_t> payload(static_cast<size_t>(o.get("--size")));
    std::vector<double> rtts;
    for (uint32_t seq = 0; seq < static_cast<uint32_t>(count); ++seq) {
        auto start = probe_clock::now();
        auto deadline = start + PROBE_TIMEOUT;
        relay_datagram there, back;
        if (a.udp.send_data(a.me.virtual_address, b.me.virtual_address, payload, 0, seq) &&
            receive_probe(b.udp, seq, deadline, there) &&
            b.udp.send_data(b.me.virtual_address, a.me.virtual_address, there.payload, 0,
                            seq) &&  // B reflects it
            receive_probe(a.udp, seq, deadline, back))
            rtts.push_back(std::chrono::duration<double, std::milli>(probe_clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(o.get("--interval-ms")));
    }
    print_summary(count, rtts);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    example_options o;
    o.numbers = {{"--port", 7788}, {"--count", 200}, {"--size", 64}, {"--interval-ms", 10}};
    if (!o.parse(argc, argv, "[--host HOST] [--port PORT] [--count N] [--size BYTES] [--interval-ms MS]"))
        return 2;
    if (o.get("--size") > 65507 - 16) {
        std::fprintf(stderr, "%s: --size is at most %u\n", argv[0], 65507u - RELAY_HEADER_SIZE);
        return 2;
    }
    return probe(o);
}
