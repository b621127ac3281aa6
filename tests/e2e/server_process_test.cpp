// The child-process helper itself: captured lines, exit codes, time-outs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "port_range.h"
#include "server_process.h"

namespace {

TEST(ChildProcess, CapturesBothStreamsAndTheExitCode) {
    auto r = run_command({"/bin/sh", "-c", "echo one; echo two >&2; printf tail; exit 3"}, 5000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "one\ntail\n");
    EXPECT_EQ(r.err, "two\n");
}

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
    ASSERT_TRUE(p.start({"/bin/sh", "-c", "echo ready; exec sleep 30"}, error)) << error;
    EXPECT_EQ(p.wait_for_line("ready", 5000), "ready");
    EXPECT_FALSE(p.wait_for_line("never printed", 50));
    EXPECT_TRUE(p.send_signal(SIGTERM));
    EXPECT_EQ(p.wait_exit(5000), 128 + SIGTERM);
}

TEST(TestPorts, RangeTextIsParsedOrRefused) {
    struct row {
        const char* text;
        bool valid;
        uint16_t low, high;
    };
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

TEST(TestPorts, PicksStayInsideTheRangeFromTheEnvironment) {
    const char* before = std::getenv("MATCHSERVER_TEST_PORTS");
    std::string saved = before ? before : "";
    setenv("MATCHSERVER_TEST_PORTS", "41000-41019", 1);
    for (int i = 0; i < 20; ++i) {
        uint16_t port = find_free_port();
        EXPECT_GE(port, 41000);
        EXPECT_LE(port, 41019);
    }
    setenv("MATCHSERVER_TEST_PORTS", "41019-41000", 1);
    EXPECT_EQ(find_free_port(), 0);
    if (before) {
        setenv("MATCHSERVER_TEST_PORTS", saved.c_str(), 1);
    } else {
        unsetenv("MATCHSERVER_TEST_PORTS");
    }
}

TEST(ServerProcess, StartsOnAFreePortAndStopsOnSigterm) {
    server_process s;
    ASSERT_TRUE(s.start({"--quiet"})) << s.error();
    EXPECT_NE(s.port(), 0);
    EXPECT_TRUE(s.process().running());
    EXPECT_EQ(s.stop(), 0);
}

}  // namespace
