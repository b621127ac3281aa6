// Request load generator: clients that said hello run closed loops of one
// request type (latency_update, get_room or search_rooms), one request in
// flight each or --pipeline N sent at once and awaited together, and the
// figures are requests per second and latency percentiles. --rooms R
// --room-size M first fills R rooms with M players each (the rooms that
// get_room reads and the search pages through); the request clients are
// players of their own, or the rooms' first players when both would not fit
// in 256 connections. With --pid the server's CPU time per request is
// printed too. With --rate each client paces itself to that many requests
// per second, as lobby players do, instead of asking again at once. Clients
// are spread over a few threads with non-blocking sockets so that the
// generator is not what limits the rate. Prints one line of key=value
// figures.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "load_util.h"
#include "server/core/wire_records.h"

namespace {

constexpr size_t REQ_MAX_SAMPLES_PER_WORKER = 4'000'000;
constexpr int REQ_SETUP_TIMEOUT_MS = 3000;
constexpr int REQ_MAX_CONNECTIONS = 256;

enum class request_kind { latency, get_room, search };

struct settings {
    uint16_t port = 0;
    int clients = 50;
    int threads = 4;
    request_kind kind = request_kind::latency;
    int rooms = 1;
    int room_size = 1;
    int pipeline = 1;
    int pid = 0;
    double seconds = 2.0;
    double warmup = 0.3;
    uint64_t max_requests = 20'000'000;
    int rate = 0;  // requests per second per client; 0: as fast as answered
};

struct connection {
    int fd = -1;
    uint32_t request_id = 0;  // the last of the batch in flight
    int awaited = 0;          // replies of the batch still to come
    uint64_t sent_ns = 0;
    uint64_t due_ns = 0;           // paced: when the next request goes out; 0: none waiting
    std::vector<uint8_t> request;  // the frame; its request_id is patched per send
    std::vector<uint8_t> rx;
    size_t rx_len = 0;
};

struct alignas(64) worker_counters {
    std::atomic<uint64_t> done{0};
};

std::atomic<bool> measuring{false};
std::atomic<bool> stopping{false};

// Reads frames until the room reply, past the events of earlier joins.
std::vector<uint8_t> read_room_reply(int fd, const char* what) {
    uint16_t type = 0;
    uint32_t id = 0;
    std::vector<uint8_t> payload;
    do {
        if (!bench_read_frame(fd, type, id, payload)) bench_fail("%s: no reply", what);
        if (type == MSG_ERROR) bench_fail("%s refused", what);
    } while (type != MSG_ROOM_REPLY);
    return payload;
}

// A room to read: created by its own connection, which stays open.
uint64_t create_room(int fd, int slots) {
    auto create = std::make_unique<create_room_params>();  // lists empty
    create->world = 1;
    create->slots = static_cast<uint32_t>(slots < 2 ? 2 : slots);
    if (!bench_send_all(fd, bench_message<wire_msg::create_room>(2, *create)))
        bench_fail("create_room not sent");
    std::vector<uint8_t> payload = read_room_reply(fd, "create_room");
    auto room = std::make_unique<room_info>();
    wire_buf r;
    wire_reader_init(r, payload.data(), payload.size());
    wire_get_room(r, *room);
    if (r.err) bench_fail("room reply does not decode");
    return room->room_id;
}

void join_room(int fd, uint64_t room_id) {
    auto join = std::make_unique<server_msg::join_room>();  // no password, no attributes
    join->room_id = room_id;
    if (!bench_send_all(fd, bench_message<wire_msg::join_room>(3, *join))) bench_fail("join_room not sent");
    read_room_reply(fd, "join_room");
}

std::vector<uint8_t> request_frame(request_kind kind, uint64_t room_id) {
    switch (kind) {
        case request_kind::get_room:
            return bench_message<wire_msg::get_room>(0, server_msg::get_room{room_id});
        case request_kind::search: {
            auto query = std::make_unique<server_msg::search_rooms>();  // every room, the first 20
            std::memset(&query->query, 0, sizeof query->query);
            return bench_message<wire_msg::search_rooms>(0, *query);
        }
        case request_kind::latency:
            break;
    }
    return bench_message<wire_msg::latency_update>(0, server_msg::latency_update{100});
}

// The request `pipeline` times in one write, each with its own request_id.
void send_request(connection& c, int pipeline) {
    const size_t n = c.request.size();
    static thread_local std::vector<uint8_t> batch;
    batch.resize(n * static_cast<size_t>(pipeline));
    for (int i = 0; i < pipeline; ++i) {
        ++c.request_id;
        std::memcpy(batch.data() + n * static_cast<size_t>(i), c.request.data(), n);
        std::memcpy(batch.data() + n * static_cast<size_t>(i) + 8, &c.request_id,
                    4);  // little-endian machine
    }
    c.awaited = pipeline;
    c.sent_ns = bench_now_ns();
    if (!bench_send_all(c.fd, batch)) bench_fail("request not sent");
}

// Takes the complete frames out of the connection's buffer; true when the
// last reply of the batch in flight was among them.
bool take_reply(connection& c) {
    size_t at = 0;
    wire_frame f;
    for (int cut; (cut = wire_cut_frame(c.rx.data() + at, c.rx_len - at, f)) != 0; at += f.size) {
        if (cut < 0) bench_fail("bad frame from the server");
        if (f.type == MSG_ERROR) bench_fail("the server refused a request");
        if (f.request_id != 0 && f.request_id + static_cast<uint32_t>(c.awaited) > c.request_id) --c.awaited;
    }
    std::memmove(c.rx.data(), c.rx.data() + at, c.rx_len - at);
    c.rx_len -= at;
    return c.awaited == 0;
}

void worker(std::vector<connection*> mine, const settings& s, worker_counters& out,
            std::vector<uint64_t>& samples) {
    int ep = epoll_create1(0);
    for (size_t i = 0; i < mine.size(); ++i) {
        bench_set_nonblocking(mine[i]->fd);
        epoll_event e{EPOLLIN, {.u64 = i}};
        epoll_ctl(ep, EPOLL_CTL_ADD, mine[i]->fd, &e);
        send_request(*mine[i], s.pipeline);
    }
    uint64_t total = 0;
    uint64_t period = s.rate > 0 ? 1'000'000'000ull / static_cast<uint64_t>(s.rate) : 0;
    epoll_event events[64];
    while (!stopping.load(std::memory_order_relaxed) && total < s.max_requests) {
        uint64_t now = bench_now_ns();
        for (connection* c : mine)
            if (c->due_ns && c->due_ns <= now) {
                c->due_ns = 0;
                send_request(*c, s.pipeline);
            }
        int n = epoll_wait(ep, events, 64, period ? 1 : 10);
        for (int i = 0; i < n; ++i) {
            connection& c = *mine[events[i].data.u64];
            if (c.rx.size() - c.rx_len < 65536) c.rx.resize(c.rx_len + 65536);
            ssize_t got = recv(c.fd, c.rx.data() + c.rx_len, c.rx.size() - c.rx_len, MSG_DONTWAIT);
            if (got == 0) bench_fail("the server closed a connection");
            if (got < 0) continue;
            c.rx_len += static_cast<size_t>(got);
            if (!take_reply(c)) continue;
            // One sample per batch: the time to its last reply.
            uint64_t latency = bench_now_ns() - c.sent_ns;
            total += static_cast<uint64_t>(s.pipeline);
            out.done.fetch_add(static_cast<uint64_t>(s.pipeline), std::memory_order_relaxed);
            if (measuring.load(std::memory_order_relaxed) && samples.size() < REQ_MAX_SAMPLES_PER_WORKER)
                samples.push_back(latency);
            if (period)
                c.due_ns = std::max(c.sent_ns + period, bench_now_ns());
            else
                send_request(c, s.pipeline);
        }
    }
    close(ep);
}

uint64_t sum_done(const std::vector<worker_counters>& c) {
    uint64_t n = 0;
    for (auto& w : c)
        n += w.done.load();
    return n;
}

settings read_settings(int argc, char** argv) {
    bench_options opt(argc, argv,
                      "--port N [--clients N] [--threads N] [--request latency|get_room|search] [--ms N] "
                      "[--warmup-ms N] [--max-requests N] [--rate N] [--rooms R] [--room-size M] "
                      "[--pipeline N] [--pid N]");
    settings s;
    s.port = static_cast<uint16_t>(opt.get_int("port", 0));
    s.clients = static_cast<int>(opt.get_int("clients", 50));
    s.threads = static_cast<int>(opt.get_int("threads", 4));
    std::string kind = opt.get_str("request", "latency");
    if (kind == "get_room")
        s.kind = request_kind::get_room;
    else if (kind == "search")
        s.kind = request_kind::search;
    else if (kind != "latency")
        bench_fail("--request: latency, get_room or search");
    s.rooms = static_cast<int>(opt.get_int("rooms", 1));
    s.room_size = static_cast<int>(opt.get_int("room-size", 1));
    s.pipeline = static_cast<int>(opt.get_int("pipeline", 1));
    s.pid = static_cast<int>(opt.get_int("pid", 0));
    s.seconds = static_cast<double>(opt.get_int("ms", 2000)) / 1000.0;
    s.warmup = static_cast<double>(opt.get_int("warmup-ms", 300)) / 1000.0;
    s.max_requests = static_cast<uint64_t>(opt.get_int("max-requests", 20'000'000));
    s.rate = static_cast<int>(opt.get_int("rate", 0));
    opt.finish();
    if (s.port == 0) bench_fail("--port is needed");
    if (s.clients < 1 || s.clients > 250) bench_fail("--clients: 1..250");
    if (s.threads < 1 || s.threads > 64) bench_fail("--threads: 1..64");
    if (s.seconds <= 0 || s.seconds > 60) bench_fail("--ms: 1..60000");
    if (s.rate < 0 || s.rate > 100000) bench_fail("--rate: 0..100000");
    if (s.rooms < 1 || s.room_size < 1 || s.room_size > ROOM_MAX_MEMBERS ||
        s.rooms * s.room_size > REQ_MAX_CONNECTIONS)
        bench_fail("--rooms, --room-size: rooms of 1..16, 256 players at most");
    if (s.pipeline < 1 || s.pipeline > 64) bench_fail("--pipeline: 1..64");
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    settings s = read_settings(argc, argv);
    int threads = std::min(s.threads, s.clients);
    uint64_t key_base = (bench_now_ns() ^ (static_cast<uint64_t>(getpid()) << 40)) & ~0xfffull;

    // The rooms first; get_room reads the first of them.
    std::vector<int> players;
    uint64_t room_id = 0;
    if (s.kind != request_kind::latency) {
        for (int r = 0; r < s.rooms; ++r) {
            uint64_t id = 0;
            for (int m = 0; m < s.room_size; ++m) {
                char name[32];  // cut to 16 bytes by the server, as any name
                std::snprintf(name, sizeof name, "r%dm%d", r, m);
                int fd =
                    bench_say_hello(s.port, key_base + 0x1000 + players.size(), name, REQ_SETUP_TIMEOUT_MS);
                if (m == 0)
                    id = create_room(fd, s.room_size);
                else
                    join_room(fd, id);
                players.push_back(fd);
            }
            if (r == 0) room_id = id;
        }
    }
    bool clients_play = players.size() + static_cast<size_t>(s.clients) > REQ_MAX_CONNECTIONS;
    if (clients_play && players.size() < static_cast<size_t>(s.clients))
        bench_fail("--clients: more than the players, and no room for both");
    std::vector<connection> conns(s.clients);
    for (int i = 0; i < s.clients; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "c%d", i);
        conns[i].fd = clients_play ? players[static_cast<size_t>(i)]
                                   : bench_say_hello(s.port, key_base + static_cast<uint64_t>(i), name,
                                                     REQ_SETUP_TIMEOUT_MS);
        conns[i].request = request_frame(s.kind, room_id);
    }

    std::vector<worker_counters> counters(threads);
    std::vector<std::vector<uint64_t>> samples(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        std::vector<connection*> mine;
        for (int i = t; i < s.clients; i += threads)
            mine.push_back(&conns[i]);
        workers.emplace_back(worker, mine, std::cref(s), std::ref(counters[t]), std::ref(samples[t]));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(s.warmup));
    uint64_t d0 = sum_done(counters);
    double cpu0 = s.pid > 0 ? bench_cpu_seconds(s.pid) : -1;
    uint64_t t0 = bench_now_ns();
    measuring.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(s.seconds));
    measuring.store(false);
    uint64_t d1 = sum_done(counters);
    double cpu1 = s.pid > 0 ? bench_cpu_seconds(s.pid) : -1;
    uint64_t t1 = bench_now_ns();
    stopping.store(true);
    for (auto& w : workers)
        w.join();

    std::vector<uint64_t> all;
    for (auto& v : samples)
        all.insert(all.end(), v.begin(), v.end());
    latency_figures f = bench_percentiles(all);
    double elapsed = static_cast<double>(t1 - t0) / 1e9;
    static const char* const kind_names[] = {"latency", "get_room", "search"};
    std::printf(
        "requests target=server request=%s clients=%d threads=%d pipeline=%d rooms=%d room_size=%d "
        "seconds=%.2f requests=%llu rps=%.0f p50_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f",
        kind_names[static_cast<int>(s.kind)], s.clients, threads, s.pipeline,
        s.kind == request_kind::latency ? 0 : s.rooms, s.room_size, elapsed,
        static_cast<unsigned long long>(d1 - d0), static_cast<double>(d1 - d0) / elapsed, f.p50_us, f.p99_us,
        f.p999_us, f.max_us);
    // The server's CPU time for each request answered in the window.
    if (cpu0 >= 0 && cpu1 >= 0 && d1 > d0)
        std::printf(" cpu_us=%.2f", (cpu1 - cpu0) * 1e6 / static_cast<double>(d1 - d0));
    std::printf("\n");
    for (auto& c : conns)
        if (!clients_play) close(c.fd);
    for (int fd : players)
        close(fd);
    return 0;
}
