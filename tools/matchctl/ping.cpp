// matchctl ping: round trips of TCP requests and of UDP datagrams relayed
// back after one registration, as min/p50/p99/max and datagrams lost.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "session.h"
#include "text.h"

namespace {

constexpr int CTL_DEFAULT_PINGS = 10;
constexpr int CTL_MAX_PINGS = 100000;

struct ping_figures {
    double min = 0, p50 = 0, p99 = 0, max = 0;
};

// Takes the samples by value because it sorts them; the caller's order stays. An empty list gives
// zeros, and must return early since size() - 1 would wrap around.
ping_figures summarise(std::vector<double> samples) {
    ping_figures f;
    if (samples.empty()) return f;
    std::sort(samples.begin(), samples.end());
    auto at = [&samples](double q) {
        // Nearest rank: adding 0.5 before the cast rounds to the closest index. With 10 samples
        // p50 is 0.5 * 9 + 0.5 = 5, the sixth smallest, and p99 is 9.41, cut to 9, the largest; so
        // p99 equals max in short runs.
        size_t i = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
        return samples[std::min(i, samples.size() - 1)];
    };
    f.min = samples.front();
    f.p50 = at(0.50);
    f.p99 = at(0.99);
    f.max = samples.back();
    return f;
}

// Gives a "name":{...} member without outer braces, for run_ping to join inside its own object.
// "count" is the number of samples that came back, so datagrams sent are count plus lost.
std::string figures_json(const char* name, const std::vector<double>& samples, long long lost) {
    ping_figures f = summarise(samples);
    return format(
        "\"%s\":{\"count\":%llu,\"lost\":%lld,\"min_ms\":%.3f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%."
        "3f}",
        name, static_cast<unsigned long long>(samples.size()), lost, f.min, f.p50, f.p99, f.max);
}

// The column widths must match the header line that run_ping prints.
void print_figures(const char* name, const std::vector<double>& samples, long long lost) {
    ping_figures f = summarise(samples);
    std::printf("%-4s %6zu  %9.3f  %9.3f  %9.3f  %9.3f  %5lld\n", name, samples.size(), f.min, f.p50, f.p99,
                f.max, lost);
}

// The longest a UDP ping waits for its datagram before it counts as lost.
constexpr int CTL_UDP_PING_WAIT_MS = 1000;

// One datagram through the relay to our own virtual address and back: the
// round trip a game's datagram makes, and no registration, so any count
// stays far from the server's registration budget (10 a second). The
// sequence number tells a late answer from the one awaited.
client_result udp_ping(relay_client& udp, uint16_t self, uint64_t sequence, int wait_ms, double& ms) {
    std::vector<uint8_t> payload(8);
    // Lowest byte first: sequence 258 becomes 02 01 followed by six zeros.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(sequence >> (8 * i));
    auto start = std::chrono::steady_clock::now();
    if (auto r = udp.send_data(self, self, payload); !r) return r;
    for (;;) {
        // The wait left is worked out anew from the one start time, so unrelated or late datagrams
        // can't stretch the ping beyond its limit. It may drop below zero, hence the clamp in the
        // call to receive.
        int left = wait_ms - static_cast<int>(elapsed_ms(start));
        relay_datagram d;
        auto r = udp.receive(d, std::max(left, 0));
        if (!r) return r;
        // Anything else is dropped and the loop reads on. If ping 3 timed out and its datagram
        // turns up during ping 4, the payloads differ and it isn't taken for ping 4's answer.
        if (d.header.kind == RELAY_DATA && d.payload == payload) {
            ms = elapsed_ms(start);
            return {};
        }
    }
}

}  // namespace

// Runs all TCP pings first, then registers once and runs the UDP pings one after another. Lost
// datagrams alone don't fail the command as long as one came back.
int run_ping(const ctl_options& o) {
    std::vector<std::pair<std::string, std::string>> opts;
    std::vector<std::string> words;
    std::string problem;
    if (!command_options(o, {"--count"}, opts, words, problem) || !words.empty())
        return report_failure(o, EXIT_USAGE,
                              problem.empty() ? "ping takes no arguments besides --count N" : problem);
    long long count = CTL_DEFAULT_PINGS;
    for (const auto& [name, value] : opts) {
        // With --count repeated, each value is checked and the last one counts.
        if (!parse_number(value, 1, CTL_MAX_PINGS, count))
            return report_failure(o, EXIT_USAGE, "--count must be 1 to " + std::to_string(CTL_MAX_PINGS));
    }
    relay_client udp;
    // The socket must be open before the session, because open_session is given its local port.
    if (auto r = udp.open(o.host, o.port); !r)
        return report_failure(o, EXIT_FAILED, "udp: " + client_describe(r));
    session s;
    std::string reason;
    if (int rc = open_session(o, s, udp.local_port(), reason); rc != EXIT_HEALTHY)
        return report_failure(o, rc, reason);

    std::vector<double> tcp_ms, udp_ms;
    for (long long i = 0; i < count; ++i) {
        auto start = std::chrono::steady_clock::now();
        uint32_t reported = 0;
        // Latency 0 keeps the stored value: the probe changes nothing.
        auto r = s.tcp.latency_update(0, reported);
        // A failed TCP request ends the command, so the TCP figures below can report 0 lost.
        if (!r)
            return report_failure(o, EXIT_FAILED,
                                  "tcp ping " + std::to_string(i + 1) + ": " + client_describe(r));
        tcp_ms.push_back(elapsed_ms(start));
    }
    // One registration (game port 0 keeps the stored port), then data.
    auto r =
        udp.register_endpoint(s.hello.virtual_address, s.hello.relay_token, 0, std::nullopt, o.timeout_ms);
    if (!r) return report_failure(o, EXIT_FAILED, "udp registration: " + client_describe(r));
    long long lost = 0;
    // A shorter --timeout wins: 200 waits 200 ms, while the default of 3000 is cut to 1000. With
    // the default 10 pings a silent relay thus costs about 10 seconds.
    int wait_ms = std::min(o.timeout_ms, CTL_UDP_PING_WAIT_MS);
    for (long long i = 0; i < count; ++i) {
        double ms = 0;
        r = udp_ping(udp, s.hello.virtual_address, static_cast<uint64_t>(i), wait_ms, ms);
        if (r)
            udp_ms.push_back(ms);
        else if (r.status == client_status::timeout)
            ++lost;
        else
            return report_failure(o, EXIT_FAILED,
                                  "udp ping " + std::to_string(i + 1) + ": " + client_describe(r));
    }
    // Without this check a run with total loss would print zeros as its round trips and exit as a
    // success.
    if (udp_ms.empty())
        return report_failure(o, EXIT_FAILED, "udp: none of the datagrams came back through the relay");
    if (o.json) {
        std::printf("{\"ok\":true,%s,%s}\n", figures_json("tcp", tcp_ms, 0).c_str(),
                    figures_json("udp", udp_ms, lost).c_str());
    } else {
        std::printf("%-4s %6s  %9s  %9s  %9s  %9s  %5s   (ms)\n", "", "count", "min", "p50", "p99", "max",
                    "lost");
        print_figures("tcp", tcp_ms, 0);
        print_figures("udp", udp_ms, lost);
        std::printf(
            "tcp: latency_update requests; udp: datagrams relayed to our own address after one\n"
            "registration (the server takes 10 registrations a second from a player)\n");
    }
    return EXIT_HEALTHY;
}
