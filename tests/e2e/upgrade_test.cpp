// End-to-end tests of the live upgrade: SIGUSR2 (or the admin route) makes
// the running server start a new binary and hand it every socket and the
// whole state, then exit. Under load, twenty times in a row: no connection
// closes, every room data event arrives once and in order, every request is
// answered and the relay loses (almost) nothing. A new binary that exits,
// hangs, refuses, crashes or goes silent leaves the old one serving; one that
// reads another format of the record makes it drain instead; a second
// request during an upgrade is ignored.
//
// The servers after the first are started by the one before, not by the
// test: the test makes itself a child subreaper, so each is adopted once its
// parent has exited and its exit can be awaited. They write to the pipes the
// first one was given, so their lines arrive on the first one's capture.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "e2e/server_process.h"
#include "e2e/upgrade_load.h"
#include "server/core/handover.h"

namespace {

constexpr int WAIT_MS = 5000;
// A hand-over takes a fraction of a second; a slow machine or a sanitizer
// build gets this long.
constexpr int HANDOVER_WAIT_MS = 15000;
// The old server waits 10 s for the new one's greeting and 5 s for its
// answer to the record; past those it gives up.
constexpr int HELO_DEADLINE_WAIT_MS = 16000;
constexpr int UPGRADES_UNDER_LOAD = 20;
constexpr int PAUSE_BETWEEN_UPGRADES_MS = 300;
constexpr const char* HANDED_OVER = "Server: upgrade: handed over to pid ";
constexpr const char* TOOK_OVER = "Server: took over from pid ";
constexpr const char* FAILED = "Server: upgrade failed: ";

using steady = std::chrono::steady_clock;

// The server inherits the environment of the test at its start.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        // Read with plain calls: a process that ends meanwhile fails the
        // read (ESRCH), which a stream would throw for.
        std::string stat;
        if (FILE* f = std::fopen((std::string("/proc/") + e->d_name + "/stat").c_str(), "r")) {
            char buffer[512];
            size_t n = std::fread(buffer, 1, sizeof buffer, f);
            stat.assign(buffer, n);
            std::fclose(f);
        }
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            out.push_back(pid);
    }
    closedir(d);
    return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The pid in a line such as "...handed over to pid 1234".
pid_t pid_after(const std::string& line, const std::string& prefix) {
    size_t at = line.find(prefix);
    return at == std::string::npos ? -1 : static_cast<pid_t>(std::atol(line.c_str() + at + prefix.size()));
}

// The processes of a chain of upgrades, the first being the test's child.
// At the end the serving one is stopped and every process the test has
// adopted on the way is killed and reaped, so that the first one's capture
// reaches its end.
class server_chain {
  public:
    explicit server_chain(server_process& first) : first_(first), serving_(first.process().pid()) {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    ~server_chain() {
        if (serving_ > 0) stop(WAIT_MS);
        first_.process().kill_now();
        for (int round = 0; round < 3; ++round) {
            for (pid_t pid : children_of(getpid())) {
                ::kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    pid_t serving() const { return serving_; }

    // The exit code of a process of the chain, or nothing when it still runs
    // after timeout_ms.
    std::optional<int> wait_exit(pid_t pid, int timeout_ms) {
        auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (pid == first_.process().pid()) {
                if (auto code = first_.process().exit_code()) return code;
            } else {
                int status = 0;
                // Not yet adopted (ECHILD) while its parent lives.
                if (waitpid(pid, &status, WNOHANG) == pid)
                    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (steady::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // After an upgrade was asked for (lines from `from` on): the old process
    // names its successor, the successor says what it took over, and the old
    // one exits 0. The successor serves from then on. "" on success.
    std::string await_handover(size_t from, const std::string& took_over_tail) {
        pid_t old = serving_;
        auto handed = first_.wait_for_line(HANDED_OVER, HANDOVER_WAIT_MS, from);
        if (!handed) return "no hand-over line; output:\n" + recent_output(from);
        pid_t next = pid_after(*handed, HANDED_OVER);
        std::string took = std::string(TOOK_OVER) + std::to_string(old) + ": " + took_over_tail;
        if (!first_.wait_for_line(took, HANDOVER_WAIT_MS, from))
            return "no line \"" + took + "\"; output:\n" + recent_output(from);
        auto code = wait_exit(old, WAIT_MS);
        if (!code) return "the old process " + std::to_string(old) + " did not exit";
        if (*code != 0) return "the old process exited with " + std::to_string(*code);
        if (next <= 0 || ::kill(next, 0) != 0)
            return "the new process " + std::to_string(next) + " is not running";
        serving_ = next;
        return "";
    }

    bool signal(int sig) { return serving_ > 0 && ::kill(serving_, sig) == 0; }

    std::optional<int> stop(int timeout_ms) {
        if (!signal(SIGTERM)) return std::nullopt;
        auto code = wait_exit(serving_, timeout_ms);
        if (code) serving_ = -1;
        return code;
    }

    std::string recent_output(size_t from) {
        auto lines = first_.process().lines(child_stream::any);
        std::string out;
        for (size_t i = from; i < lines.size(); ++i)
            out += lines[i] + "\n";
        return out;
    }

  private:
    server_process& first_;
    pid_t serving_;
};

// One player: its connection, its relay socket and its room.
struct player {
    std::unique_ptr<match_client> tcp;
    hello_reply hello{};
    uint64_t room_id = 0;
    uint16_t member_id = 0;
    std::unique_ptr<relay_client> udp;
};

void join(uint16_t port, const std::string& name, uint64_t key, player& p) {
    p.tcp = std::make_unique<match_client>();
    ASSERT_TRUE(p.tcp->connect("127.0.0.1", port, WAIT_MS)) << name;
    p.tcp->set_timeout(WAIT_MS);
    hello_params hp;
    hp.name = name;
    hp.player_key = key;
    ASSERT_TRUE(p.tcp->hello(hp, p.hello)) << name;
    p.udp = std::make_unique<relay_client>();
    ASSERT_TRUE(p.udp->open("127.0.0.1", port)) << name;
    ASSERT_TRUE(
        p.udp->register_endpoint(p.hello.virtual_address, p.hello.relay_token, 0, std::nullopt, WAIT_MS))
        << name << ": no echo of the registration";
}

void enter_room(player& p, std::optional<uint64_t> room_id) {
    std::unique_ptr<room_info> room;
    client_result r = room_id
                          ? p.tcp->join_room(*room_id, std::nullopt, nullptr, room)
                          : p.tcp->create_room({.world = 5, .slots = 4, .flags = ROOM_FLAG_HANDOVER}, room);
    ASSERT_TRUE(r) << client_describe(r);
    p.room_id = room->room_id;
    p.member_id = room->self_id;
}

// Players a and b in one room (a owns it), and a's join events read.
void pair_in_a_room(uint16_t port, player& a, player& b) {
    ASSERT_NO_FATAL_FAILURE(join(port, "a", 1, a));
    ASSERT_NO_FATAL_FAILURE(join(port, "b", 2, b));
    ASSERT_NO_FATAL_FAILURE(enter_room(a, std::nullopt));
    ASSERT_NO_FATAL_FAILURE(enter_room(b, a.room_id));
    a.tcp->clear_events();
}

// A relay datagram from one player reaches the other.
void expect_relayed(player& from, player& to, uint32_t mark) {
    const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(from.udp->send_data(from.hello.virtual_address, to.hello.virtual_address, payload, 0, mark));
    auto deadline = steady::now() + std::chrono::milliseconds(WAIT_MS);
    while (steady::now() < deadline) {
        relay_datagram d;
        if (!to.udp->receive(d, 100)) continue;
        if (d.header.src_address == from.hello.virtual_address && d.header.aux2 == mark) return;
    }
    ADD_FAILURE() << "datagram " << mark << " was not relayed";
}

// The server serves the players it had: each one's connection answers, room
// data passes between the two, datagrams pass both ways, and a newcomer can
// say hello and join their room.
void expect_serving(uint16_t port, player& a, player& b, uint32_t mark) {
    for (player* p : {&a, &b}) {
        uint32_t reported = 0;
        client_result r = p->tcp->latency_update(0, reported);
        EXPECT_TRUE(r) << client_describe(r);
    }
    const uint8_t data[4] = {9, 8, 7, 6};
    ASSERT_TRUE(a.tcp->send_room_data(a.room_id, 1, 0, {}, data));
    client_event e;
    ASSERT_TRUE(b.tcp->wait_event(MSG_ROOM_DATA, WAIT_MS, e)) << "room data did not arrive";
    ASSERT_TRUE(e.as<room_data_event>());
    EXPECT_EQ(e.as<room_data_event>()->data, std::vector<uint8_t>(data, data + 4));
    expect_relayed(a, b, mark);
    expect_relayed(b, a, mark + 1);
    player newcomer;
    ASSERT_NO_FATAL_FAILURE(join(port, "newcomer" + std::to_string(mark), 900 + mark, newcomer));
    ASSERT_NO_FATAL_FAILURE(enter_room(newcomer, a.room_id));
    ASSERT_TRUE(newcomer.tcp->leave_room(a.room_id));
    a.tcp->clear_events();
    b.tcp->clear_events();
}

// The parts of /status that tell the serving process and its upgrades (the
// whole page lists every player).
std::string status_brief(const std::string& response) {
    std::string out;
    for (const char* key : {"\"pid\":", "\"upgrade\":"}) {
        size_t at = response.find(key);
        out += at == std::string::npos ? std::string(key) + " missing; " : response.substr(at, 120) + "; ";
    }
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    std::string text = s.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

struct http_reply {
    int code = 0;
    std::string body;
};

http_reply http_call(uint16_t port, const std::string& method, const std::string& path,
                     const std::string& token, const std::string& body = "") {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\n" + (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") +
                          (body.empty() ? "" : "Content-Type: application/json\r\n") +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string response = http_exchange(port, request);
    http_reply r;
    if (response.rfind("HTTP/1.1 ", 0) == 0) r.code = std::atoi(response.c_str() + 9);
    size_t at = response.find("\r\n\r\n");
    if (at != std::string::npos) r.body = response.substr(at + 4);
    return r;
}

// Starts the server with its metrics listener on a port picked for it.
void start_with_metrics(server_process& server, held_port& metrics) {
    metrics = held_port::pick();
    ASSERT_TRUE(metrics);
    metrics.hand_over();
    ASSERT_TRUE(server.start({"--metrics", "127.0.0.1:" + std::to_string(metrics.number())}))
        << server.error();
}

// The metrics listener and the admin channel of a server, with its token.
struct admin_ports {
    held_port metrics;
    std::string folder;
    std::string token_file;

    std::vector<std::string> args() {
        metrics = held_port::pick();
        metrics.hand_over();
        char path[] = "/tmp/matchserver-upgrade-XXXXXX";
        folder = mkdtemp(path) ? path : "/tmp";
        token_file = folder + "/token";
        return {"--metrics", "127.0.0.1:" + std::to_string(metrics.number()), "--admin-token-file",
                token_file};
    }
    ~admin_ports() {
        if (token_file.empty()) return;
        unlink(token_file.c_str());
        rmdir(folder.c_str());
    }
};

// ---------------------------------------------------------------- under load

TEST(Upgrade, TwentyHandOversUnderLoadLoseNoPlayerEventOrRequest) {
    held_port metrics;
    server_process server;
    ASSERT_NO_FATAL_FAILURE(start_with_metrics(server, metrics));
    server_chain chain(server);

    // A room of two with one member besides the load, for a newcomer at the end.
    player waiting;
    ASSERT_NO_FATAL_FAILURE(join(server.port(), "waiting", 77, waiting));
    ASSERT_NO_FATAL_FAILURE(enter_room(waiting, std::nullopt));

    upgrade_load load;
    upgrade_load_config config;
    config.port = server.port();
    std::string error;
    ASSERT_TRUE(load.setup(config, error)) << error;
    int players = load.players() + 1, rooms = load.rooms() + 1;
    std::string took_over_tail = std::to_string(players) + " players, " + std::to_string(rooms) +
                                 " rooms on TCP and UDP port " + std::to_string(server.port());

    struct handover {
        int64_t asked_ns, done_ns;
    };
    std::vector<handover> handovers;
    load.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::vector<pid_t> pids = {chain.serving()};
    for (int k = 0; k < UPGRADES_UNDER_LOAD; ++k) {
        size_t from = server.line_count();
        int64_t asked = upgrade_load::now_ns();
        ASSERT_TRUE(chain.signal(SIGUSR2));
        std::string fault = chain.await_handover(from, took_over_tail);
        if (!fault.empty()) {
            load.stop(0);
            FAIL() << "upgrade " << k + 1 << ": " << fault;
        }
        handovers.push_back({asked, upgrade_load::now_ns()});
        pids.push_back(chain.serving());
        std::this_thread::sleep_for(std::chrono::milliseconds(PAUSE_BETWEEN_UPGRADES_MS));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    load.stop(1000);

    auto faults = load.faults();
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first:\n"
                                << ::testing::PrintToString(faults);
    upgrade_window all = load.whole();
    ASSERT_GT(all.sent, 0u);
    double loss_pct = 100.0 * static_cast<double>(all.lost) / static_cast<double>(all.sent);
    EXPECT_LT(loss_pct, 0.1) << all.lost << " of " << all.sent << " datagrams lost";
    EXPECT_GT(load.events_received(), 0u);

    std::printf("%d hand-overs, %d players in %d rooms; nominal relay interval %.0f ms\n",
                UPGRADES_UNDER_LOAD, load.players(), load.rooms(), 1000.0 / config.relay_hz);
    std::printf("%-4s %10s %12s %12s %14s %8s %10s %12s\n", "#", "took ms", "max gap ms", "p99 gap ms",
                "max delay ms", "lost", "requests", "req max ms");
    for (size_t k = 0; k < handovers.size(); ++k) {
        upgrade_window w = load.window(handovers[k].asked_ns, handovers[k].done_ns);
        std::printf("%-4zu %10.1f %12.1f %12.1f %14.1f %8llu %10llu %12.1f\n", k + 1,
                    static_cast<double>(handovers[k].done_ns - handovers[k].asked_ns) / 1e6, w.max_gap_ms,
                    w.p99_gap_ms, w.max_delay_ms, static_cast<unsigned long long>(w.lost),
                    static_cast<unsigned long long>(w.requests), w.request_max_ms);
    }
    std::printf(
        "whole run: %llu datagrams sent, %llu lost (%.4f %%), %llu requests answered, p99 %.2f ms, max %.1f "
        "ms; "
        "%llu room data events\n",
        static_cast<unsigned long long>(all.sent), static_cast<unsigned long long>(all.lost), loss_pct,
        static_cast<unsigned long long>(load.requests_answered()), all.request_p99_ms, all.request_max_ms,
        static_cast<unsigned long long>(load.events_received()));

    // Every upgrade made a process of its own, and the capture carried the
    // lines of each.
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(std::unique(pids.begin(), pids.end()), pids.end()) << "a pid came twice";

    // The count of hand-overs went from each server to the next.
    std::string status = http_get(metrics.number(), "/status");
    EXPECT_NE(status.find("\"pid\":" + std::to_string(chain.serving())), std::string::npos)
        << status_brief(status);
    EXPECT_NE(status.find("\"upgrades\":" + std::to_string(UPGRADES_UNDER_LOAD)), std::string::npos)
        << status_brief(status);

    // The last server takes a newcomer into the room that waited all along,
    // and relays between them.
    player newcomer;
    ASSERT_NO_FATAL_FAILURE(join(server.port(), "newcomer", 78, newcomer));
    ASSERT_NO_FATAL_FAILURE(enter_room(newcomer, waiting.room_id));
    client_event joined;
    ASSERT_TRUE(waiting.tcp->wait_event(MSG_MEMBER_JOINED, WAIT_MS, joined))
        << "the room's member was not told";
    expect_relayed(newcomer, waiting, 1);
    expect_relayed(waiting, newcomer, 2);
    EXPECT_EQ(chain.stop(WAIT_MS), 0);
}

// What a connection was in the middle of goes on in the new process: a
// request whose first half came before the hand-over is answered once the
// rest comes; the room ids and virtual addresses handed out go on from where
// they were, so a newcomer's never clash with the old players' and rooms'.
TEST(Upgrade, WhatWasHalfWayGoesOnAndNewIdsDoNotClash) {
    server_process server;
    ASSERT_TRUE(server.start()) << server.error();
    server_chain chain(server);
    player a, b, c;
    ASSERT_NO_FATAL_FAILURE(join(server.port(), "a", 1, a));
    ASSERT_NO_FATAL_FAILURE(join(server.port(), "b", 2, b));
    ASSERT_NO_FATAL_FAILURE(join(server.port(), "c", 3, c));
    ASSERT_NO_FATAL_FAILURE(enter_room(a, std::nullopt));
    ASSERT_NO_FATAL_FAILURE(enter_room(b, a.room_id));
    ASSERT_NO_FATAL_FAILURE(enter_room(c, std::nullopt));

    uint8_t room_id[8];
    for (int i = 0; i < 8; ++i)
        room_id[i] = static_cast<uint8_t>(a.room_id >> (8 * i));
    uint32_t request_id = c.tcp->next_request_id();
    std::vector<uint8_t> frame = client_build_frame(MSG_GET_ROOM, request_id, room_id);
    size_t half = frame.size() / 2;
    ASSERT_TRUE(c.tcp->send_bytes(std::span(frame).first(half), WAIT_MS));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // read by the old process

    size_t from = server.line_count();
    ASSERT_TRUE(chain.signal(SIGUSR2));
    ASSERT_EQ(chain.await_handover(from, "3 players, 2 rooms"), "");
    ASSERT_TRUE(c.tcp->send_bytes(std::span(frame).subspan(half), WAIT_MS));
    client_frame reply;
    ASSERT_TRUE(c.tcp->wait_reply(request_id, WAIT_MS, reply)) << "the request cut by the hand-over";
    std::unique_ptr<room_info> room;
    ASSERT_TRUE(decode_room_reply(reply, room));
    EXPECT_EQ(room->room_id, a.room_id);
    EXPECT_EQ(room->member_count, 2);

    player d;
    ASSERT_NO_FATAL_FAILURE(join(server.port(), "d", 4, d));
    for (const player* old : {&a, &b, &c})
        EXPECT_NE(d.hello.virtual_address, old->hello.virtual_address);
    ASSERT_NO_FATAL_FAILURE(enter_room(d, std::nullopt));
    EXPECT_NE(d.room_id, a.room_id);
    EXPECT_NE(d.room_id, c.room_id);
    expect_relayed(d, a, 1);
    expect_serving(server.port(), a, b, 10);
    EXPECT_EQ(chain.stop(WAIT_MS), 0);
}

// A member that has stopped reading while its room-mate talks: what waits
// for it in the old server's queue travels in the record, and it reads it
// all, in order, from the new one.
TEST(Upgrade, OutputWaitingForASlowReaderArrivesWholeAfterTheHandOver) {
    constexpr int EVENTS = 150;
    constexpr size_t EVENT_BYTES = 8192;
    held_port metrics;
    server_process server;
    ASSERT_NO_FATAL_FAILURE(start_with_metrics(server, metrics));
    server_chain chain(server);
    player talker, reader;
    ASSERT_NO_FATAL_FAILURE(join(server.port(), "talker", 1, talker));
    ASSERT_NO_FATAL_FAILURE(join(server.port(), "reader", 2, reader));
    ASSERT_NO_FATAL_FAILURE(enter_room(talker, std::nullopt));
    ASSERT_NO_FATAL_FAILURE(enter_room(reader, talker.room_id));
    reader.tcp->clear_events();

    // More than the socket buffers of a loopback connection take (some
    // 300 KiB), less than the server queues for one connection (2 MiB).
    std::vector<uint8_t> data(EVENT_BYTES);
    talker.tcp->set_timeout(HANDOVER_WAIT_MS);
    for (int i = 0; i < EVENTS; ++i) {
        for (size_t k = 0; k < data.size(); ++k)
            data[k] = static_cast<uint8_t>(i + k);
        client_result r = talker.tcp->send_room_data(talker.room_id, 1, static_cast<uint8_t>(i), {}, data);
        ASSERT_TRUE(r) << "room data " << i << ": " << client_describe(r);
    }
    std::string status = http_get(metrics.number(), "/status");
    size_t queued_at = status.find("\"output_queue_bytes\":");
    ASSERT_NE(queued_at, std::string::npos) << status_brief(status);
    EXPECT_GT(std::atol(status.c_str() + queued_at + 21), 0) << "nothing waits in the server's queue";
    size_t from = server.line_count();
    ASSERT_TRUE(chain.signal(SIGUSR2));
    ASSERT_EQ(chain.await_handover(from, "2 players, 1 room"), "");

    for (int i = 0; i < EVENTS; ++i) {
        client_event e;
        client_result r = reader.tcp->wait_event(MSG_ROOM_DATA, WAIT_MS, e);
        ASSERT_TRUE(r) << "room data " << i << " of " << EVENTS << ": " << client_describe(r);
        const room_data_event* d = e.as<room_data_event>();
        ASSERT_TRUE(d);
        ASSERT_EQ(d->tag, static_cast<uint8_t>(i)) << "out of order";
        ASSERT_EQ(d->data.size(), EVENT_BYTES);
        for (size_t k = 0; k < EVENT_BYTES; ++k)
            ASSERT_EQ(d->data[k], static_cast<uint8_t>(i + k)) << "room data " << i << " differs at " << k;
    }
    EXPECT_TRUE(reader.tcp->connected());
    expect_serving(server.port(), talker, reader, 10);
    EXPECT_EQ(chain.stop(WAIT_MS), 0);
}

// ---------------------------------------------------------------- faults

struct fault_case {
    const char* mode;
    // It greets and receives the sockets and the record. Until it answers,
    // the old server holds still: what it did would be missing from the record.
    bool takes_state;
    const char* reason;  // in the failure line, when the mode makes it known
};

TEST(Upgrade, ANewBinaryThatFailsLeavesTheOldServerServing) {
    const fault_case cases[] = {
        {"exit", false, nullptr},
        {"hang", false, nullptr},
        {"refuse", true, "test refusal"},
        {"crash-after-state", true, nullptr},
        {"hang-after-state", true, nullptr},
    };
    uint32_t mark = 100;
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.mode);
        admin_ports admin;
        server_process server;
        {
            scoped_env env;
            env.set("UPGRADE_FAULT", c.mode);
            ASSERT_TRUE(server.start(concat(admin.args(), {"--upgrade-binary", UPGRADE_FAULT_BIN})))
                << server.error();
        }
        server_chain chain(server);
        player a, b;
        ASSERT_NO_FATAL_FAILURE(pair_in_a_room(server.port(), a, b));

        size_t from = server.line_count();
        ASSERT_TRUE(chain.signal(SIGUSR2));
        ASSERT_TRUE(server.wait_for_line("Server: upgrade: starting " + std::string(UPGRADE_FAULT_BIN),
                                         WAIT_MS, from))
            << chain.recent_output(from);
        auto started = server.process().wait_for_line("upgrade_fault[", WAIT_MS, child_stream::err);
        ASSERT_TRUE(started) << "the fake new binary did not start";
        pid_t fake = pid_after(*started, "upgrade_fault[");
        // The old server keeps serving while it waits for the greeting.
        if (!c.takes_state) expect_serving(server.port(), a, b, mark);
        mark += 10;

        auto failed = server.wait_for_line(FAILED, HELO_DEADLINE_WAIT_MS, from);
        ASSERT_TRUE(failed) << chain.recent_output(from);
        EXPECT_NE(failed->find("; serving on"), std::string::npos) << *failed;
        if (c.reason) {
            EXPECT_NE(failed->find(c.reason), std::string::npos) << *failed;
        }
        if (c.takes_state) {
            EXPECT_TRUE(server.process().wait_for_line("sockets and a record of", 0, child_stream::err))
                << "the fake new binary did not get the state:\n"
                << server.process().text(child_stream::err);
        }
        EXPECT_FALSE(server.wait_for_line(HANDED_OVER, 0, from));
        EXPECT_EQ(chain.serving(), server.process().pid());
        EXPECT_TRUE(server.process().running());
        // Killed and reaped by the old server: no zombie, nobody holding the sockets.
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = ::kill(fake, 0) != 0 && errno == ESRCH;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(gone) << "the fake new binary " << fake << " is still there";

        expect_serving(server.port(), a, b, mark);
        mark += 10;
        std::string status = http_get(admin.metrics.number(), "/status");
        EXPECT_NE(status.find("\"pid\":" + std::to_string(server.process().pid())), std::string::npos)
            << status_brief(status);
        EXPECT_NE(status.find("\"state\":\"idle\""), std::string::npos) << status_brief(status);
        EXPECT_NE(status.find("\"upgrades\":0"), std::string::npos) << status_brief(status);
        EXPECT_EQ(status.find("\"last_failure\":null"), std::string::npos) << status_brief(status);
        EXPECT_EQ(chain.stop(WAIT_MS), 0);
    }
}

// ---------------------------------------------------------------- another format

TEST(Upgrade, ANewBinaryOfAnotherFormatMakesTheServerDrain) {
    server_process server;
    ASSERT_TRUE(server.start({"--upgrade-binary", MATCHSERVER_FORMAT_NEXT_BIN})) << server.error();
    server_chain chain(server);
    player a, b;
    ASSERT_NO_FATAL_FAILURE(pair_in_a_room(server.port(), a, b));

    size_t from = server.line_count();
    ASSERT_TRUE(chain.signal(SIGUSR2));
    std::string expected = "Server: upgrade: the new binary reads state format " +
                           std::to_string(HANDOVER_FORMAT + 1) + ", this one writes " +
                           std::to_string(HANDOVER_FORMAT) + "; draining instead";
    ASSERT_TRUE(server.wait_for_line(expected, HANDOVER_WAIT_MS, from)) << chain.recent_output(from);
    ASSERT_TRUE(server.wait_for_line("Server: draining: no new rooms; stopping once the last room has ended",
                                     WAIT_MS, from))
        << chain.recent_output(from);
    EXPECT_FALSE(server.wait_for_line(HANDED_OVER, 0, from));

    // The rooms in play go on; no new one opens.
    expect_serving(server.port(), a, b, 10);
    player late;
    ASSERT_NO_FATAL_FAILURE(join(server.port(), "late", 3, late));
    std::unique_ptr<room_info> refused;
    auto r = late.tcp->create_room({.world = 5, .slots = 4}, refused);
    EXPECT_TRUE(r.is_server_error(ERR_IN_USE)) << client_describe(r);
    ASSERT_TRUE(a.tcp->leave_room(a.room_id));
    ASSERT_TRUE(b.tcp->leave_room(a.room_id));
    EXPECT_EQ(chain.wait_exit(server.process().pid(), WAIT_MS), 0) << "the drain ends with the last room";
}

// A package replaces the file in place (a new file renamed over the old
// path): the upgrade starts what the path names now, not the file the
// server was started from. Here the new file reads the next format, which
// the old server sees in its greeting.
TEST(Upgrade, TheBinaryReplacedInPlaceIsTheOneStarted) {
    char folder_template[] = "/tmp/matchserver-upgrade-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder_template));
    std::string folder = folder_template, installed = folder + "/matchserver";
    auto copy = [](const std::string& from, const std::string& to) {
        return run_command({"/bin/cp", from, to}, WAIT_MS).exit_code == 0;
    };
    ASSERT_TRUE(copy(server_binary(), installed));
    server_process server;
    {
        scoped_env env;
        env.set("MATCHSERVER_UNDER_TEST", installed);
        ASSERT_TRUE(server.start()) << server.error();
    }
    server_chain chain(server);
    ASSERT_TRUE(copy(MATCHSERVER_FORMAT_NEXT_BIN, installed + ".new"));
    ASSERT_EQ(rename((installed + ".new").c_str(), installed.c_str()), 0);

    size_t from = server.line_count();
    ASSERT_TRUE(chain.signal(SIGUSR2));
    EXPECT_TRUE(server.wait_for_line("Server: upgrade: starting " + installed, WAIT_MS, from))
        << chain.recent_output(from);
    EXPECT_TRUE(server.wait_for_line(
        "Server: upgrade: the new binary reads state format " + std::to_string(HANDOVER_FORMAT + 1),
        HANDOVER_WAIT_MS, from))
        << chain.recent_output(from);
    // No room: the drain ends at once.
    EXPECT_EQ(chain.wait_exit(server.process().pid(), WAIT_MS), 0);
    unlink(installed.c_str());
    rmdir(folder.c_str());
}

// ---------------------------------------------------------------- a second request

TEST(Upgrade, ASecondRequestDuringAnUpgradeIsIgnored) {
    admin_ports admin;
    server_process server;
    {
        scoped_env env;
        env.set("UPGRADE_FAULT", "hang");
        ASSERT_TRUE(server.start(concat(admin.args(), {"--upgrade-binary", UPGRADE_FAULT_BIN})))
            << server.error();
    }
    server_chain chain(server);
    std::string token = read_file(admin.token_file);
    ASSERT_FALSE(token.empty());
    uint16_t metrics = admin.metrics.number();

    size_t from = server.line_count();
    ASSERT_TRUE(chain.signal(SIGUSR2));
    ASSERT_TRUE(server.wait_for_line("Server: upgrade: starting", WAIT_MS, from))
        << chain.recent_output(from);
    ASSERT_TRUE(chain.signal(SIGUSR2));
    EXPECT_TRUE(server.wait_for_line("Server: upgrade: an upgrade is under way; this request is ignored",
                                     WAIT_MS, from))
        << chain.recent_output(from);
    http_reply busy = http_call(metrics, "POST", "/admin/upgrade", token);
    EXPECT_EQ(busy.code, 409) << busy.body;
    EXPECT_NE(busy.body.find("\"error\":\"an upgrade is under way\""), std::string::npos) << busy.body;
    std::string status = http_get(metrics, "/status");
    EXPECT_NE(status.find("\"state\":\"running\""), std::string::npos) << status_brief(status);

    ASSERT_TRUE(server.wait_for_line(FAILED, HELO_DEADLINE_WAIT_MS, from)) << chain.recent_output(from);
    auto lines = server.process().lines();
    EXPECT_EQ(std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
                            [](const std::string& l) {
                                return l.find("Server: upgrade: starting") != std::string::npos;
                            }),
              1)
        << "the ignored requests started nothing";
    EXPECT_EQ(chain.stop(WAIT_MS), 0);
}

// A stop or a drain asked for while an upgrade is under way is this
// process's to take up: handing over and exiting would leave it unheard,
// with the new process serving on. The new binary here starts slowly (a
// script that waits before it runs the server), so the signal comes
// before its hello.
TEST(Upgrade, AStopOrDrainAskedForDuringAnUpgradeIsTakenUp) {
    char folder_template[] = "/tmp/matchserver-upgrade-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder_template));
    std::string folder = folder_template, slow = folder + "/slow-start";
    {
        std::ofstream script(slow);
        script << "#!/bin/sh\nsleep 1\nexec " << server_binary() << " \"$@\"\n";
    }
    ASSERT_EQ(chmod(slow.c_str(), 0700), 0);
    for (int sig : {SIGTERM, SIGUSR1}) {
        SCOPED_TRACE(strsignal(sig));
        server_process server;
        ASSERT_TRUE(server.start({"--upgrade-binary", slow})) << server.error();
        server_chain chain(server);
        size_t from = server.line_count();
        ASSERT_TRUE(chain.signal(SIGUSR2));
        ASSERT_TRUE(server.wait_for_line("Server: upgrade: starting " + slow, WAIT_MS, from))
            << chain.recent_output(from);
        ASSERT_TRUE(chain.signal(sig));
        auto failed = server.wait_for_line(FAILED, HANDOVER_WAIT_MS, from);
        ASSERT_TRUE(failed) << chain.recent_output(from);
        EXPECT_NE(failed->find("a stop or a drain was asked for during the upgrade"), std::string::npos)
            << *failed;
        // No room: the drain ends at once, as the stop does.
        EXPECT_EQ(chain.wait_exit(server.process().pid(), WAIT_MS), 0) << chain.recent_output(from);
        EXPECT_FALSE(server.wait_for_line(HANDED_OVER, 0, from)) << chain.recent_output(from);
        EXPECT_FALSE(server.wait_for_line(TOOK_OVER, 0, from)) << chain.recent_output(from);
        // Nobody serves on: the new process was ended with the upgrade.
        match_client late;
        EXPECT_FALSE(late.connect("127.0.0.1", server.port(), 500)) << "a process still serves";
    }
    unlink(slow.c_str());
    rmdir(folder.c_str());
}

// A hand edit of the ban list that the old process had not read yet is
// taken in by the new one at its next change, as the old one would have
// done: never written over.
TEST(Upgrade, AHandEditOfTheBanListOutlivesTheHandOver) {
    admin_ports admin;
    std::vector<std::string> args = admin.args();
    std::string bans = admin.folder + "/bans";
    server_process server;
    ASSERT_TRUE(server.start(concat(args, {"--ban-list", bans}))) << server.error();
    server_chain chain(server);
    std::string token = read_file(admin.token_file);
    uint16_t metrics = admin.metrics.number();
    http_reply r = http_call(metrics, "POST", "/admin/ban", token, R"({"target":"0x1111"})");
    ASSERT_EQ(r.code, 200) << r.body;
    {
        std::ofstream f(bans, std::ios::app);
        f << "key 0x2222 by=hand # a hand edit\n";
    }
    size_t from = server.line_count();
    ASSERT_TRUE(chain.signal(SIGUSR2));
    ASSERT_EQ(chain.await_handover(from, "0 players, 0 rooms"), "");
    r = http_call(metrics, "POST", "/admin/ban", token, R"({"target":"0x3333"})");
    ASSERT_EQ(r.code, 200) << r.body;
    std::string text = read_file(bans);
    for (const char* key : {"key 0x0000000000001111", "key 0x0000000000002222", "key 0x0000000000003333"})
        EXPECT_NE(text.find(key), std::string::npos) << key << " is not in the file:\n" << text;
    match_client banned;
    ASSERT_TRUE(banned.connect("127.0.0.1", server.port(), WAIT_MS));
    banned.set_timeout(WAIT_MS);
    hello_params hp;
    hp.name = "hand";
    hp.player_key = 0x2222;
    hello_reply reply;
    EXPECT_FALSE(banned.hello(hp, reply)) << "the hand-edited ban is not in force";
    EXPECT_EQ(chain.stop(WAIT_MS), 0);
    unlink(bans.c_str());
}

// ---------------------------------------------------------------- the admin route

TEST(Upgrade, TheAdminRouteStartsAnUpgradeOnlyWithTheToken) {
    admin_ports admin;
    server_process server;
    ASSERT_TRUE(server.start(admin.args())) << server.error();
    ASSERT_TRUE(server.wait_for_line("Server: admin channel on", WAIT_MS));
    server_chain chain(server);
    std::string token = read_file(admin.token_file);
    ASSERT_FALSE(token.empty());
    uint16_t metrics = admin.metrics.number();
    player a, b, c;
    ASSERT_NO_FATAL_FAILURE(join(server.port(), "a", 1, a));
    ASSERT_NO_FATAL_FAILURE(join(server.port(), "b", 2, b));
    ASSERT_NO_FATAL_FAILURE(join(server.port(), "c", 3, c));
    ASSERT_NO_FATAL_FAILURE(enter_room(a, std::nullopt));
    ASSERT_NO_FATAL_FAILURE(enter_room(b, a.room_id));
    ASSERT_NO_FATAL_FAILURE(enter_room(c, std::nullopt));
    a.tcp->clear_events();

    size_t from = server.line_count();
    for (const std::string& wrong : {std::string(), std::string("not-the-token-of-this-server")}) {
        http_reply refused = http_call(metrics, "POST", "/admin/upgrade", wrong);
        EXPECT_EQ(refused.code, 401) << refused.body;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(server.wait_for_line("Server: upgrade:", 0, from)) << chain.recent_output(from);

    pid_t old = chain.serving();
    http_reply started = http_call(metrics, "POST", "/admin/upgrade", token);
    EXPECT_EQ(started.code, 202) << started.body;
    EXPECT_NE(started.body.find("{\"upgrade\":\"started\",\"pid\":" + std::to_string(old) + "}"),
              std::string::npos)
        << started.body;
    std::string fault = chain.await_handover(from, "3 players, 2 rooms");
    ASSERT_EQ(fault, "");
    ASSERT_NE(chain.serving(), old);

    std::string status = http_get(metrics, "/status");
    EXPECT_NE(status.find("\"pid\":" + std::to_string(chain.serving())), std::string::npos)
        << status_brief(status);
    EXPECT_NE(status.find("\"upgrades\":1"), std::string::npos) << status_brief(status);
    EXPECT_NE(status.find("\"state\":\"idle\""), std::string::npos) << status_brief(status);
    expect_serving(server.port(), a, b, 10);
    EXPECT_EQ(chain.stop(WAIT_MS), 0);
}

// ---------------------------------------------------------------- scrapes

// The metrics listener changes hands with the rest: a scrape that is open
// then is answered by the old process, one that comes later by the new one,
// and none is cut.
TEST(Upgrade, ScrapesInFlightAtAHandOverAreAllAnswered) {
    held_port metrics;
    server_process server;
    ASSERT_NO_FATAL_FAILURE(start_with_metrics(server, metrics));
    uint16_t metrics_port = metrics.number();
    server_chain chain(server);

    std::atomic<bool> scraping{true};
    std::atomic<int> answered{0};
    std::mutex mu;
    std::vector<std::string> cut;
    std::vector<std::thread> scrapers;
    for (int t = 0; t < 3; ++t) {
        scrapers.emplace_back([&] {
            auto until = steady::now() + std::chrono::seconds(60);
            while (scraping.load() && steady::now() < until) {
                http_reply r = http_call(metrics_port, "GET", "/healthz", "");
                if (r.code == 200) {
                    answered.fetch_add(1);
                    continue;
                }
                std::lock_guard<std::mutex> lock(mu);
                cut.push_back(std::to_string(r.code) + " " + r.body.substr(0, 40));
            }
        });
    }
    for (int round = 0; round < 6; ++round) {
        size_t from = server.line_count();
        ASSERT_TRUE(chain.signal(SIGUSR2));
        std::string fault = chain.await_handover(from, "0 players, 0 rooms");
        ASSERT_EQ(fault, "") << "hand-over " << round;
    }
    scraping.store(false);
    for (auto& t : scrapers)
        t.join();
    EXPECT_GT(answered.load(), 30);
    EXPECT_TRUE(cut.empty()) << cut.size() << " scrapes cut, the first: " << cut.front();
    EXPECT_EQ(chain.stop(WAIT_MS), 0);
}

// ---------------------------------------------------------------- the channel's variable

// Only a live upgrade sets the channel's variable. Left in the environment
// by mistake, it makes a fresh start say so and stop; nothing is sent to the
// descriptor it names (1 is the console here).
TEST(Upgrade, AChannelVariableLeftByMistakeStopsAFreshStartWithItsReason) {
    test_port_range range = parse_test_port_range(std::getenv("MATCHSERVER_TEST_PORTS"));
    std::string port = std::to_string(range.low + static_cast<int>(getpid() % (range.high - range.low + 1)));
    for (const char* value : {"1", "0", "not-a-number", "250"}) {
        SCOPED_TRACE(value);
        child_process p;
        std::string error;
        {
            scoped_env env;
            env.set("MATCHSERVER_UPGRADE_FD", value);
            ASSERT_TRUE(p.start({server_binary(), "--port", port}, error)) << error;
        }
        EXPECT_EQ(p.wait_exit(WAIT_MS), 1);
        std::string said = p.text(child_stream::out);
        EXPECT_NE(said.find(std::string("Server: cannot take over: MATCHSERVER_UPGRADE_FD=") + value +
                            " names no channel from an old server"),
                  std::string::npos)
            << said;
        EXPECT_EQ(said.find("HELO"), std::string::npos) << "the hello went to the console";
        EXPECT_EQ(said.find("listening"), std::string::npos) << said;
    }
}

}  // namespace
