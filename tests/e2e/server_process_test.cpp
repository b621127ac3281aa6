// The child-process helper itself: captured lines, exit codes, time-outs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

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

TEST(ServerProcess, StartsOnAFreePortAndStopsOnSigterm) {
    server_process s;
    ASSERT_TRUE(s.start({"--quiet"})) << s.error();
    EXPECT_NE(s.port(), 0);
    EXPECT_TRUE(s.process().running());
    EXPECT_EQ(s.stop(), 0);
}

}  // namespace
