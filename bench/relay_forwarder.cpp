// The references the relay is measured against: the least a relay can do for
// the same rules. One thread, a linear scan over 256 slots by virtual address
// for the sender and the receiver, the token check and echo of a
// registration. Simple mode: one blocking receive and at most one send per
// datagram. Batched mode (--batch): up to 64 datagrams per receive call, each
// handled in arrival order, and what they send leaves in one send call at the
// end of the batch. With --threads N (batched), N threads each drain a socket
// of their own on the same port (SO_REUSEPORT), as the relay's threads do,
// and the registered endpoints are atomic words. No TCP: player i holds
// address i + 1 and a token derived from --seed, which the load generator
// derives the same way.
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
#include <memory>
#include <thread>
#include <vector>

#include "load_util.h"

namespace {

constexpr int FORWARDER_SLOTS = 256;
constexpr size_t FORWARDER_DATAGRAM_MAX = 65536;
constexpr int FORWARDER_BATCH = 64;
constexpr int FORWARDER_MAX_THREADS = 16;

// The endpoint is one word (address, port, known bit), written by whichever
// thread takes the registration and read by all.
struct forwarder_slot {
    uint32_t in_use;
    uint16_t virtual_address;
    uint64_t relay_token;
    std::atomic<uint64_t> endpoint{0};
};

std::array<forwarder_slot, FORWARDER_SLOTS> slots;
std::atomic<bool> stop_requested{false};

constexpr uint64_t ENDPOINT_KNOWN = uint64_t{1} << 48;

uint64_t endpoint_word(const sockaddr_in& a) {
    return a.sin_addr.s_addr | static_cast<uint64_t>(a.sin_port) << 32 | ENDPOINT_KNOWN;
}

sockaddr_in endpoint_address(uint64_t w) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = static_cast<uint32_t>(w);
    a.sin_port = static_cast<uint16_t>(w >> 32);
    return a;
}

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

// Where handle() sends: at once (simple mode) or into the batch's list. One
// per thread, with the thread's socket and its buffers: every datagram of a
// batch has a buffer of its own, as a batch of small buffers would cut large
// datagrams short.
struct datagram_sink {
    int fd;
    bool batched;
    uint64_t relayed;
    uint8_t buffers[FORWARDER_BATCH][FORWARDER_DATAGRAM_MAX];
    mmsghdr msgs[FORWARDER_BATCH];
    iovec iov[FORWARDER_BATCH];
    sockaddr_in to[FORWARDER_BATCH];
    unsigned count;
};

void send_datagram(datagram_sink& sink, const uint8_t* bytes, size_t n, const sockaddr_in& to) {
    if (!sink.batched) {
        sendto(sink.fd, bytes, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        return;
    }
    // At most one send per received datagram, so the batch's list never overflows.
    unsigned i = sink.count++;
    sink.iov[i] = {const_cast<uint8_t*>(bytes), n};
    sink.to[i] = to;
    sink.msgs[i] = {};
    sink.msgs[i].msg_hdr.msg_iov = &sink.iov[i];
    sink.msgs[i].msg_hdr.msg_iovlen = 1;
    sink.msgs[i].msg_hdr.msg_name = &sink.to[i];
    sink.msgs[i].msg_hdr.msg_namelen = sizeof sink.to[i];
}

void flush_batch(datagram_sink& sink) {
    unsigned done = 0;
    while (done < sink.count) {
        int sent = sendmmsg(sink.fd, sink.msgs + done, sink.count - done, 0);
        if (sent < 0 && errno == EINTR) continue;
        done += sent > 0 ? static_cast<unsigned>(sent) : 1;  // a failed datagram is skipped, as if lost
    }
    sink.count = 0;
}

void handle(datagram_sink& sink, const uint8_t* bytes, size_t n, const sockaddr_in& from) {
    relay_header h;
    if (n < RELAY_HEADER_SIZE || !wire_relay_unpack(bytes, n, h)) return;
    forwarder_slot* sender = find_slot(h.src_address);
    if (!sender) return;
    if (h.kind == RELAY_REGISTER) {
        if (n < RELAY_HEADER_SIZE + 10 || load_u64(bytes + 16) != sender->relay_token) return;
        sender->endpoint.store(endpoint_word(from), std::memory_order_relaxed);
        send_datagram(sink, bytes, n, from);
        return;
    }
    if (h.kind != RELAY_DATA || sender->endpoint.load(std::memory_order_relaxed) != endpoint_word(from))
        return;
    forwarder_slot* receiver = find_slot(h.dst_address);
    if (!receiver) return;
    uint64_t to = receiver->endpoint.load(std::memory_order_relaxed);
    if (!(to & ENDPOINT_KNOWN)) return;
    send_datagram(sink, bytes, n, endpoint_address(to));
    ++sink.relayed;
}

void run_simple(datagram_sink& sink, uint64_t deadline) {
    while (!stop_requested.load()) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(sink.fd, sink.buffers[0], FORWARDER_DATAGRAM_MAX, 0,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n >= 0) {
            handle(sink, sink.buffers[0], static_cast<size_t>(n), from);
            continue;
        }
        if (bench_now_ns() > deadline) break;
    }
}

// Blocks for the first datagram of a batch (MSG_WAITFORONE), then takes what
// else is waiting without blocking.
void run_batched(datagram_sink& sink, uint64_t deadline) {
    mmsghdr msgs[FORWARDER_BATCH];
    iovec iov[FORWARDER_BATCH];
    sockaddr_in from[FORWARDER_BATCH];
    while (!stop_requested.load()) {
        for (int i = 0; i < FORWARDER_BATCH; ++i) {
            iov[i] = {sink.buffers[i], FORWARDER_DATAGRAM_MAX};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        int n = recvmmsg(sink.fd, msgs, FORWARDER_BATCH, MSG_WAITFORONE, nullptr);
        if (n <= 0) {
            if (bench_now_ns() > deadline) break;
            continue;
        }
        for (int i = 0; i < n; ++i)
            handle(sink, sink.buffers[i], msgs[i].msg_len, from[i]);
        flush_batch(sink);
    }
}

}  // namespace

int open_socket(uint16_t port, bool bind_any, bool shared, int receive_buffer) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) bench_fail("forwarder socket: %s", std::strerror(errno));
    int one = 1;
    if (shared) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(bind_any ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        bench_fail("forwarder cannot bind port %u: %s", static_cast<unsigned>(port), std::strerror(errno));
    // An idle forwarder wakes up now and then to notice its deadline.
    bench_set_receive_timeout(fd, 200);
    return fd;
}

int main(int argc, char** argv) {
    bench_options opt(argc, argv,
                      "--port N [--seed N] [--batch] [--threads N] [--receive-buffer BYTES] [--bind-any] "
                      "[--max-seconds N]");
    auto port = static_cast<uint16_t>(opt.get_int("port", 0));
    auto seed = static_cast<uint64_t>(opt.get_int("seed", 1));
    int64_t max_seconds = opt.get_int("max-seconds", 900);
    bool batched = opt.has_flag("batch");
    int threads = static_cast<int>(opt.get_int("threads", 1));
    // 0 keeps the system's default.
    int receive_buffer = static_cast<int>(opt.get_int("receive-buffer", 0));
    // Bound to all interfaces, as the relay is, instead of 127.0.0.1.
    bool bind_any = opt.has_flag("bind-any");
    opt.finish();
    if (port == 0) bench_fail("--port is needed");
    if (threads < 1 || threads > FORWARDER_MAX_THREADS) bench_fail("--threads: 1..%d", FORWARDER_MAX_THREADS);
    if (threads > 1 && !batched) bench_fail("--threads needs --batch");

    for (int i = 0; i < FORWARDER_SLOTS; ++i) {
        slots[i].in_use = 1;
        slots[i].virtual_address = forwarder_address(i);
        slots[i].relay_token = forwarder_token(seed, i);
    }

    // No SA_RESTART: a signal ends the blocking receive at once.
    struct sigaction sa {};
    sa.sa_handler = request_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    std::vector<std::unique_ptr<datagram_sink>> sinks;
    for (int t = 0; t < threads; ++t) {
        auto sink = std::make_unique<datagram_sink>();
        sink->fd = open_socket(port, bind_any, threads > 1, receive_buffer);
        sink->batched = batched;
        sinks.push_back(std::move(sink));
    }
    std::printf("forwarder: listening on UDP port %u (%s, %d thread%s)\n", static_cast<unsigned>(port),
                batched ? "batched" : "simple", threads, threads == 1 ? "" : "s");
    std::fflush(stdout);

    uint64_t deadline = bench_now_ns() + static_cast<uint64_t>(max_seconds) * 1000000000ull;
    std::vector<std::thread> workers;
    for (auto& sink : sinks)
        workers.emplace_back([&sink, deadline] {
            if (sink->batched)
                run_batched(*sink, deadline);
            else
                run_simple(*sink, deadline);
        });
    // A signal reaches one thread; the others see the flag within their time-out.
    uint64_t relayed = 0;
    for (size_t t = 0; t < workers.size(); ++t) {
        workers[t].join();
        relayed += sinks[t]->relayed;
        close(sinks[t]->fd);
    }
    std::printf("forwarder: %llu datagrams relayed\n", static_cast<unsigned long long>(relayed));
    return 0;
}
