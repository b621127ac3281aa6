// Memory the server and the kernel hold under two attacks on its TCP side,
// and whether it gives the memory back. Partial frames: 256 connections say
// hello and each sends a frame that stops one byte short of the largest the
// server accepts, then all close; the server's resident set size is read
// idle, during and after. Non-readers: a host creates a room with full
// attribute lists and 255 connections pipeline requests for it without ever
// reading the replies; the kernel memory their sockets pin (from ss and
// /proc/net/sockstat), the server's RSS, and how long until the server has
// dropped them. Prints one line of key=value figures.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "load_util.h"

namespace {

constexpr int ATTACK_CONNECTIONS = 256;
constexpr size_t ATTACK_PAYLOAD_MAX = 262144 - WIRE_HEADER_SIZE;  // the largest frame the server takes
constexpr int ATTACK_SETUP_TIMEOUT_MS = 3000;
constexpr int ATTACK_SETTLE_MS = 300;
constexpr int ATTACK_RELEASE_MS = 1500;     // the server releases freed memory in its housekeeping
constexpr int ATTACK_PIPELINE_MAX = 20000;  // requests per non-reader, at most
constexpr uint64_t ATTACK_PIPELINE_STALL_NS = 300'000'000;
constexpr uint64_t ATTACK_DROP_WAIT_NS = 10'000'000'000ull;

std::vector<int> connect_all(uint16_t port, int count, uint64_t key_base) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "a%d", i);
        fds.push_back(
            bench_say_hello(port, key_base + static_cast<uint64_t>(i), name, ATTACK_SETUP_TIMEOUT_MS));
    }
    return fds;
}

void close_all(std::vector<int>& fds) {
    for (int fd : fds)
        close(fd);
    fds.clear();
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---------------------------------------------------------------- kernel memory

// Sum of the socket memory ss reports for the established TCP sockets whose
// port on one side is `port`: receive queues (r) and send queues (w), in
// bytes, and their number.
struct socket_memory {
    uint64_t sockets = 0;
    uint64_t receive_bytes = 0;
    uint64_t send_bytes = 0;
};

socket_memory ss_memory(uint16_t port, const char* side) {
    char cmd[128];
    std::snprintf(cmd, sizeof cmd, "ss -tmnH state established '( %s = :%u )' 2>/dev/null", side,
                  static_cast<unsigned>(port));
    socket_memory m;
    FILE* p = popen(cmd, "r");
    if (!p) return m;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
        const char* at = std::strstr(line, "skmem:(");
        if (!at) continue;  // the socket's own line; its memory follows on the next
        unsigned long long r = 0, rb = 0, t = 0, tb = 0, f = 0, w = 0;
        if (std::sscanf(at, "skmem:(r%llu,rb%llu,t%llu,tb%llu,f%llu,w%llu", &r, &rb, &t, &tb, &f, &w) == 6) {
            ++m.sockets;
            m.receive_bytes += r;
            m.send_bytes += w;
        }
    }
    pclose(p);
    return m;
}

// The "mem" figure of the TCP line of /proc/net/sockstat: pages all TCP
// sockets of this network namespace hold.
uint64_t sockstat_tcp_pages() {
    FILE* f = std::fopen("/proc/net/sockstat", "r");
    if (!f) return 0;
    char line[256];
    unsigned long long pages = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "TCP: inuse %*u orphan %*u tw %*u alloc %*u mem %llu", &pages) == 1) break;
    std::fclose(f);
    return pages;
}

// ---------------------------------------------------------------- partial frames

void attack_partial(uint16_t port, int pid, uint64_t key_base) {
    uint64_t idle = bench_rss_kib(pid);
    std::vector<int> fds = connect_all(port, ATTACK_CONNECTIONS, key_base);
    // The header announces the largest payload; all of it but the last byte follows.
    std::vector<uint8_t> frame =
        bench_frame(MSG_LATENCY_UPDATE, 7, std::vector<uint8_t>(ATTACK_PAYLOAD_MAX, 0x5a));
    frame.pop_back();
    for (int fd : fds)
        if (!bench_send_all(fd, frame)) bench_fail("the server closed a connection holding a partial frame");
    sleep_ms(ATTACK_SETTLE_MS);
    uint64_t during = bench_rss_kib(pid);
    close_all(fds);
    sleep_ms(ATTACK_RELEASE_MS);
    uint64_t after = bench_rss_kib(pid);
    std::printf(
        "memory attack=partial connections=%d frame_bytes=%zu rss_idle_kib=%llu rss_during_kib=%llu "
        "rss_after_kib=%llu peak_kib=%llu\n",
        ATTACK_CONNECTIONS, frame.size(), static_cast<unsigned long long>(idle),
        static_cast<unsigned long long>(during), static_cast<unsigned long long>(after),
        static_cast<unsigned long long>(bench_peak_rss_kib(pid)));
}

// ---------------------------------------------------------------- non-readers

uint64_t create_full_room(match_client& host) {
    auto p = std::make_unique<create_room_params>();
    p->slots = 16;
    p->room_attrs.count = LIST_MAX_ENTRIES;
    for (int i = 0; i < LIST_MAX_ENTRIES; ++i) {
        p->room_attrs.entries[i].key = static_cast<uint16_t>(i + 1);
        p->room_attrs.entries[i].len = ATTR_VALUE_MAX;
        p->room_attrs.entries[i].value.fill(static_cast<uint8_t>(0x61 + i));
    }
    std::unique_ptr<room_info> info;
    client_result r = host.create_room(*p, info);
    if (!r) bench_fail("create_room: %s", client_describe(r).c_str());
    return info->room_id;
}

// Pipelines get_room and world_summary requests until the socket takes no
// more for a while (the server stopped reading this connection) or the cap.
int pipeline(int fd, uint64_t room_id) {
    std::vector<uint8_t> id(8);
    for (int i = 0; i < 8; ++i)
        id[i] = static_cast<uint8_t>(room_id >> (8 * i));
    std::vector<uint8_t> get_room = bench_frame(MSG_GET_ROOM, 0, id);
    std::vector<uint8_t> summary = bench_frame(MSG_WORLD_SUMMARY_REQUEST, 0, {});
    bench_set_nonblocking(fd);
    int sent = 0;
    uint64_t last_progress = bench_now_ns();
    size_t at = 0;
    const std::vector<uint8_t>* frame = &get_room;
    while (sent < ATTACK_PIPELINE_MAX && bench_now_ns() - last_progress < ATTACK_PIPELINE_STALL_NS) {
        ssize_t n = send(fd, frame->data() + at, frame->size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) {
            sleep_ms(1);
            continue;
        }
        last_progress = bench_now_ns();
        at += static_cast<size_t>(n);
        if (at < frame->size()) continue;
        at = 0;
        ++sent;
        frame = sent % 2 ? &summary : &get_room;
    }
    return sent;
}

void attack_non_readers(uint16_t port, int pid, uint64_t key_base) {
    uint64_t idle = bench_rss_kib(pid);
    uint64_t pages_before = sockstat_tcp_pages();
    match_client host;
    client_result r = host.connect(BENCH_HOST, port, ATTACK_SETUP_TIMEOUT_MS);
    hello_params hp;
    hp.player_key = key_base + 0x800;
    hp.name = "host";
    hello_reply hr;
    if (!r || !(r = host.hello(hp, hr))) bench_fail("host: %s", client_describe(r).c_str());
    uint64_t room_id = create_full_room(host);

    std::vector<int> fds = connect_all(port, ATTACK_CONNECTIONS - 1, key_base);
    size_t non_readers = fds.size();
    std::vector<std::thread> senders;
    std::vector<int> requests(fds.size());
    uint64_t start = bench_now_ns();
    // A few threads, so that every connection's pipeline is full at about the same time.
    constexpr size_t SENDER_THREADS = 8;
    for (size_t t = 0; t < SENDER_THREADS; ++t)
        senders.emplace_back([&, t] {
            for (size_t i = t; i < fds.size(); i += SENDER_THREADS)
                requests[i] = pipeline(fds[i], room_id);
        });
    for (auto& s : senders)
        s.join();
    uint64_t total_requests = 0;
    for (int n : requests)
        total_requests += static_cast<uint64_t>(n);

    socket_memory server_side = ss_memory(port, "sport");
    socket_memory client_side = ss_memory(port, "dport");
    uint64_t pages_during = sockstat_tcp_pages();
    uint64_t rss_during = bench_rss_kib(pid);
    // The server's side of a non-reader goes once it has made no progress
    // for the send time-out; the host, which reads, stays.
    uint64_t dropped_ns = 0;
    while (bench_now_ns() - start < ATTACK_DROP_WAIT_NS) {
        if (ss_memory(port, "sport").sockets <= 1) {
            dropped_ns = bench_now_ns() - start;
            break;
        }
        sleep_ms(100);
    }
    uint64_t pages_dropped = sockstat_tcp_pages();
    close_all(fds);
    host.close();
    sleep_ms(ATTACK_RELEASE_MS);
    std::printf(
        "memory attack=non_readers connections=%zu requests=%llu server_sockets=%llu server_sendq_kib=%llu "
        "server_recvq_kib=%llu client_recvq_kib=%llu tcp_mem_kib_before=%llu tcp_mem_kib_during=%llu "
        "tcp_mem_kib_dropped=%llu dropped_after_ms=%s rss_idle_kib=%llu rss_during_kib=%llu "
        "rss_after_kib=%llu\n",
        non_readers, static_cast<unsigned long long>(total_requests),
        static_cast<unsigned long long>(server_side.sockets),
        static_cast<unsigned long long>(server_side.send_bytes / 1024),
        static_cast<unsigned long long>(server_side.receive_bytes / 1024),
        static_cast<unsigned long long>(client_side.receive_bytes / 1024),
        static_cast<unsigned long long>(pages_before * 4), static_cast<unsigned long long>(pages_during * 4),
        static_cast<unsigned long long>(pages_dropped * 4),
        dropped_ns ? std::to_string(dropped_ns / 1'000'000).c_str() : "never",
        static_cast<unsigned long long>(idle), static_cast<unsigned long long>(rss_during),
        static_cast<unsigned long long>(bench_rss_kib(pid)));
}

}  // namespace

int main(int argc, char** argv) {
    bench_options opt(argc, argv, "--port N --pid N --attack partial|non-readers");
    auto port = static_cast<uint16_t>(opt.get_int("port", 0));
    int pid = static_cast<int>(opt.get_int("pid", 0));
    std::string attack = opt.get_str("attack", "partial");
    opt.finish();
    if (port == 0 || pid == 0) bench_fail("--port and --pid are needed");
    uint64_t key_base = (bench_now_ns() ^ (static_cast<uint64_t>(getpid()) << 40)) & ~0xfffull;
    if (attack == "partial")
        attack_partial(port, pid, key_base);
    else if (attack == "non-readers")
        attack_non_readers(port, pid, key_base);
    else
        bench_fail("--attack: partial or non-readers");
    return 0;
}
