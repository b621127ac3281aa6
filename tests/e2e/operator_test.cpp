// End-to-end tests of what operators use beside the game: the metrics
// listener of the real server (its exposition checked by promtool, hostile
// HTTP clients), the drain on SIGUSR1, and the notifications to a service
// manager's socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "e2e/server_process.h"

namespace {

// Runs the real server binary as a child process and judges it only from outside: by HTTP answers,
// console lines, exit codes, memory use and datagrams on a Unix socket. Game clients from
// said_hello supply the players and rooms that the expected numbers depend on, so they have to
// stay in scope while those numbers are checked. Ports are picked and held first, then handed over
// just before the server starts. Most waits poll up to a deadline instead of sleeping a fixed
// time, because the server reports its state a little later than it changes.
constexpr int WAIT_MS = 5000;

// A tool the test needs is missing: skipped, except under CI, where it must be there.
#define REQUIRE_TOOL(path)                                                                       \
    do {                                                                                         \
        if (access(path, X_OK) != 0) {                                                           \
            if (std::getenv("CI")) FAIL() << path << " is missing (apt-get install prometheus)"; \
            GTEST_SKIP() << "SKIPPED: " << path << " not found (apt-get install prometheus)";    \
        }                                                                                        \
    } while (0)

// Splits at the first blank line; the 4 skips its two CRLF pairs. A response without a complete
// head gives an empty string, so a failed request shows up as a body that does not match.
std::string body_of(const std::string& response) {
    size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

// Scrapes until the exposition holds `line` (snapshots are reused briefly).
std::string scrape_until(uint16_t port, const std::string& line) {
    std::string text;
    // At most 50 tries with 50 ms between them, so about 2.5 s plus the requests themselves. The
    // last text is returned even if the line never came; the caller has to check it again.
    for (int i = 0; i < 50; ++i) {
        text = body_of(http_get(port, "/metrics"));
        // The newlines on both sides force a match of a whole line: "matchserver_players 1" is not
        // found in "matchserver_players 12". The one put before the text lets its very first line
        // match too.
        if (("\n" + text).find("\n" + line + "\n") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return text;
}

// Reads the resident set from procfs, where the kernel gives it in kB: strtol skips the blanks
// after "VmRSS:" (6 characters) and stops at the unit, so "VmRSS:   5120 kB" gives 5120. The
// result is -1 when the process is gone or the line is absent, which callers must rule out before
// comparing.
long resident_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Null means that either the connection or the hello failed, so each caller asserts the pointer
// before using it. The time-out set here also bounds the later requests on this client.
std::unique_ptr<match_client> said_hello(uint16_t port, const std::string& name, uint64_t key) {
    auto c = std::make_unique<match_client>();
    if (!c->connect("127.0.0.1", port, WAIT_MS)) return nullptr;
    c->set_timeout(WAIT_MS);
    hello_reply reply;
    hello_params p;
    p.name = name;
    p.player_key = key;
    if (!c->hello(p, reply)) return nullptr;
    return c;
}

class MetricsServer : public ::testing::Test {
  protected:
    void SetUp() override {
        metrics_hold_ = held_port::pick();
        ASSERT_TRUE(metrics_hold_);
        metrics_port_ = metrics_hold_.number();
        // The number is read while the port is still held, and the hold ends only right before the
        // server needs the port, which keeps the gap for another process short.
        metrics_hold_.hand_over();
        ASSERT_TRUE(server_.start({"--quiet", "--metrics", "127.0.0.1:" + std::to_string(metrics_port_)}))
            << server_.error();
        // Printed even with --quiet. Waiting for it means that no test body sends its first
        // request before the listener is up.
        ASSERT_TRUE(server_.wait_for_line("Server: metrics on http://127.0.0.1:", WAIT_MS));
    }
    // Every test on this fixture thus also requires a clean exit, whatever it did to the server
    // before.
    void TearDown() override { EXPECT_EQ(server_.stop(), 0); }

    server_process server_;
    held_port metrics_hold_;
    uint16_t metrics_port_ = 0;
};

TEST_F(MetricsServer, ExpositionOfARealServerPassesPromtoolAndCountsPlayers) {
    REQUIRE_TOOL("/usr/bin/promtool");
    auto alice = said_hello(server_.port(), "alice", 1);
    ASSERT_TRUE(alice);
    std::unique_ptr<room_info> room;
    // One client in one room makes each gauge and counter checked below exactly 1.
    ASSERT_TRUE(alice->create_room({.world = 21, .slots = 4}, room));

    std::string text = scrape_until(metrics_port_, "matchserver_players 1");
    for (const char* line : {"matchserver_players 1", "matchserver_connections 1", "matchserver_rooms 1",
                             "matchserver_room_members 1", "matchserver_rooms_created_total 1"})
        EXPECT_NE(("\n" + text).find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n"
                                                                                          << text;
    // These values differ from run to run, so only their presence is checked.
    for (const char* name :
         {"process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_open_fds ",
          "process_start_time_seconds ", "matchserver_turn_seconds_count "})
        EXPECT_NE(text.find(name), std::string::npos) << name;

    // A writable array, since mkstemp puts the real name in place of the X characters.
    char path[] = "/tmp/matchserver-metrics-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    // promtool reads the exposition from standard input; the shell is there only for the
    // redirection.
    auto check =
        run_command({"/bin/sh", "-c", std::string("/usr/bin/promtool check metrics < ") + path}, 20000);
    unlink(path);
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;

    std::string status = http_get(metrics_port_, "/status");
    EXPECT_EQ(status.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << status;
    EXPECT_NE(status.find("\"worlds\":[{\"world\":21,\"rooms\":1,\"members\":1}]"), std::string::npos)
        << status;
}

// The probes a supervisor asks every few seconds: alive and ready, then ready
// no more once draining while still alive, and never a console line, however
// often they are asked.
TEST(Metrics, HealthAndReadinessProbesAnswerWithoutAConsoleLine) {
    held_port metrics = held_port::pick();
    ASSERT_TRUE(metrics);
    uint16_t metrics_port = metrics.number();
    metrics.hand_over();
    server_process server;
    // Started without --quiet, so that a console line caused by a probe would appear and be
    // counted.
    ASSERT_TRUE(
        server.start({"--relay-threads", "2", "--metrics", "127.0.0.1:" + std::to_string(metrics_port)}))
        << server.error();
    ASSERT_TRUE(server.wait_for_line("Server: status page on http://127.0.0.1:", WAIT_MS));
    auto owner = said_hello(server.port(), "owner", 1);
    ASSERT_TRUE(owner);
    std::unique_ptr<room_info> room;
    // The room has a second use further down: a draining server stops once its last room has
    // ended, and this one keeps it running while the probes are asked again.
    ASSERT_TRUE(owner->create_room({.world = 2, .slots = 4}, room));
    ASSERT_TRUE(server.wait_for_line("Server: 1 player online, 1 room", WAIT_MS));
    // Counted only after the status line for this player and room has arrived, so that no line
    // from the preparation can slip in later and look like a probe's.
    size_t lines_before = server.process().lines().size();

    for (int i = 0; i < 200; ++i) {
        // Even rounds add a query string and odd ones do not; both must give the same bytes as the
        // plain path. With the comparison request that makes 400 probes in 200 rounds.
        std::string alive = http_get(metrics_port, i % 2 ? "/healthz" : "/healthz?probe=docker");
        ASSERT_EQ(alive, http_get(metrics_port, "/healthz")) << "a probe's answer holds no changing part";
        ASSERT_EQ(alive.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << alive;
        ASSERT_EQ(body_of(alive), "ok\n");
    }
    std::string ready = http_get(metrics_port, "/readyz");
    EXPECT_EQ(ready.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ready;
    EXPECT_EQ(body_of(ready), "ready\n");
    // HEAD gets the same status line as GET but must carry no body.
    std::string head = http_exchange(metrics_port, "HEAD /healthz HTTP/1.1\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_EQ(body_of(head), "");
    std::string post = http_exchange(metrics_port, "POST /readyz HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(post.rfind("HTTP/1.1 405 ", 0), 0u) << post;

    ASSERT_TRUE(server.process().send_signal(SIGUSR1));
    ASSERT_TRUE(server.wait_for_line("Server: draining:", WAIT_MS));
    std::string draining = http_get(metrics_port, "/readyz");
    EXPECT_EQ(draining.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << draining;
    EXPECT_EQ(body_of(draining), "draining\n");
    EXPECT_EQ(body_of(http_get(metrics_port, "/healthz")), "ok\n") << "a draining server is alive";

    auto lines = server.process().lines();
    ASSERT_GE(lines.size(), lines_before + 1);
    // The drain's own line is the single one allowed since the count was taken, for all the probes
    // before and after the signal.
    EXPECT_EQ(lines.size(), lines_before + 1) << "only the drain's line: " << lines.back();
    EXPECT_EQ(server.stop(), 0);
}

// Garbage, trickles, huge requests and floods of connections at the metrics
// port: the game answers all along, the listener serves again afterwards and
// the server's memory does not follow the attack's size.
TEST_F(MetricsServer, HostileHttpClientsNeverStallTheGameNorGrowMemory) {
    auto bob = said_hello(server_.port(), "bob", 2);
    ASSERT_TRUE(bob);
    pid_t pid = server_.process().pid();
    // Measured with the player already connected, so that the difference taken later covers the
    // attack alone.
    long rss_before = resident_kib(pid);
    ASSERT_GT(rss_before, 0);

    std::atomic<bool> attacking{true};
    std::thread attacker([&] {
        std::vector<int> trickles;
        for (int i = 0; i < 40; ++i) {  // more than the listener holds
            int fd = connect_loopback(metrics_port_);
            if (fd >= 0) {
                // The request stops in the middle of its path and the socket stays open until the
                // rounds are over, so these connections occupy the listener throughout.
                // MSG_NOSIGNAL matters because the server may have closed the connection: SIGPIPE
                // would end the test process.
                send(fd, "GET /metr", 9, MSG_NOSIGNAL);
                trickles.push_back(fd);
            }
        }
        // The explicit length 5 is needed because the bytes include a zero, at which a plain C
        // string would end after three.
        const std::string garbage =
            std::string("\x16\x03\x01\x00\xff", 5) + std::string(3000, '\xAA') + "\r\n\r\n";
        // 4 MiB of one header line with no blank line after it, so the head never ends. It is sent
        // in every hundredth round, at most 10 times.
        const std::string huge = "GET /metrics HTTP/1.1\r\nX: " + std::string(4 << 20, 'z');
        for (int round = 0; round < 1000 && attacking.load(); ++round) {
            int fd = connect_loopback(metrics_port_);
            if (fd < 0) continue;
            // Without this, sending the 4 MiB could block until the server reads. Now send takes
            // what fits in the socket buffer and the attack moves on.
            fcntl(fd, F_SETFL, O_NONBLOCK);
            const std::string& bytes = round % 100 == 0 ? huge : garbage;
            send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            close(fd);
        }
        for (int fd : trickles) {
            send(fd, "i", 1, MSG_NOSIGNAL);  // one more byte, never the end of the head
            close(fd);
        }
    });

    std::vector<double> round_trips_ms;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Ends after 2000 round trips or 3 seconds, whichever comes first.
    for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < until; ++i) {
        auto start = std::chrono::steady_clock::now();
        uint32_t reported = 0;
        // Uses the game connection, not the metrics port: an answer shows that the game is served
        // while the listener is under load.
        auto r = bob->latency_update(0, reported);
        ASSERT_TRUE(r) << "the game stopped answering during the attack: " << client_describe(r);
        round_trips_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    // Set before the join, so that the attacker stops after its current round instead of finishing
    // all 1000.
    attacking.store(false);
    attacker.join();
    // Sorted for the figures printed below: with 2000 samples the median is element 1000 and the
    // maximum the last. They are only printed; the test sets no limit on them beyond the client's
    // time-out.
    std::sort(round_trips_ms.begin(), round_trips_ms.end());
    std::printf("game round trips during the attack: %zu, median %.3f ms, max %.3f ms\n",
                round_trips_ms.size(), round_trips_ms[round_trips_ms.size() / 2], round_trips_ms.back());

    // Retried because the listener may still be clearing the attack's connections. The count is
    // still 1: HTTP clients are not players.
    std::string after = scrape_until(metrics_port_, "matchserver_players 1");
    EXPECT_NE(after.find("matchserver_players 1\n"), std::string::npos)
        << "the listener serves again: " << after;
    long rss_after = resident_kib(pid);
    std::printf("resident memory: %ld KiB before, %ld KiB after\n", rss_before, rss_after);
    // The attack sent tens of megabytes; the listener keeps at most a few KiB per connection.
    EXPECT_LT(rss_after - rss_before, 16 * 1024) << "resident memory grew with the attack";

    // The head is not finished here either, so the refusal has to come from its size alone,
    // without waiting for a blank line.
    std::string too_large =
        http_exchange(metrics_port_, "GET /metrics HTTP/1.1\r\nX: " + std::string(20000, 'a'));
    EXPECT_EQ(too_large.rfind("HTTP/1.1 431 ", 0), 0u) << too_large.substr(0, 100);
    // Here the head is complete but holds no request line, which gives 400 instead of 431.
    std::string bad = http_exchange(metrics_port_, "\x01\x02\x03\r\n\r\n");
    EXPECT_EQ(bad.rfind("HTTP/1.1 400 ", 0), 0u) << bad.substr(0, 100);
}

TEST(Metrics, WithoutTheOptionThereIsNoListenerAndTheConsoleIsUnchanged) {
    server_process server;
    ASSERT_TRUE(server.start()) << server.error();
    // The start returns at the first line; the second may still be on its way.
    ASSERT_TRUE(server.process().wait_for_line("Players join", 5000, child_stream::out));
    auto lines = server.process().lines();
    // Exactly two lines: a line about a metrics listener would be a third.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              "Players join with this machine's address and port (TCP and UDP). Ctrl+C stops the server.");
    EXPECT_EQ(server.stop(), 0);
}

TEST(Metrics, AnAddressInUseOrMalformedFailsTheStart) {
    held_port metrics = held_port::pick();
    ASSERT_TRUE(metrics);
    // The port is kept and listened on until the test ends, so the server cannot bind it.
    ASSERT_EQ(listen(metrics.tcp_socket(), 1), 0);
    uint16_t port = metrics.number();
    // A free game port of its own, so that the metrics address is the only reason left for the
    // start to fail.
    held_port game = held_port::pick();
    ASSERT_TRUE(game);
    game.hand_over();
    auto taken = run_command({server_binary(), "--port", std::to_string(game.number()), "--metrics",
                              "127.0.0.1:" + std::to_string(port)},
                             WAIT_MS);
    EXPECT_EQ(taken.exit_code, 1) << taken.out << taken.err;
    // The reason is the system's text, as for the game port.
    EXPECT_NE(taken.out.find("Server: cannot serve metrics on 127.0.0.1:" + std::to_string(port) + ": "),
              std::string::npos)
        << taken.out;
    EXPECT_NE(taken.out.find("in use"), std::string::npos) << taken.out;

    // A host name is refused as a malformed option: exit code 2 and a message on standard error,
    // where the failed bind above gives 1 and a line on standard output.
    auto malformed = run_command({server_binary(), "--metrics", "localhost:9188"}, WAIT_MS);
    EXPECT_EQ(malformed.exit_code, 2);
    EXPECT_EQ(malformed.err.rfind("--metrics: \"localhost:9188\" is not IPV4ADDRESS:PORT", 0), 0u)
        << malformed.err;
}

// ---------------------------------------------------------------- drain

TEST(Drain, RefusesNewRoomsServesTheRestAndStopsAfterTheLastRoom) {
    server_process server;
    ASSERT_TRUE(server.start()) << server.error();
    auto owner = said_hello(server.port(), "owner", 1);
    ASSERT_TRUE(owner);
    std::unique_ptr<room_info> room;
    // Handed over when its owner leaves, so the room outlives the owner.
    ASSERT_TRUE(owner->create_room({.world = 2, .slots = 4, .flags = ROOM_FLAG_HANDOVER}, room));

    ASSERT_TRUE(server.process().send_signal(SIGUSR1));
    ASSERT_TRUE(server.wait_for_line("Server: draining: no new rooms; stopping once the last room has ended",
                                     WAIT_MS))
        << server.process().text();

    auto late = said_hello(server.port(), "late", 2);  // hellos are still served
    ASSERT_TRUE(late);
    std::unique_ptr<room_info> refused;
    auto r = late->create_room({.world = 2, .slots = 4}, refused);
    // A drain refuses a room with the error code and text for having no room left. The connection
    // survives the refusal, as the join below shows.
    EXPECT_TRUE(r.is_server_error(ERR_IN_USE)) << client_describe(r);
    EXPECT_EQ(r.text, "no room left");
    std::unique_ptr<room_info> joined;
    ASSERT_TRUE(late->join_room(room->room_id, std::nullopt, nullptr, joined));

    // A second request changes nothing, and a room in use keeps the server up.
    ASSERT_TRUE(server.process().send_signal(SIGUSR1));
    // Time enough for a wrong stop, or a second announcement, to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(server.process().running());
    auto lines = server.process().lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("draining") != std::string::npos; }),
              1);

    ASSERT_TRUE(owner->leave_room(room->room_id));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_TRUE(server.process().running()) << "the room still has a member";
    // The last member leaves, which ends the room. No signal follows, so the exit awaited next is
    // the server's own decision.
    ASSERT_TRUE(late->leave_room(room->room_id));
    auto code = server.process().wait_exit(WAIT_MS);
    ASSERT_TRUE(code.has_value()) << "the server did not stop after its last room ended";
    EXPECT_EQ(*code, 0);
    // The process has already ended and only its remaining output is to be collected, hence the
    // short wait. "late" was still connected when the server stopped.
    EXPECT_TRUE(server.wait_for_line("Server: late disconnected", 100)) << "a stop like SIGTERM's";
}

// ---------------------------------------------------------------- service manager notifications

class notify_socket {
  public:
    // Plays the manager's end: a datagram socket bound to a name that the server is given in
    // NOTIFY_SOCKET. A constructor cannot return a failure, so the test asks bound() first. The
    // process id and a random number keep runs side by side from taking the same name.
    explicit notify_socket(bool abstract) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        std::string name =
            "matchserver-test-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}());
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        socklen_t len;
        if (abstract) {
            name_ = "@" + name;
            // An abstract name starts with a zero byte, here left from the zeroed structure; the
            // "@" stands for it in the environment variable.
            memcpy(a.sun_path + 1, name.data(), name.size());
            // Every byte within the length belongs to an abstract name, trailing zeros included,
            // so the length must be exact: for a 30-character name, the offset of sun_path plus
            // 31. With the full structure size the socket would have another name and the server
            // would not reach it.
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        } else {
            name_ = "/tmp/" + name;
            memcpy(a.sun_path, name_.data(), name_.size());
            len = sizeof a;
        }
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
    }
    ~notify_socket() {
        close(fd_);
        // Only a socket file outlives its descriptor; an abstract name disappears with the close.
        if (name_[0] == '/') unlink(name_.c_str());
    }
    bool bound() const { return bound_; }
    const std::string& name() const { return name_; }
    // The next notification that starts with `prefix`, within the time-out.
    std::optional<std::string> wait_for(const std::string& prefix, int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        char buf[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // Waits in slices of 50 ms, so a call overruns its deadline by about one slice at
            // most.
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) continue;
            std::string text(buf, static_cast<size_t>(n));
            // Notifications that do not match are recorded but used up: a later call cannot find
            // them again. Tests therefore have to wait in the order in which the server sends.
            received_.push_back(text);
            if (text.rfind(prefix, 0) == 0) return text;
        }
        return std::nullopt;
    }
    const std::vector<std::string>& received() const { return received_; }

  private:
    int fd_ = -1;
    bool bound_ = false;
    std::string name_;
    std::vector<std::string> received_;
};

TEST(Notify, ReadyStatusWatchdogAndStoppingReachTheManagersSocket) {
    struct notify_case {
        const char* what;
        bool abstract;
        bool other_watchdog_pid;
    };
    const notify_case cases[] = {
        {"abstract socket", true, false},
        {"socket file", false, false},
        {"watchdog meant for another process", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        notify_socket manager(c.abstract);
        ASSERT_TRUE(manager.bound());
        server_process server;
        {
            // The server takes over the environment when it starts, so the variables are needed
            // for this block only.
            scoped_env env;
            env.set("NOTIFY_SOCKET", manager.name());
            // In microseconds: 200000 is 200 ms, and a ping is due at half of that, every 100 ms.
            env.set("WATCHDOG_USEC", "200000");
            // Process 1 is not the server, so the watchdog request is not meant for it and no ping
            // may come.
            if (c.other_watchdog_pid) env.set("WATCHDOG_PID", "1");
            ASSERT_TRUE(server.start({"--quiet"})) << server.error();
        }
        EXPECT_TRUE(manager.wait_for("READY=1", WAIT_MS));
        auto alice = said_hello(server.port(), "alice", 7);
        ASSERT_TRUE(alice);
        auto status = manager.wait_for("STATUS=1 player online, 0 rooms", WAIT_MS);
        EXPECT_TRUE(status) << "received: " << ::testing::PrintToString(manager.received());

        int pings = 0;
        // Counts for one second, at most one ping per call. About 10 are due; asking for 4 leaves
        // room for a slow machine.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
             std::chrono::steady_clock::now() < until;)
            pings += manager.wait_for("WATCHDOG=1", 50).has_value();
        if (c.other_watchdog_pid)
            EXPECT_EQ(pings, 0);
        else
            EXPECT_GE(pings, 4) << "a ping every 100 ms is due";  // half of WATCHDOG_USEC

        ASSERT_TRUE(server.process().send_signal(SIGTERM));
        EXPECT_TRUE(manager.wait_for("STOPPING=1", WAIT_MS));
        // The exit code is optional: if the server has not stopped in time there is no value,
        // which does not equal 0 and fails the check as well.
        EXPECT_EQ(server.process().wait_exit(WAIT_MS), 0);
    }
}

}  // namespace
