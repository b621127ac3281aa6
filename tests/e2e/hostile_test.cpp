// The real server against hostile players: spoofed and foreign datagrams, a
// registration storm, one source taking the slots, a console flood by
// reconnecting, a drain that would never end, and trickled heads at the
// metrics listener. Every case checks the limit through what players and
// the host can see: replies, events, console lines and /status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "e2e/server_process.h"

namespace {

constexpr int WAIT_MS = 5000;
// The documented console budget of one source address.
constexpr double ADDRESS_BURST_LINES = 60;
constexpr double ADDRESS_LINES_PER_SECOND = 20;
using clock_type = std::chrono::steady_clock;

sockaddr_in address_of(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A socket of `type` bound to `local_ip` (any port).
int bound_socket(int type, const char* local_ip) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in local = address_of(local_ip, 0);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A TCP connection to the server from `local_ip` (127.0.0.x stands in for
// other hosts: only 127.0.0.1 is the host itself).
int connect_from(const char* local_ip, uint16_t port) {
    int fd = bound_socket(SOCK_STREAM, local_ip);
    sockaddr_in to = address_of("127.0.0.1", port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::vector<uint8_t> hello_frame(uint64_t key, const std::string& name) {
    payload_writer w;
    wire_put_u32(w.buf(), 1);
    wire_put_u64(w.buf(), key);
    wire_put_string(w.buf(), name.c_str());
    wire_put_u32(w.buf(), 0);
    wire_put_u16(w.buf(), 0);
    wire_put_u16(w.buf(), 0);
    return client_build_frame(MSG_HELLO, 1, w.bytes());
}

std::vector<uint8_t> search_frame(uint32_t request_id) {
    payload_writer w;
    room_search query{};
    wire_put_search(w.buf(), query);
    return client_build_frame(MSG_SEARCH_ROOMS, request_id, w.bytes());
}

// Reads until `frames` whole frames arrived, the peer closed, or the time-out;
// how many arrived, -1 when closed first.
int read_frames(int fd, int frames, int timeout_ms) {
    std::vector<uint8_t> got;
    int seen = 0;
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t buf[65536];
    while (seen < frames && clock_type::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return -1;
        got.insert(got.end(), buf, buf + n);
        wire_frame f;
        size_t at = 0;
        int cut = 0;
        while ((cut = wire_cut_frame(got.data() + at, got.size() - at, f)) > 0) {
            at += f.size;
            ++seen;
        }
        got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return seen;
}

// The type and payload of the next whole frame within the time-out; type 0
// when none came or the peer closed first.
uint16_t read_one_frame(int fd, int timeout_ms, std::vector<uint8_t>& payload) {
    std::vector<uint8_t> got;
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t buf[4096];
    while (clock_type::now() < deadline) {
        wire_frame f;
        if (wire_cut_frame(got.data(), got.size(), f) > 0) {
            payload.assign(f.payload, f.payload + f.payload_len);
            return f.type;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return 0;
        got.insert(got.end(), buf, buf + n);
    }
    return 0;
}

// The text of an error frame's payload (u32 code, u16 length, bytes).
std::string error_text(const std::vector<uint8_t>& payload) {
    if (payload.size() < 6) return {};
    size_t n = payload[4] | static_cast<size_t>(payload[5]) << 8;
    return std::string(payload.begin() + 6, payload.begin() + 6 + std::min(n, payload.size() - 6));
}

// A connection from `ip` that has said hello as `key`; -1 when it was not answered.
int hello_from(const char* ip, uint16_t port, uint64_t key, const std::string& name) {
    int fd = connect_from(ip, port);
    if (fd < 0) return -1;
    auto hello = hello_frame(key, name);
    std::vector<uint8_t> payload;
    if (send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) < 0 || read_one_frame(fd, WAIT_MS, payload) != 2) {
        close(fd);
        return -1;
    }
    return fd;
}

size_t count_lines(const std::vector<std::string>& lines, size_t from, const std::string& text) {
    size_t n = 0;
    for (size_t i = from; i < lines.size(); ++i)
        n += lines[i].find(text) != std::string::npos;
    return n;
}

bool closed_by_peer(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    uint8_t b;
    return recv(fd, &b, 1, 0) <= 0;
}

// Closes with a reset, so that a flood of short connections leaves no
// TIME_WAIT behind: tens of thousands of them would take the machine's
// ephemeral ports from the tests running beside it.
void close_at_once(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

// Eight workers that connect from the address `source` gives for each
// round, say hello, search 40 times, read the answers and close, for
// `seconds` or `rounds` rounds each; how many connections they made. Flood
// players are named "fl" + their worker.
template <class Source>
int flood_searches(uint16_t port, int seconds, int rounds, Source source) {
    auto began = clock_type::now();
    std::atomic<int> connections{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&, w] {
            std::vector<uint8_t> burst;
            for (uint32_t i = 0; i < 40; ++i) {
                auto f = search_frame(10 + i);
                burst.insert(burst.end(), f.begin(), f.end());
            }
            for (int round = 0; round < rounds && clock_type::now() - began < std::chrono::seconds(seconds);
                 ++round) {
                int fd = connect_from(source(w, round).c_str(), port);
                if (fd < 0) continue;
                auto hello = hello_frame(static_cast<uint64_t>(w) << 32 | static_cast<uint64_t>(round + 1),
                                         "fl" + std::to_string(w));
                send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
                send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
                read_frames(fd, 41, WAIT_MS);
                close_at_once(fd);
                ++connections;
            }
        });
    }
    for (auto& t : workers)
        t.join();
    return connections.load();
}

// The number after "key": in the /status JSON, or -1.
long long status_field(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    return std::atoll(json.c_str() + at + key.size() + 3);
}

class Hostile : public ::testing::Test {
  protected:
    void start(std::vector<std::string> args = {}) {
        metrics_hold = held_port::pick();
        ASSERT_TRUE(metrics_hold);
        metrics_port = metrics_hold.number();
        metrics_hold.hand_over();
        args.push_back("--metrics");
        args.push_back("127.0.0.1:" + std::to_string(metrics_port));
        ASSERT_TRUE(server.start(args)) << server.error();
    }
    // /status a moment later: snapshots are reused for a short while.
    std::string status() {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return http_get(metrics_port, "/status");
    }
    std::unique_ptr<match_client> player(const std::string& name, uint64_t key, hello_reply& reply) {
        auto c = std::make_unique<match_client>();
        EXPECT_TRUE(c->connect("127.0.0.1", server.port(), WAIT_MS));
        hello_params hp;
        hp.name = name;
        hp.player_key = key;
        EXPECT_TRUE(c->hello(hp, reply)) << name;
        return c;
    }

    server_process server;
    held_port metrics_hold;
    uint16_t metrics_port = 0;
};

// One registration whose source is the server's own address and port used
// to be echoed to the server itself, which took it again, forever.
TEST_F(Hostile, ADatagramFromTheServersOwnAddressAndPortIsDroppedNotLooped) {
    int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    if (raw < 0) GTEST_SKIP() << "a spoofed source port needs a raw socket (root): " << strerror(errno);
    start();
    hello_reply hr;
    auto victim = player("victim", 1, hr);
    auto reg = relay_client::build_registration(hr.virtual_address, hr.relay_token, 4000, 0);
    std::vector<uint8_t> packet(sizeof(udphdr) + reg.size());
    udphdr h{};
    h.source = htons(server.port());
    h.dest = htons(server.port());
    h.len = htons(static_cast<uint16_t>(packet.size()));
    memcpy(packet.data(), &h, sizeof h);
    memcpy(packet.data() + sizeof h, reg.data(), reg.size());
    sockaddr_in to = address_of("127.0.0.1", server.port());
    ASSERT_EQ(sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(packet.size()));
    close(raw);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::string s = status();
    EXPECT_EQ(status_field(s, "own_address"), 1) << s;
    EXPECT_EQ(status_field(s, "datagrams_relayed"), 0) << s;
    EXPECT_LE(status_field(s, "bad_token") + status_field(s, "registration_rate"), 0)
        << "no echo went round: " << s;
}

// The registration echo goes only to the IP of the player's own connection,
// so a spoofed source cannot point an endpoint (or the echo) at anyone else.
TEST_F(Hostile, ARegistrationFromAnotherAddressIsNeitherTakenNorEchoed) {
    start();
    hello_reply hr;
    auto p = player("p", 1, hr);
    int udp = bound_socket(SOCK_DGRAM, "127.0.0.2");
    ASSERT_GE(udp, 0);
    auto reg = relay_client::build_registration(hr.virtual_address, hr.relay_token, 4000, 0);
    sockaddr_in to = address_of("127.0.0.1", server.port());
    sendto(udp, reg.data(), reg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd pf{udp, POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 500), 0) << "the echo was reflected to a foreign address";
    close(udp);
    EXPECT_EQ(status_field(status(), "foreign_registration"), 1);

    relay_client own;
    ASSERT_TRUE(own.open("127.0.0.1", server.port()));
    EXPECT_TRUE(own.register_endpoint(hr.virtual_address, hr.relay_token, 4000, 0, WAIT_MS))
        << "from the connection's own address it registers";
}

// A member that floods registrations alternating its game port: its
// room-mates hear of its port about once a second, stay connected, and the
// console gets a line a second, not one per datagram.
TEST_F(Hostile, ARegistrationStormNeitherFloodsTheRoomNorTheConsole) {
    start();
    hello_reply owner_reply;
    auto owner = player("stormer", 1, owner_reply);
    create_room_params params{.world = 1, .slots = 16};
    std::unique_ptr<room_info> room;
    ASSERT_TRUE(owner->create_room(params, room));
    std::vector<std::unique_ptr<match_client>> mates;
    for (int i = 0; i < 15; ++i) {
        hello_reply hr;
        mates.push_back(player("mate" + std::to_string(i), 100 + static_cast<uint64_t>(i), hr));
        std::unique_ptr<room_info> joined;
        ASSERT_TRUE(mates.back()->join_room(room->room_id, std::nullopt, nullptr, joined));
    }
    for (auto& m : mates)
        m->clear_events();

    relay_client storm;
    ASSERT_TRUE(storm.open("127.0.0.1", server.port()));
    constexpr int SECONDS = 3;
    auto end = clock_type::now() + std::chrono::seconds(SECONDS);
    int sent = 0;
    for (; clock_type::now() < end && sent < 200000; ++sent) {
        auto reg = relay_client::build_registration(owner_reply.virtual_address, owner_reply.relay_token,
                                                    static_cast<uint16_t>(5000 + sent % 2), 0);
        storm.send_raw(reg);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the last coalesced announcement
    for (size_t i = 0; i < mates.size(); ++i) {
        int signaling = 0;
        client_frame f;
        signaling_event ev;
        while (mates[i]->next_event(100, f))
            signaling += f.type == MSG_SIGNALING && decode_signaling(f, ev) &&
                         ev.virtual_address == owner_reply.virtual_address;
        EXPECT_TRUE(mates[i]->connected()) << "mate " << i << " was dropped";
        EXPECT_GE(signaling, 1) << "mate " << i;
        EXPECT_LE(signaling, SECONDS + 3) << "mate " << i << ": one event per change, " << sent << " sent";
    }
    size_t port_lines = 0;
    for (const auto& line : server.process().lines())
        port_lines += line.find("stormer plays from port") != std::string::npos;
    EXPECT_GE(port_lines, 1u);
    EXPECT_LE(port_lines, static_cast<size_t>(SECONDS + 3));
    EXPECT_GT(status_field(status(), "registration_rate"), 0);
}

// One source address holds at most its cap of slots, hello or not; others
// still get in.
TEST_F(Hostile, OneSourceAddressCannotTakeTheSlots) {
    start({"--max-per-address", "8"});
    std::vector<int> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(connect_from("127.0.0.2", server.port()));
        ASSERT_GE(held.back(), 0);
        auto hello = hello_frame(500 + static_cast<uint64_t>(i), "sq" + std::to_string(i));
        if (i % 2) send(held.back(), hello.data(), hello.size(), MSG_NOSIGNAL);
    }
    int over = connect_from("127.0.0.2", server.port());
    ASSERT_GE(over, 0);
    EXPECT_TRUE(closed_by_peer(over, WAIT_MS)) << "the ninth connection of one address is closed at once";
    close(over);

    int other = connect_from("127.0.0.3", server.port());
    ASSERT_GE(other, 0);
    auto hello = hello_frame(900, "newcomer");
    send(other, hello.data(), hello.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_frames(other, 1, WAIT_MS), 1) << "another address gets in and is answered";
    close(other);
    for (int fd : held) {
        EXPECT_FALSE(closed_by_peer(fd, 10)) << "the source keeps what it holds";
        close(fd);
    }
    EXPECT_EQ(status_field(status(), "per_address"), 1);
}

// Past its cap an address may only take over its own players' connections:
// the reconnect of a player is served, a newcomer is told why it is refused,
// a silent connection is closed after the short hello deadline, a flood of
// newcomers costs the address's players nothing, and the console says it once.
TEST_F(Hostile, PastItsCapAnAddressOnlyTakesOverItsOwnPlayers) {
    start({"--max-per-address", "4"});
    std::vector<int> held;
    for (uint64_t k = 1; k <= 4; ++k) {
        held.push_back(hello_from("127.0.0.2", server.port(), k, "lan" + std::to_string(k)));
        ASSERT_GE(held.back(), 0);
    }
    int again = hello_from("127.0.0.2", server.port(), 2, "lan2");
    ASSERT_GE(again, 0) << "the player's reconnect is served past the cap";
    EXPECT_TRUE(closed_by_peer(held[1], WAIT_MS)) << "its earlier connection is the one taken over";
    close(held[1]);
    held[1] = again;

    int newcomer = connect_from("127.0.0.2", server.port());
    ASSERT_GE(newcomer, 0);
    auto hello = hello_frame(50, "new");
    send(newcomer, hello.data(), hello.size(), MSG_NOSIGNAL);
    std::vector<uint8_t> payload;
    ASSERT_EQ(read_one_frame(newcomer, WAIT_MS, payload), 4);
    EXPECT_EQ(error_text(payload), "too many connections from your address");
    EXPECT_TRUE(closed_by_peer(newcomer, WAIT_MS));
    close(newcomer);

    auto silent_since = clock_type::now();
    int silent = connect_from("127.0.0.2", server.port());
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(closed_by_peer(silent, WAIT_MS));
    EXPECT_LT(clock_type::now() - silent_since, std::chrono::milliseconds(4500))
        << "the short hello deadline";
    close(silent);

    // A flood of newcomers' hellos past the cap, 2 s or 2,000 of them.
    auto flood_end = clock_type::now() + std::chrono::seconds(2);
    int flooded = 0;
    for (; flooded < 2000 && clock_type::now() < flood_end; ++flooded) {
        int fd = connect_from("127.0.0.2", server.port());
        if (fd < 0) continue;
        auto h = hello_frame(1000 + static_cast<uint64_t>(flooded), "flood");
        send(fd, h.data(), h.size(), MSG_NOSIGNAL);
        close(fd);
    }
    int other = hello_from("127.0.0.3", server.port(), 77, "other");
    EXPECT_GE(other, 0) << "another address gets in during the flood";
    close(other);
    for (int fd : held) {
        EXPECT_FALSE(closed_by_peer(fd, 10)) << "the address's players keep their connections";
        close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(
        count_lines(server.process().lines(), 0,
                    "Server: connections from 127.0.0.2 refused: 4 at once is the limit; --max-per-address"),
        1u)
        << flooded << " connections flooded";
    EXPECT_GE(status_field(status(), "per_address"), 2);
}

// Connections that say hello, search and go, again and again from one
// address: the address's budget is not renewed by reconnecting.
TEST_F(Hostile, ReconnectingDoesNotRenewTheConsoleBudgetOfAnAddress) {
    start();
    auto began = clock_type::now();
    std::atomic<int> connections{
        flood_searches(server.port(), 2, 200, [](int, int) { return std::string("127.0.0.2"); })};
    double seconds = std::chrono::duration<double>(clock_type::now() - began).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the summary of what was held back
    size_t about_flooders = 0, summaries = 0;
    for (const auto& line : server.process().lines()) {
        about_flooders += line.find("Server: fl") == 0;
        summaries += line.find("lines about 127.0.0.2 not shown") != std::string::npos;
    }
    ASSERT_GT(connections.load(), 20);
    // 42 lines a connection: without the address's budget that is thousands.
    EXPECT_LE(about_flooders, ADDRESS_BURST_LINES + ADDRESS_LINES_PER_SECOND * (seconds + 2))
        << connections.load() << " connections in " << seconds << " s";
    EXPECT_GE(summaries, 1u) << "what was held back is summed up";
    std::string s = status();
    EXPECT_GT(status_field(s, "address"), 0) << "the lines held back are counted by budget: " << s;
}

TEST_F(Hostile, ADrainThatWouldNeverEndStopsAtItsDeadline) {
    start({"--drain-timeout", "2"});
    hello_reply a, b;
    auto owner = player("own", 1, a);
    auto mate = player("mate", 2, b);
    create_room_params params{.world = 1, .slots = 4};
    std::unique_ptr<room_info> room, joined;
    ASSERT_TRUE(owner->create_room(params, room));
    ASSERT_TRUE(mate->join_room(room->room_id, std::nullopt, nullptr, joined));
    ASSERT_TRUE(server.process().send_signal(SIGUSR1));
    ASSERT_TRUE(server.wait_for_line("Server: draining", WAIT_MS));
    std::string s = status();
    long long left = status_field(s, "drain_seconds_left");
    EXPECT_GE(left, 1) << s;
    EXPECT_LE(left, 2) << s;
    EXPECT_TRUE(server.wait_for_line("Server: the drain took too long; ending the remaining rooms", WAIT_MS));
    auto code = server.process().wait_exit(WAIT_MS);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    client_frame f;
    ASSERT_TRUE(mate->wait_event(MSG_MEMBER_LEFT, WAIT_MS, f)) << "the room ends as at a stop";
}

// Connections that trickle a request head keep the listener full; the
// oldest of them gives way to each newcomer, so scrapes still get through.
TEST_F(Hostile, TrickledRequestHeadsKeepNoScrapeOut) {
    start();
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        std::vector<int> fds;
        while (!stop.load()) {
            while (fds.size() < 16) {
                int fd = connect_from("127.0.0.1", metrics_port);
                if (fd < 0) break;
                send(fd, "GET /metr", 9, MSG_NOSIGNAL);
                fds.push_back(fd);
            }
            for (size_t i = 0; i < fds.size();) {
                if (send(fds[i], "i", 1, MSG_NOSIGNAL) <= 0 || closed_by_peer(fds[i], 0)) {
                    close(fds[i]);
                    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                ++i;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        for (int fd : fds)
            close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int answered = 0;
    for (int i = 0; i < 30; ++i)
        answered += http_get(metrics_port, "/status").find("\"players\":") != std::string::npos;
    stop.store(true);
    trickler.join();
    EXPECT_EQ(answered, 30);
}

}  // namespace

namespace {

struct flood_case {
    const char* name;
    int first;      // the flood's first address, 127.0.0.first
    int addresses;  // how many from there
};

class ConsoleFlood : public Hostile, public ::testing::WithParamInterface<flood_case> {};

// Journald keeps 10,000 lines in any 30 s by default; the common budget
// allows 800 at once and 300 a second, summaries included.
constexpr double JOURNAL_BURST_LINES = 800;
constexpr double JOURNAL_LINES_PER_SECOND = 300;

// 15 s of connections that say hello, search 40 times and go: the console
// stays within the common budget, and two real players' room lines in the
// middle of it are all shown.
TEST_P(ConsoleFlood, StaysWithinTheCommonBudgetAndShowsTheRoomsOfRealPlayers) {
    start();
    constexpr int SECONDS = 15;
    const flood_case fc = GetParam();
    size_t before = server.process().lines().size();
    auto began = clock_type::now();
    std::atomic<int> connections{0};
    std::thread flood([&] {
        connections = flood_searches(server.port(), SECONDS, 100000, [&](int w, int round) {
            return "127.0.0." + std::to_string(fc.first + (round * 8 + w) % fc.addresses);
        });
    });
    struct joined_at_exit {
        std::thread& t;
        ~joined_at_exit() {
            if (t.joinable()) t.join();
        }
    } join_flood{flood};
    std::this_thread::sleep_for(std::chrono::seconds(5));
    hello_reply ra, rb;
    auto a = player("real-a", 0xA11CE, ra);
    auto b = player("real-b", 0xB0B, rb);
    create_room_params params{.world = 1, .slots = 4};
    std::unique_ptr<room_info> room, joined;
    ASSERT_TRUE(a->create_room(params, room));
    ASSERT_TRUE(b->join_room(room->room_id, std::nullopt, nullptr, joined));
    ASSERT_TRUE(b->leave_room(room->room_id));
    flood.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the last summaries
    double seconds = std::chrono::duration<double>(clock_type::now() - began).count();
    auto lines = server.process().lines();
    size_t printed = lines.size() - before;
    printf("console flood from %s: %d connections, %zu lines in %.1f s, %.0f lines a second\n", fc.name,
           connections.load(), printed, seconds, printed / seconds);
    // Some 42 lines a connection were asked for; far more than the budget.
    ASSERT_GT(connections.load() * 42.0, 2 * (JOURNAL_BURST_LINES + JOURNAL_LINES_PER_SECOND * seconds));
    // The host's own count line, at most one a second, is not a player's.
    EXPECT_LE(printed, JOURNAL_BURST_LINES + JOURNAL_LINES_PER_SECOND * seconds + seconds + 1)
        << connections.load() << " connections in " << seconds << " s";
    std::string room_id = std::to_string(room->room_id);
    EXPECT_EQ(count_lines(lines, before, "Server: real-a created room " + room_id), 1u);
    EXPECT_EQ(count_lines(lines, before, "Server: real-b joined room " + room_id), 1u);
    EXPECT_EQ(count_lines(lines, before, "Server: real-b left room " + room_id), 1u);
    EXPECT_GE(count_lines(lines, before, "lines about players not shown"), 1u)
        << "what was held back is summed up";
    EXPECT_LE(count_lines(lines, before, "lines about players not shown"), static_cast<size_t>(seconds) + 1)
        << "at most one summary of the common budget a second";
}

INSTANTIATE_TEST_SUITE_P(Sources, ConsoleFlood,
                         ::testing::Values(flood_case{"TheHostItself", 1, 1},
                                           flood_case{"TwoHundredAddresses", 10, 200}),
                         [](const ::testing::TestParamInfo<flood_case>& info) { return info.param.name; });

// Readers that ask for a large /status and never read it: each response
// they do not read gives way to a newcomer, so every scrape is answered,
// also from the same address as the readers (an SSH tunnel).
TEST_F(Hostile, ReadersThatDoNotReadALargeStatusKeepNoScrapeOut) {
    start();
    std::vector<int> players;
    for (int i = 0; i < 250; ++i) {
        players.push_back(hello_from("127.0.0.1", server.port(), 5000 + static_cast<uint64_t>(i),
                                     "p" + std::to_string(i) + "-long-name"));
        ASSERT_GE(players.back(), 0);
    }
    std::string full = status();
    ASSERT_GT(full.size(), 100000u) << "a body larger than the kernel buffers for a peer";
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::thread readers([&] {
        std::vector<std::pair<int, clock_type::time_point>> fds;
        const char* request = "GET /status HTTP/1.1\r\nHost: x\r\n\r\n";
        for (int round = 0; round < 2000 && !stop.load(); ++round) {
            for (int i = 0; i < 4; ++i) {
                int fd = bound_socket(SOCK_STREAM, "127.0.0.1");
                int small = 2048;
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                sockaddr_in to = address_of("127.0.0.1", metrics_port);
                if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                    if (fd >= 0) close(fd);
                    continue;
                }
                send(fd, request, strlen(request), MSG_NOSIGNAL);
                fds.emplace_back(fd, clock_type::now());
                ++opened;
            }
            for (size_t i = 0; i < fds.size();) {
                if (clock_type::now() - fds[i].second < std::chrono::seconds(6)) {
                    ++i;
                    continue;
                }
                close(fds[i].first);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (auto& [fd, at] : fds)
            close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    int answered = 0;
    for (int i = 0; i < 30; ++i)
        answered += http_get(metrics_port, "/status").find("\"rooms\":[") != std::string::npos;
    stop.store(true);
    readers.join();
    printf("readers that do not read a /status of %zu bytes: %d of 30 scrapes answered, %d connections\n",
           full.size(), answered, opened.load());
    EXPECT_EQ(answered, 30) << opened.load() << " connections that did not read";
    for (int fd : players)
        close(fd);
}

}  // namespace
