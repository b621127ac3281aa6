// Relay load generator. Players say hello over TCP (or, against the reference
// forwarder, take their addresses and tokens from the shared seed), register
// their UDP endpoints, and then pairs of players exchange datagrams through the
// relay: in flood mode as fast as a window of datagrams in flight allows, for
// datagrams per second and loss; in ping-pong mode one datagram in flight per
// pair, for round-trip percentiles; in game mode rooms of 16 players each send
// a datagram to each of their 15 room-mates at a fixed rate, paced, for
// offered and delivered datagrams per second, loss and the relay's CPU.
// Optionally holds extra idle said-hello connections open for the whole run.
// Prints one line of key=value figures.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "load_util.h"

namespace {

constexpr int LOAD_REGISTER_TRIES = 5;
constexpr int LOAD_REGISTER_WAIT_MS = 500;
constexpr int LOAD_BURST = 16;
constexpr int LOAD_STALL_MS = 20;  // flood: a window without progress this long is written off
constexpr uint64_t LOAD_PING_TIMEOUT_NS = 200'000'000;  // ping-pong: a ping without answer is lost
constexpr uint64_t LOAD_GRACE_NS = 200'000'000;         // late datagrams still counted after the run
constexpr size_t LOAD_MAX_SAMPLES_PER_WORKER = 4'000'000;
constexpr int LOAD_MAX_PLAYERS = 256;
constexpr int LOAD_IN_FLIGHT = 192;
constexpr int GAME_ROOM_SIZE = 16;
constexpr int GAME_MATES = GAME_ROOM_SIZE - 1;
constexpr int GAME_RECEIVE_BATCH = 64;
constexpr size_t GAME_RECEIVE_BUFFER = 2048;

struct player {
    uint16_t address = 0;
    uint64_t token = 0;
    int udp = -1;
};

enum class load_mode { flood, pingpong, game };

struct settings {
    bool forwarder = false;
    load_mode mode = load_mode::flood;
    bool pingpong = false;
    uint16_t port = 0;
    int players = 2;
    int idle = 0;
    bool idle_last = false;  // idle connections after the players instead of before them
    size_t size = 64;
    double seconds = 2.0;
    double warmup = 0.3;
    int threads = 0;
    int window = 0;  // 0: chosen from the number of players
    // Flood: how long a direction may see nothing arrive before its window
    // is written off. Longer than the relay's queue can take to drain, or a
    // hiccup makes the generator send past its window for good.
    uint64_t stall_ns = LOAD_STALL_MS * 1'000'000ull;
    uint64_t seed = 1;
    uint64_t max_datagrams = 50'000'000;
    int rooms = 1;   // game mode
    int hz = 30;     // game mode: datagrams per second to each room-mate
    int pid = 0;     // the relay's process, for its CPU time; 0: not measured
    int spread = 0;  // with pid: how evenly the N busiest threads of it worked
    // Game mode: the receivers poll without sleeping. On loopback the relay's
    // send runs the receiver's whole receive path, waking a sleeping receiver
    // included; polling receivers take that wake-up off the relay's bill, as
    // receivers on other machines would.
    bool spin = false;
};

// Counters one worker writes and the main thread reads, each on its own line.
struct alignas(64) worker_counters {
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> lost{0};
    std::atomic<uint64_t> late{0};  // game mode: sends the generator made later than a period
};

std::atomic<bool> measuring{false};
std::atomic<bool> stopping{false};

// ---------------------------------------------------------------- set-up

std::vector<std::unique_ptr<match_client>> say_hello(uint16_t port, int count, uint64_t key_base,
                                                     const char* prefix, std::vector<player>* players) {
    std::vector<std::unique_ptr<match_client>> clients;
    for (int i = 0; i < count; ++i) {
        auto c = std::make_unique<match_client>();
        client_result r = c->connect(BENCH_HOST, port, 3000);
        if (!r) bench_fail("connect %d: %s", i, client_describe(r).c_str());
        hello_params p;
        p.player_key = key_base + static_cast<uint64_t>(i);
        char name[16];
        std::snprintf(name, sizeof name, "%s%d", prefix, i);
        p.name = name;
        hello_reply reply;
        r = c->hello(p, reply);
        if (!r) bench_fail("hello %d: %s", i, client_describe(r).c_str());
        if (players) players->push_back(player{reply.virtual_address, reply.relay_token, -1});
        clients.push_back(std::move(c));
    }
    return clients;
}

void register_player(player& p, uint16_t port) {
    p.udp = bench_udp_socket(port, false);
    bench_set_receive_timeout(p.udp, LOAD_REGISTER_WAIT_MS);
    std::vector<uint8_t> reg = relay_registration(p.address, p.token);
    std::vector<uint8_t> echo(reg.size() + 16);
    for (int attempt = 0; attempt < LOAD_REGISTER_TRIES; ++attempt) {
        if (send(p.udp, reg.data(), reg.size(), 0) < 0) continue;
        ssize_t n = recv(p.udp, echo.data(), echo.size(), 0);
        if (n == static_cast<ssize_t>(reg.size()) && std::memcmp(echo.data(), reg.data(), reg.size()) == 0) {
            bench_set_nonblocking(p.udp);
            return;
        }
    }
    bench_fail("registration of address %u was not echoed", static_cast<unsigned>(p.address));
}

// ---------------------------------------------------------------- flood

struct flood_direction {
    int from_socket;
    int to_socket;
    std::vector<uint8_t> datagram;
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t written_off = 0;
    uint64_t last_progress_ns = 0;
};

// Drains a socket; every datagram there came through the relay for it.
uint64_t drain(int fd, uint8_t* buf, size_t cap) {
    uint64_t n = 0;
    while (recv(fd, buf, cap, MSG_DONTWAIT) >= 0)
        ++n;
    return n;
}

void flood_worker(std::vector<flood_direction> dirs, const settings& s, worker_counters& out) {
    std::vector<uint8_t> buf(65536);
    uint64_t max_sent = s.max_datagrams;
    uint64_t total_sent = 0;
    while (!stopping.load(std::memory_order_relaxed) && total_sent < max_sent) {
        uint64_t now = bench_now_ns();
        for (auto& d : dirs) {
            uint64_t in_flight = d.sent - d.received - d.written_off;
            if (in_flight > 0 && now - d.last_progress_ns > s.stall_ns) {
                d.written_off += in_flight;
                in_flight = 0;
            }
            int room = s.window - static_cast<int>(in_flight);
            for (int k = 0; k < std::min(room, LOAD_BURST); ++k) {
                if (send(d.from_socket, d.datagram.data(), d.datagram.size(), MSG_DONTWAIT) < 0) break;
                ++d.sent;
                ++total_sent;
                out.sent.fetch_add(1, std::memory_order_relaxed);
            }
            if (d.last_progress_ns == 0) d.last_progress_ns = now;
        }
        for (auto& d : dirs) {
            uint64_t got = drain(d.to_socket, buf.data(), buf.size());
            if (got == 0) continue;
            d.received += got;
            d.last_progress_ns = bench_now_ns();
            out.received.fetch_add(got, std::memory_order_relaxed);
        }
    }
    uint64_t until = bench_now_ns() + LOAD_GRACE_NS;
    while (bench_now_ns() < until) {
        for (auto& d : dirs)
            out.received.fetch_add(drain(d.to_socket, buf.data(), buf.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// ---------------------------------------------------------------- ping-pong

struct ping_pair {
    player* a;
    player* b;
    uint64_t seq = 0;
    uint64_t sent_ns = 0;
};

void send_ping(ping_pair& p, size_t size) {
    std::vector<uint8_t> d = relay_datagram(p.a->address, p.b->address, std::max<size_t>(size, 32));
    ++p.seq;
    p.sent_ns = bench_now_ns();
    std::memcpy(d.data() + 16, &p.seq, 8);
    std::memcpy(d.data() + 24, &p.sent_ns, 8);
    send(p.a->udp, d.data(), d.size(), MSG_DONTWAIT);
}

// b answers every ping at once, through the relay, with the same body.
void answer_pings(ping_pair& p, uint8_t* buf, size_t cap) {
    for (;;) {
        ssize_t n = recv(p.b->udp, buf, cap, MSG_DONTWAIT);
        if (n < 32) return;
        relay_header h{RELAY_MAGIC, p.b->address, p.a->address, 0, 0, 0, RELAY_DATA, RELAY_VERSION};
        wire_relay_pack(buf, h);
        send(p.b->udp, buf, static_cast<size_t>(n), MSG_DONTWAIT);
    }
}

void take_pongs(ping_pair& p, uint8_t* buf, size_t cap, const settings& s, std::vector<uint64_t>& samples,
                worker_counters& out) {
    for (;;) {
        ssize_t n = recv(p.a->udp, buf, cap, MSG_DONTWAIT);
        if (n < 32) return;
        uint64_t seq = 0;
        std::memcpy(&seq, buf + 16, 8);
        if (seq != p.seq) continue;  // a late answer to a ping already written off
        uint64_t rtt = bench_now_ns() - p.sent_ns;
        out.received.fetch_add(1, std::memory_order_relaxed);
        if (measuring.load(std::memory_order_relaxed) && samples.size() < LOAD_MAX_SAMPLES_PER_WORKER)
            samples.push_back(rtt);
        send_ping(p, s.size);
        out.sent.fetch_add(1, std::memory_order_relaxed);
    }
}

void pingpong_worker(std::vector<ping_pair> pairs, const settings& s, worker_counters& out,
                     std::vector<uint64_t>& samples) {
    int ep = epoll_create1(0);
    for (size_t i = 0; i < pairs.size(); ++i) {
        epoll_event ea{EPOLLIN, {.u64 = i * 2}};
        epoll_event eb{EPOLLIN, {.u64 = i * 2 + 1}};
        epoll_ctl(ep, EPOLL_CTL_ADD, pairs[i].a->udp, &ea);
        epoll_ctl(ep, EPOLL_CTL_ADD, pairs[i].b->udp, &eb);
    }
    std::vector<uint8_t> buf(65536);
    for (auto& p : pairs) {
        send_ping(p, s.size);
        out.sent.fetch_add(1, std::memory_order_relaxed);
    }
    epoll_event events[64];
    while (!stopping.load(std::memory_order_relaxed)) {
        int n = epoll_wait(ep, events, 64, 10);
        for (int i = 0; i < n; ++i) {
            ping_pair& p = pairs[events[i].data.u64 / 2];
            if (events[i].data.u64 % 2)
                answer_pings(p, buf.data(), buf.size());
            else
                take_pongs(p, buf.data(), buf.size(), s, samples, out);
        }
        uint64_t now = bench_now_ns();
        for (auto& p : pairs) {
            if (now - p.sent_ns < LOAD_PING_TIMEOUT_NS) continue;
            out.lost.fetch_add(1, std::memory_order_relaxed);
            send_ping(p, s.size);
            out.sent.fetch_add(1, std::memory_order_relaxed);
        }
    }
    close(ep);
}

// ---------------------------------------------------------------- game

// One player of game mode: its socket and its 15 datagrams of a tick, one to
// each room-mate, sent with one call.
struct game_player {
    int udp = -1;
    uint64_t next_ns = 0;
    std::vector<std::vector<uint8_t>> datagrams;
    std::array<mmsghdr, GAME_MATES> msgs{};
    std::array<iovec, GAME_MATES> iov{};
};

void prepare_game_player(game_player& g, const std::vector<player>& players, int i, size_t size) {
    g.udp = players[i].udp;
    int room_first = i / GAME_ROOM_SIZE * GAME_ROOM_SIZE;
    for (int k = room_first; k < room_first + GAME_ROOM_SIZE; ++k)
        if (k != i) g.datagrams.push_back(relay_datagram(players[i].address, players[k].address, size));
    for (int m = 0; m < GAME_MATES; ++m) {
        g.iov[m] = {g.datagrams[m].data(), g.datagrams[m].size()};
        g.msgs[m].msg_hdr.msg_iov = &g.iov[m];
        g.msgs[m].msg_hdr.msg_iovlen = 1;
    }
}

uint64_t receive_game(int fd, std::vector<uint8_t>& buf, std::array<mmsghdr, GAME_RECEIVE_BATCH>& msgs,
                      std::array<iovec, GAME_RECEIVE_BATCH>& iov) {
    uint64_t got = 0;
    for (;;) {
        for (int i = 0; i < GAME_RECEIVE_BATCH; ++i) {
            iov[i] = {buf.data() + i * GAME_RECEIVE_BUFFER, GAME_RECEIVE_BUFFER};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(fd, msgs.data(), GAME_RECEIVE_BATCH, MSG_DONTWAIT, nullptr);
        if (n <= 0) return got;
        got += static_cast<uint64_t>(n);
        if (n < GAME_RECEIVE_BATCH) return got;
    }
}

// Sends each player's tick when it is due and takes what arrives between
// ticks. Players' ticks are spread evenly over the period, as independent
// game clients' would be; a tick the generator could not make on time is
// counted late and not made up, so the offered rate never bursts.
void game_worker(std::vector<game_player*> mine, const settings& s, worker_counters& out) {
    int ep = epoll_create1(0);
    for (size_t i = 0; i < mine.size(); ++i) {
        epoll_event e{EPOLLIN, {.u64 = i}};
        epoll_ctl(ep, EPOLL_CTL_ADD, mine[i]->udp, &e);
    }
    uint64_t period = 1'000'000'000ull / static_cast<uint64_t>(s.hz);
    std::vector<uint8_t> buf(GAME_RECEIVE_BATCH * GAME_RECEIVE_BUFFER);
    std::array<mmsghdr, GAME_RECEIVE_BATCH> msgs{};
    std::array<iovec, GAME_RECEIVE_BATCH> iov{};
    epoll_event events[64];
    uint64_t total_sent = 0;
    bool sending = true;
    uint64_t grace_until = 0;
    for (;;) {
        uint64_t now = bench_now_ns();
        if (sending && (stopping.load(std::memory_order_relaxed) || total_sent >= s.max_datagrams)) {
            sending = false;
            grace_until = now + LOAD_GRACE_NS;
        }
        if (!sending && now >= grace_until) break;
        uint64_t next_due = now + period;
        for (game_player* g : mine) {
            if (!sending) break;
            if (g->next_ns <= now) {
                int sent = sendmmsg(g->udp, g->msgs.data(), GAME_MATES, MSG_DONTWAIT);
                if (sent > 0) {
                    total_sent += static_cast<uint64_t>(sent);
                    out.sent.fetch_add(static_cast<uint64_t>(sent), std::memory_order_relaxed);
                }
                g->next_ns += period;
                if (g->next_ns <= now) {
                    out.late.fetch_add(1, std::memory_order_relaxed);
                    g->next_ns = now + period;
                }
            }
            next_due = std::min(next_due, g->next_ns);
        }
        uint64_t wait_ns = s.spin ? 0 : sending ? (next_due > now ? next_due - now : 0) : 1'000'000;
        timespec ts{static_cast<time_t>(wait_ns / 1'000'000'000ull),
                    static_cast<long>(wait_ns % 1'000'000'000ull)};
        int n = epoll_pwait2(ep, events, 64, &ts, nullptr);
        for (int i = 0; i < n; ++i)
            out.received.fetch_add(receive_game(mine[events[i].data.u64]->udp, buf, msgs, iov),
                                   std::memory_order_relaxed);
    }
    close(ep);
}

// ---------------------------------------------------------------- the run

uint64_t sum_received(const std::vector<worker_counters>& c) {
    uint64_t n = 0;
    for (auto& w : c)
        n += w.received.load();
    return n;
}

settings read_settings(int argc, char** argv) {
    bench_options opt(
        argc, argv,
        "--port N [--target server|forwarder] [--mode flood|pingpong|game] [--players N] [--idle N] "
        "[--idle-last] [--size BYTES] [--ms N] [--warmup-ms N] [--threads N] [--window N] [--stall-ms N] "
        "[--seed N] "
        "[--max-datagrams N] [--rooms R] [--hz H] [--spin] [--pid N] [--spread THREADS]");
    settings s;
    s.port = static_cast<uint16_t>(opt.get_int("port", 0));
    s.forwarder = opt.get_str("target", "server") == "forwarder";
    std::string mode = opt.get_str("mode", "flood");
    if (mode == "flood") {
        s.mode = load_mode::flood;
    } else if (mode == "pingpong") {
        s.mode = load_mode::pingpong;
    } else if (mode == "game") {
        s.mode = load_mode::game;
    } else {
        bench_fail("--mode: flood, pingpong or game");
    }
    s.pingpong = s.mode == load_mode::pingpong;
    s.players = static_cast<int>(opt.get_int("players", 2));
    s.idle = static_cast<int>(opt.get_int("idle", 0));
    s.idle_last = opt.has_flag("idle-last");
    s.size = static_cast<size_t>(opt.get_int("size", s.mode == load_mode::game ? 100 : 64));
    s.seconds = static_cast<double>(opt.get_int("ms", 2000)) / 1000.0;
    s.warmup = static_cast<double>(opt.get_int("warmup-ms", 300)) / 1000.0;
    s.threads = static_cast<int>(opt.get_int("threads", 0));
    s.window = static_cast<int>(opt.get_int("window", 0));
    s.stall_ns = static_cast<uint64_t>(opt.get_int("stall-ms", LOAD_STALL_MS)) * 1'000'000ull;
    s.seed = static_cast<uint64_t>(opt.get_int("seed", 1));
    s.max_datagrams = static_cast<uint64_t>(opt.get_int("max-datagrams", 50'000'000));
    s.rooms = static_cast<int>(opt.get_int("rooms", 1));
    s.hz = static_cast<int>(opt.get_int("hz", 30));
    s.pid = static_cast<int>(opt.get_int("pid", 0));
    s.spread = static_cast<int>(opt.get_int("spread", 0));
    s.spin = opt.has_flag("spin");
    opt.finish();
    if (s.port == 0) bench_fail("--port is needed");
    if (s.mode == load_mode::game) {
        if (s.rooms < 1 || s.rooms * GAME_ROOM_SIZE > LOAD_MAX_PLAYERS) bench_fail("--rooms: 1..16");
        if (s.hz < 1 || s.hz > 1000) bench_fail("--hz: 1..1000");
        if (s.size > GAME_RECEIVE_BUFFER) bench_fail("--size: at most %zu in game mode", GAME_RECEIVE_BUFFER);
        s.players = s.rooms * GAME_ROOM_SIZE;
    }
    if (s.players < 2 || s.players % 2 || s.players > LOAD_MAX_PLAYERS)
        bench_fail("--players: an even 2..256");
    if (s.idle < 0 || s.players + s.idle > LOAD_MAX_PLAYERS) bench_fail("--idle: players + idle at most 256");
    if (s.seconds <= 0 || s.seconds > 60) bench_fail("--ms: 1..60000");
    if (s.size < RELAY_HEADER_SIZE || s.size > 65536) bench_fail("--size: 16..65536");
    // About 200 datagrams in flight in all: enough to keep a relay busy, few
    // enough for the default socket buffers, so loss means the relay lost them.
    if (s.window <= 0) s.window = std::max(1, LOAD_IN_FLIGHT / s.players);
    return s;
}

// What the relay's process and its socket did over the measured window.
struct relay_usage {
    double cpu_seconds = -1;
    uint64_t udp_drops = 0;
    std::vector<std::pair<int, double>> threads;  // CPU seconds by thread id
};

relay_usage read_usage(const settings& s) {
    relay_usage u;
    if (s.pid > 0) u.cpu_seconds = bench_cpu_seconds(s.pid);
    if (s.pid > 0 && s.spread > 0) u.threads = bench_thread_cpu_seconds(s.pid);
    u.udp_drops = bench_udp_drops(s.port);
    return u;
}

// The CPU of the `spread` busiest threads over the window, busiest first,
// and the busiest's over the quietest's.
void print_spread(const settings& s, const relay_usage& u0, const relay_usage& u1, double elapsed) {
    if (s.spread <= 0 || u1.threads.empty()) return;
    std::vector<double> pct;
    for (const auto& [tid, cpu] : u1.threads) {
        double before = 0;
        for (const auto& [tid0, cpu0] : u0.threads)
            if (tid0 == tid) before = cpu0;
        pct.push_back(100.0 * (cpu - before) / elapsed);
    }
    std::sort(pct.begin(), pct.end(), std::greater<>());
    pct.resize(std::min(pct.size(), static_cast<size_t>(s.spread)));
    std::printf(" thread_cpu_pct=");
    for (size_t i = 0; i < pct.size(); ++i)
        std::printf("%s%.0f", i ? "," : "", pct[i]);
    std::printf(" thread_spread=%.2f", pct.back() > 0 ? pct.front() / pct.back() : 0.0);
}

std::vector<player> make_players(const settings& s, std::vector<std::unique_ptr<match_client>>& connections) {
    std::vector<player> players;
    uint64_t key_base = (bench_now_ns() ^ (static_cast<uint64_t>(getpid()) << 40)) & ~0xfffull;
    if (s.forwarder) {
        for (int i = 0; i < s.players; ++i)
            players.push_back(player{forwarder_address(i), forwarder_token(s.seed, i), -1});
    } else {
        // By default the idle connections come first: they hold the lowest
        // slots, so every lookup of an active player walks past them.
        if (!s.idle_last) connections = say_hello(s.port, s.idle, key_base + 0x800, "idle", nullptr);
        for (auto& c : say_hello(s.port, s.players, key_base, "p", &players))
            connections.push_back(std::move(c));
        if (s.idle_last)
            for (auto& c : say_hello(s.port, s.idle, key_base + 0x800, "idle", nullptr))
                connections.push_back(std::move(c));
    }
    // Everybody is registered before anybody sends, so that no datagram
    // meets a room-mate whose endpoint is not known yet.
    for (auto& p : players)
        register_player(p, s.port);
    return players;
}

const char* mode_name(load_mode m) {
    switch (m) {
        case load_mode::flood:
            return "flood";
        case load_mode::pingpong:
            return "pingpong";
        case load_mode::game:
            return "game";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    settings s = read_settings(argc, argv);
    int pairs = s.players / 2;
    int threads = s.threads > 0 ? s.threads : std::min(pairs, s.pingpong ? 8 : 4);
    threads = std::min(threads, pairs);

    std::vector<std::unique_ptr<match_client>> connections;
    std::vector<player> players = make_players(s, connections);

    std::vector<worker_counters> counters(threads);
    std::vector<std::vector<uint64_t>> samples(threads);
    std::vector<game_player> game(s.mode == load_mode::game ? players.size() : 0);
    std::vector<std::thread> workers;
    uint64_t start_ns = bench_now_ns();
    for (size_t i = 0; i < game.size(); ++i) {
        prepare_game_player(game[i], players, static_cast<int>(i), s.size);
        game[i].next_ns = start_ns + 1'000'000'000ull / static_cast<uint64_t>(s.hz) * i / game.size();
    }
    for (int t = 0; t < threads; ++t) {
        if (s.mode == load_mode::game) {
            std::vector<game_player*> mine;
            for (size_t i = static_cast<size_t>(t); i < game.size(); i += static_cast<size_t>(threads))
                mine.push_back(&game[i]);
            workers.emplace_back(game_worker, mine, std::cref(s), std::ref(counters[t]));
            continue;
        }
        if (s.pingpong) {
            std::vector<ping_pair> mine;
            for (int i = t; i < pairs; i += threads)
                mine.push_back(ping_pair{&players[2 * i], &players[2 * i + 1]});
            workers.emplace_back(pingpong_worker, mine, std::cref(s), std::ref(counters[t]),
                                 std::ref(samples[t]));
            continue;
        }
        std::vector<flood_direction> mine;
        for (int i = t; i < pairs; i += threads) {
            player& a = players[2 * i];
            player& b = players[2 * i + 1];
            mine.push_back(flood_direction{a.udp, b.udp, relay_datagram(a.address, b.address, s.size)});
            mine.push_back(flood_direction{b.udp, a.udp, relay_datagram(b.address, a.address, s.size)});
        }
        workers.emplace_back(flood_worker, mine, std::cref(s), std::ref(counters[t]));
    }

    relay_usage before_all = read_usage(s);
    std::this_thread::sleep_for(std::chrono::duration<double>(s.warmup));
    uint64_t r0 = sum_received(counters);
    uint64_t s0 = 0;
    for (auto& c : counters)
        s0 += c.sent.load();
    relay_usage u0 = read_usage(s);
    uint64_t t0 = bench_now_ns();
    measuring.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(s.seconds));
    measuring.store(false);
    uint64_t r1 = sum_received(counters);
    uint64_t s1 = 0;
    for (auto& c : counters)
        s1 += c.sent.load();
    relay_usage u1 = read_usage(s);
    uint64_t t1 = bench_now_ns();
    stopping.store(true);
    for (auto& w : workers)
        w.join();
    relay_usage after_all = read_usage(s);

    uint64_t sent = 0, received = 0, lost = 0, late = 0;
    for (auto& c : counters) {
        sent += c.sent.load();
        received += c.received.load();
        lost += c.lost.load();
        late += c.late.load();
    }
    double elapsed = static_cast<double>(t1 - t0) / 1e9;
    std::printf("relay target=%s mode=%s players=%d idle=%d%s size=%zu threads=%d",
                s.forwarder ? "forwarder" : "server", mode_name(s.mode), s.players, s.idle,
                s.idle_last ? " idle_order=last" : "", s.size, threads);
    if (s.mode == load_mode::game)
        std::printf(" rooms=%d hz=%d receivers=%s", s.rooms, s.hz, s.spin ? "polling" : "sleeping");
    else
        std::printf(" window=%d", s.window);
    std::printf(" seconds=%.2f", elapsed);
    if (s.pingpong) {
        std::vector<uint64_t> all;
        for (auto& v : samples)
            all.insert(all.end(), v.begin(), v.end());
        latency_figures f = bench_percentiles(all);
        std::printf(" samples=%llu rtt_per_s=%.0f p50_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f lost=%llu",
                    static_cast<unsigned long long>(f.samples), static_cast<double>(f.samples) / elapsed,
                    f.p50_us, f.p99_us, f.p999_us, f.max_us, static_cast<unsigned long long>(lost));
    } else {
        // Flood: sent and received over the whole run, late arrivals included.
        double loss =
            sent ? 100.0 * static_cast<double>(sent - std::min(sent, received)) / static_cast<double>(sent)
                 : 0;
        std::printf(" sent=%llu received=%llu", static_cast<unsigned long long>(sent),
                    static_cast<unsigned long long>(received));
        if (s.mode == load_mode::game)
            std::printf(" offered_dps=%.0f late_ticks=%llu", static_cast<double>(s1 - s0) / elapsed,
                        static_cast<unsigned long long>(late));
        std::printf(" dps=%.0f loss_pct=%.3f", static_cast<double>(r1 - r0) / elapsed, loss);
    }
    // Drops at the relay's own socket over the whole run: datagrams it was too
    // slow to take.
    std::printf(" relay_socket_drops=%llu",
                static_cast<unsigned long long>(after_all.udp_drops - before_all.udp_drops));
    if (u0.cpu_seconds >= 0 && u1.cpu_seconds >= 0)
        std::printf(" relay_cpu_pct=%.1f", 100.0 * (u1.cpu_seconds - u0.cpu_seconds) / elapsed);
    print_spread(s, u0, u1, elapsed);
    std::printf("\n");
    for (auto& p : players)
        close(p.udp);
    return 0;
}
