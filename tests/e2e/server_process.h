// Child processes for end-to-end tests: start a program with its standard
// output and error captured line by line, wait for a line, send a signal, wait
// for the exit with a time-out. `server_process` starts the real matchserver
// on a port free for both TCP and UDP and waits for its start-up line, with
// --relay-threads N when MATCHSERVER_TEST_RELAY_THREADS=N is set; a sanitizer
// report on its standard error fails the test. Every wait has a time-out; a
// child still running at destruction is killed.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "port_range.h"

enum class child_stream { out, err, any };

class child_process {
  public:
    child_process() = default;
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // argv[0] is the program path. False (with `error` set) when it cannot start.
    bool start(const std::vector<std::string>& argv, std::string& error);
    bool running();
    pid_t pid() const { return pid_; }

    // The first captured line at or after index `from` (counted in that
    // stream's lines) containing `substring`, waiting up to timeout_ms.
    std::optional<std::string> wait_for_line(std::string_view substring, int timeout_ms,
                                             child_stream stream = child_stream::any, size_t from = 0);
    std::vector<std::string> lines(child_stream stream = child_stream::out);
    // All captured text of a stream, lines joined with '\n'.
    std::string text(child_stream stream = child_stream::out);

    bool send_signal(int sig);
    // The exit code (128 + signal number for a child killed by a signal), or
    // nothing when it has not exited within the time-out.
    std::optional<int> wait_exit(int timeout_ms);
    // SIGKILL, then reap.
    void kill_now();
    // The exit code once the child has exited, without waiting for the end of
    // its output, which a process it started may still be writing.
    std::optional<int> exit_code();

  private:
    void read_output(int out_fd, int err_fd);
    bool reap(bool block);

    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::string> out_lines_;
    std::vector<std::string> err_lines_;
    bool output_done_ = false;
};

struct run_result {
    int exit_code = -1;  // -1 when it did not finish in time (it was killed)
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs a program to its end (killed after timeout_ms) and returns what it printed.
run_result run_command(const std::vector<std::string>& argv, int timeout_ms);

// Path of matchserver, and of another program built into the same folder.
// Variables set for the programs a test starts (they inherit the test's
// environment at their start), taken out again at the end of the scope.
struct scoped_env {
    std::vector<std::string> names;
    void set(const std::string& name, const std::string& value) {
        setenv(name.c_str(), value.c_str(), 1);
        names.push_back(name);
    }
    ~scoped_env() {
        for (const auto& n : names)
            unsetenv(n.c_str());
    }
};

std::string server_binary();
std::string sibling_binary(const std::string& name);

class server_process {
  public:
    static constexpr int SERVER_START_TIMEOUT_MS = 5000;

    server_process() = default;
    ~server_process();
    server_process(const server_process&) = delete;
    server_process& operator=(const server_process&) = delete;

    // Starts matchserver --port N plus extra_args on a held port and waits for
    // "Server: listening on TCP and UDP port N". The port's claim is kept for
    // the life of this object. Where the range overlaps the kernel's ephemeral
    // ports, the kernel can still give the port to some socket (a connection's
    // local port, a bind to port 0) between the hand-over and the server's
    // bind; then it starts again on another port.
    bool start(const std::vector<std::string>& extra_args = {}, int timeout_ms = SERVER_START_TIMEOUT_MS);
    uint16_t port() const { return port_.number(); }
    const std::string& error() const { return error_; }
    child_process& process() { return *process_; }

    std::optional<std::string> wait_for_line(std::string_view substring, int timeout_ms, size_t from = 0) {
        return process_->wait_for_line(substring, timeout_ms, child_stream::out, from);
    }
    size_t line_count() { return process_->lines(child_stream::out).size(); }
    // SIGTERM and wait for the exit; the exit code, or nothing on time-out.
    std::optional<int> stop(int timeout_ms = 5000);

  private:
    std::unique_ptr<child_process> process_ = std::make_unique<child_process>();
    held_port port_;
    std::string error_;
};

// HTTP over 127.0.0.1 for the metrics listener's tests: a connection to the
// port (-1 when refused), one exchange read until the server closes or the
// time-out, and a GET of a path.
constexpr int HTTP_WAIT_MS = 5000;
int connect_loopback(uint16_t port);
std::string http_exchange(uint16_t port, const std::string& request, int timeout_ms = HTTP_WAIT_MS);
std::string http_get(uint16_t port, const std::string& path);
