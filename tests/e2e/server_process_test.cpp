// The child-process helper itself: captured lines, exit codes, time-outs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <string>

#include "port_range.h"
#include "server_process.h"

namespace {

// "tail" is printed without a newline, yet r.out is expected to end in one. The captured text is
// rebuilt from lines, so a test cannot tell from it whether the last line was terminated.
TEST(ChildProcess, CapturesBothStreamsAndTheExitCode) {
    auto r = run_command({"/bin/sh", "-c", "echo one; echo two >&2; printf tail; exit 3"}, 5000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "one\ntail\n");
    EXPECT_EQ(r.err, "two\n");
}

// The kill at 200 ms is reported through timed_out and the placeholder -1, not as 128 + 9 = 137.
// The 5 s bound shows that the call did not sit out the 30 s sleep.
TEST(ChildProcess, ProgramThatRunsTooLongIsKilled) {
    auto start = std::chrono::steady_clock::now();
    auto r = run_command({"/bin/sleep", "30"}, 200);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ChildProcess, MissingProgramIsReportedAtStart) {
    child_process p;
    std::string error;
    EXPECT_FALSE(p.start({"/nonexistent/program"}, error));
    EXPECT_NE(error.find("cannot run"), std::string::npos) << error;
}

TEST(ChildProcess, WaitsForALineAndReportsTheSignalThatEndedIt) {
    child_process p;
    std::string error;
    // With exec the shell becomes the sleep, so the signal below reaches the sleeping process
    // itself. Without it the signal could end just the shell and leave a sleep behind that still
    // holds the output open.
    ASSERT_TRUE(p.start({"/bin/sh", "-c", "echo ready; exec sleep 30"}, error)) << error;
    EXPECT_EQ(p.wait_for_line("ready", 5000), "ready");
    // A wait for a line that never comes lasts its full time-out, so this one is short.
    EXPECT_FALSE(p.wait_for_line("never printed", 50));
    EXPECT_TRUE(p.send_signal(SIGTERM));
    // SIGTERM is 15, so the expected code is 143.
    EXPECT_EQ(p.wait_exit(5000), 128 + SIGTERM);
}

TEST(TestPorts, RangeTextIsParsedOrRefused) {
    struct row {
        const char* text;
        bool valid;
        uint16_t low, high;
    };
    // An unset variable and an empty one both give the default range. Both ends are inclusive, so
    // 1024-1024 is a range of one port. The low and high of refused rows are placeholders that the
    // loop does not compare.
    const row rows[] = {
        {nullptr, true, 20000, 32000},
        {"", true, 20000, 32000},
        {"40000-40100", true, 40000, 40100},
        {"1024-1024", true, 1024, 1024},
        {"65000-65535", true, 65000, 65535},
        {"40100-40000", false, 0, 0},
        {"80-90", false, 0, 0},
        {"40000-65536", false, 0, 0},
        {"40000", false, 0, 0},
        {"40000-40100x", false, 0, 0},
        {"-40000", false, 0, 0},
        {"a-b", false, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text ? r.text : "(unset)");
        auto range = parse_test_port_range(r.text);
        EXPECT_EQ(range.valid, r.valid);
        if (r.valid) {
            EXPECT_EQ(range.low, r.low);
            EXPECT_EQ(range.high, r.high);
        }
    }
}

// Sets MATCHSERVER_TEST_PORTS for one scope and puts the old value back.
class port_range_override {
  public:
    // The old value is copied into a string before setenv runs, because setenv may invalidate the
    // pointer that getenv returned.
    explicit port_range_override(const std::string& text) {
        const char* before = std::getenv("MATCHSERVER_TEST_PORTS");
        had_ = before != nullptr;
        if (had_) saved_ = before;
        setenv("MATCHSERVER_TEST_PORTS", text.c_str(), 1);
    }
    ~port_range_override() {
        if (had_) {
            setenv("MATCHSERVER_TEST_PORTS", saved_.c_str(), 1);
        } else {
            unsetenv("MATCHSERVER_TEST_PORTS");
        }
    }

  private:
    // Tells a variable that was unset from one that was set but empty; saved_ has a meaning only
    // when this is true.
    bool had_ = false;
    std::string saved_;
};

// Port 20005 gives "20005-20005", which leaves pick() a single candidate.
std::string one_port_range(uint16_t port) {
    return std::to_string(port) + "-" + std::to_string(port);
}

bool can_bind(int type, uint16_t port) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    // On Linux, sockets that all set this option can share a UDP port, or a TCP port on which none
    // of them listens. A refused bind despite the option is therefore the stronger result.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // as the server does
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

TEST(TestPorts, PicksStayInsideTheRangeFromTheEnvironment) {
    // Twenty ports of this run's own range, so other runs are not disturbed.
    auto range = parse_test_port_range(std::getenv("MATCHSERVER_TEST_PORTS"));
    ASSERT_TRUE(range.valid);
    // Both ends count, so twenty ports need a difference of 19, for example 20000 to 20019.
    ASSERT_GE(range.high - range.low, 19);
    uint16_t low = range.low, high = static_cast<uint16_t>(range.low + 19);
    {
        port_range_override narrow(std::to_string(low) + "-" + std::to_string(high));
        for (int i = 0; i < 20; ++i) {
            held_port port = held_port::pick();
            if (!port) continue;  // all twenty may be held by other tests just now
            EXPECT_GE(port.number(), low);
            EXPECT_LE(port.number(), high);
        }
    }
    // Both numbers are valid ports, but in the wrong order. pick() must then return nothing, not
    // fall back to the default range.
    port_range_override reversed(std::to_string(high) + "-" + std::to_string(low));
    EXPECT_FALSE(held_port::pick());
}

TEST(TestPorts, AHeldPortRefusesConnectionsAndCannotBeBound) {
    held_port port = held_port::pick();
    ASSERT_TRUE(port);
    EXPECT_FALSE(can_bind(SOCK_STREAM, port.number()));
    EXPECT_FALSE(can_bind(SOCK_DGRAM, port.number()));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port.number());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The held port is bound but nobody listens on it, so the kernel refuses the connection at
    // once. errno is read before close(), which could overwrite it.
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(fd);
}

// A port handed to a server stays claimed, so no other test picks it while the
// server starts; the Python helper respects the same claim.
TEST(TestPorts, AHandedOverPortIsNotPickedAgain) {
    held_port port = held_port::pick();
    ASSERT_TRUE(port);
    // From here on the sockets no longer guard the port, so the failures expected below must come
    // from the claim.
    port.hand_over();
    std::string only = one_port_range(port.number());
    port_range_override only_this(only);
    EXPECT_FALSE(held_port::pick()) << only;
    // env looks up python3 on the PATH and sets the range for that process.
    auto r = run_command({"/usr/bin/env", "MATCHSERVER_TEST_PORTS=" + only, "python3", "-c",
                          "import sys; sys.path.insert(0, '" SOURCE_DIR "/tests/tools'); import free_port; "
                          "print(free_port.held_port().number)"},
                         10000);
    // The exit code alone proves little: a missing python3 or a failed import is non-zero too. The
    // message naming the range shows that the claim was the reason.
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("no port of " + std::string(only)), std::string::npos) << r.err;
}

TEST(ServerProcess, StartsOnAFreePortAndStopsOnSigterm) {
    server_process s;
    ASSERT_TRUE(s.start({"--quiet"})) << s.error();
    EXPECT_NE(s.port(), 0);
    EXPECT_TRUE(s.process().running());
    // An exit code of 0, not 143, shows that the server caught SIGTERM and ended by itself.
    EXPECT_EQ(s.stop(), 0);
}

}  // namespace
