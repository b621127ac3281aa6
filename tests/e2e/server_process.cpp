// Child processes for the end-to-end tests; see server_process.h.
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using steady = std::chrono::steady_clock;

// Clamped at zero so an overdue deadline never gives a negative wait. The cast drops fractions, so
// 0.4 ms left already counts as 0, which wait_exit takes as expired.
int ms_left(steady::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Splits complete lines off `pending` into `lines`.
void take_lines(std::string& pending, std::vector<std::string>& lines) {
    // With pending "a\r\nb\nc", the loop adds "a" and "b" and leaves "c" for the next read. A '\r'
    // is dropped only once its '\n' has arrived, so a pair split across two reads is still
    // handled.
    size_t start = 0;
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
        std::string line = pending.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = nl + 1;
    }
    pending.erase(0, start);
}

}  // namespace

// The kill comes first because the reader thread runs until both pipes end. It must be joined
// before the members go, since it uses them through this, and destroying a joinable std::thread
// terminates the program.
child_process::~child_process() {
    if (pid_ > 0 && !exit_code_) kill_now();
    if (reader_.joinable()) reader_.join();
}

bool child_process::start(const std::vector<std::string>& argv, std::string& error) {
    if (argv.empty()) {
        error = "no program given";
        return false;
    }
    // The -1 values let the cleanup below tell which pipes were opened before one failed.
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, exec_pipe[2] = {-1, -1};
    // Close-on-exec keeps the extra descriptors out of the new program; the copies dup2 makes on 1
    // and 2 don't carry the flag and survive.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
        pipe2(exec_pipe, O_CLOEXEC) != 0) {
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], exec_pipe[0], exec_pipe[1]})
            if (fd >= 0) close(fd);
        error = "pipe failed";
        return false;
    }
    // Built before the fork because growing a vector allocates memory, which the child must not
    // do. The pointers refer into argv's own strings.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], exec_pipe[0], exec_pipe[1]})
            close(fd);
        error = "fork failed";
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Returns only on failure, and takes args[0] as a path without searching PATH.
        execv(args[0], args.data());
        int code = errno;
        ssize_t ignored = write(exec_pipe[1], &code, sizeof code);
        (void)ignored;
        // _exit skips the exit handlers and stdio buffers copied from the test process, which exit
        // would run and flush a second time.
        _exit(127);
    }
    // The parent has to drop its write ends, or the reads on these pipes would never see the end,
    // even after the child is gone.
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(exec_pipe[1]);
    pid_ = pid;
    // The exec pipe closes on a successful exec and carries errno on a failed one.
    int code = 0;
    // Blocks until the child has either run the new program (end of file, n is 0) or sent its
    // errno (n is the size of an int).
    ssize_t n = read(exec_pipe[0], &code, sizeof code);
    close(exec_pipe[0]);
    // From here the reader thread owns both read ends and closes them.
    reader_ = std::thread([this, o = out_pipe[0], e = err_pipe[0]] { read_output(o, e); });
    // The child exists even though the exec failed, so wait_exit reaps it and joins the reader
    // before returning.
    if (n == static_cast<ssize_t>(sizeof code)) {
        error = "cannot run " + argv[0] + ": " + std::strerror(code);
        wait_exit(2000);
        return false;
    }
    return true;
}

void child_process::read_output(int out_fd, int err_fd) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string pending[2];
    int open_count = 2;
    char buf[4096];
    while (open_count > 0) {
        if (poll(fds, 2, 200) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A closed stream has its fd set to -1, which poll ignores, so the other stream can go
            // on alone.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                // Only the line lists need the lock; pending belongs to this thread alone.
                std::lock_guard lock(mu_);
                pending[i].append(buf, static_cast<size_t>(n));
                take_lines(pending[i], i == 0 ? out_lines_ : err_lines_);
                changed_.notify_all();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // Reached at end of file or on a real read error; either way this stream is finished.
            close(fds[i].fd);
            fds[i].fd = -1;
            --open_count;
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    std::lock_guard lock(mu_);
    // A last line without its line break still counts.
    if (!pending[0].empty()) out_lines_.push_back(pending[0]);
    if (!pending[1].empty()) err_lines_.push_back(pending[1]);
    // Set under the same lock that adds the last lines, so a waiter that sees it has all the
    // output to search.
    output_done_ = true;
    changed_.notify_all();
}

// Rescans from index `from` after each wake-up and returns a copy of the first match. With
// child_stream::any, `from` applies to each list separately, and standard output is searched
// before standard error.
std::optional<std::string> child_process::wait_for_line(std::string_view substring, int timeout_ms,
                                                        child_stream stream, size_t from) {
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lock(mu_);
    for (;;) {
        for (auto* lines : {&out_lines_, &err_lines_}) {
            bool wanted =
                stream == child_stream::any || (stream == child_stream::out) == (lines == &out_lines_);
            if (!wanted) continue;
            for (size_t i = from; i < lines->size(); ++i)
                if ((*lines)[i].find(substring) != std::string::npos) return (*lines)[i];
        }
        // Tested after the scan, so a timeout of 0 still checks the lines collected so far, and
        // finished output ends the wait early.
        if (output_done_ || steady::now() >= deadline) return std::nullopt;
        changed_.wait_until(lock, deadline);
    }
}

std::vector<std::string> child_process::lines(child_stream stream) {
    std::lock_guard lock(mu_);
    if (stream == child_stream::err) return err_lines_;
    if (stream == child_stream::out) return out_lines_;
    // The two streams are joined one after the other, not in order of arrival.
    auto all = out_lines_;
    all.insert(all.end(), err_lines_.begin(), err_lines_.end());
    return all;
}

std::string child_process::text(child_stream stream) {
    std::string all;
    for (const auto& l : lines(stream))
        all += l + "\n";
    return all;
}

// True means there is nothing left to wait for. The exit code is recorded once and stops later
// calls from using the pid, which the system may give to another process after waitpid.
bool child_process::reap(bool block) {
    if (pid_ <= 0 || exit_code_) return true;
    int status = 0;
    pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r != pid_) return false;
    // A death by signal is coded the way shells do it: SIGKILL, number 9, gives 137.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

bool child_process::running() {
    return pid_ > 0 && !reap(false);
}

bool child_process::send_signal(int sig) {
    // running() reaps a finished child first, so the signal can't go to a pid that has already
    // been released.
    return running() && ::kill(pid_, sig) == 0;
}

// Polls every 5 ms and checks at least once, so a timeout of 0 asks only whether the child has
// ended. The timeout covers the exit, not the join that follows.
std::optional<int> child_process::wait_exit(int timeout_ms) {
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    while (!reap(false)) {
        if (ms_left(deadline) == 0) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The pipes reach their end once the child is gone; collect the last lines.
    if (reader_.joinable()) reader_.join();
    return exit_code_;
}

void child_process::kill_now() {
    if (pid_ <= 0 || exit_code_) return;
    ::kill(pid_, SIGKILL);
    // Blocks until the killed child is reaped, but doesn't join the reader; a caller that needs
    // the complete output calls wait_exit afterwards.
    reap(true);
}

std::optional<int> child_process::exit_code() {
    reap(false);
    return exit_code_;
}

run_result run_command(const std::vector<std::string>& argv, int timeout_ms) {
    run_result result;
    child_process p;
    std::string error;
    if (!p.start(argv, error)) {
        // A failed start is reported through err, since the program itself produced no output.
        result.err = error;
        return result;
    }
    auto code = p.wait_exit(timeout_ms);
    if (!code) {
        result.timed_out = true;
        p.kill_now();
        // The child is already reaped here; this call joins the reader so that the text below is
        // complete.
        p.wait_exit(2000);
    } else {
        result.exit_code = *code;
    }
    result.out = p.text(child_stream::out);
    result.err = p.text(child_stream::err);
    return result;
}

// MATCHSERVER_UNDER_TEST runs the tests against another build, for figures
// of an older one side by side.
std::string server_binary() {
    const char* other = getenv("MATCHSERVER_UNDER_TEST");
    // An empty variable counts as unset.
    return other && *other ? other : MATCHSERVER_BIN;
}

std::string sibling_binary(const std::string& name) {
    std::string server = server_binary();
    size_t slash = server.rfind('/');
    // Keeps the slash: "/a/b/server" with name "x" gives "/a/b/x". Without a slash the name is
    // returned alone.
    return (slash == std::string::npos ? std::string() : server.substr(0, slash + 1)) + name;
}

namespace {

// The relay-thread count of every server a test starts, when the test run
// asks for one (the relay's tests run with several).
std::vector<std::string> relay_thread_args() {
    const char* n = std::getenv("MATCHSERVER_TEST_RELAY_THREADS");
    if (!n || !*n) return {};
    return {"--relay-threads", n};
}

}  // namespace

// A server built with a sanitizer reports what it found on standard error
// and may still exit cleanly; any such report fails the test that ran it.
server_process::~server_process() {
    if (process_->running()) {
        process_->send_signal(SIGTERM);
        // wait_exit also joins the reader, so a report written during shutdown is in the text
        // searched below.
        if (!process_->wait_exit(3000)) process_->kill_now();
    }
    std::string err = process_->text(child_stream::err);
    for (const char* report : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:"})
        if (err.find(report) != std::string::npos) {
            ADD_FAILURE() << "matchserver reported:\n" << err;
            // One failure is enough, as the message already holds the whole of standard error.
            break;
        }
}

// Tries up to three ports, but only a "cannot listen" line leads to another try; any other failure
// returns at once with error_ set.
bool server_process::start(const std::vector<std::string>& extra_args, int timeout_ms) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = held_port::pick();
        if (!port_) {
            error_ = "no free port";
            return false;
        }
        std::string port = std::to_string(port_.number());
        std::vector<std::string> argv = {server_binary(), "--port", port};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        port_.hand_over();
        for (const std::string& a : relay_thread_args())
            argv.push_back(a);
        process_ = std::make_unique<child_process>();
        if (!process_->start(argv, error_)) return false;
        // Returns early if the output ends, so a server that dies at start-up doesn't use up the
        // whole timeout.
        if (process_->wait_for_line("Server: listening on TCP and UDP port " + port, timeout_ms,
                                    child_stream::out)) {
            // The metrics listener starts after the game port: a test that
            // asks it at once must find it listening.
            if (std::find(extra_args.begin(), extra_args.end(), "--metrics") != extra_args.end())
                process_->wait_for_line("Server: metrics on http://", timeout_ms, child_stream::out);
            return true;
        }
        // Timeout 0 only searches the lines already collected.
        bool taken = process_->wait_for_line("cannot listen", 0, child_stream::out).has_value();
        // A server that couldn't listen gets 2 seconds to exit by itself; any other is killed
        // unless it has already ended.
        if (!process_->wait_exit(taken ? 2000 : 0)) process_->kill_now();
        error_ = "no start-up line within " + std::to_string(timeout_ms) + " ms; output:\n" +
                 process_->text(child_stream::any);
        if (!taken) return false;
        std::fprintf(stderr, "port %s was taken before the server bound it; trying another\n", port.c_str());
    }
    return false;
}

std::optional<int> server_process::stop(int timeout_ms) {
    // The signal fails if the server has already exited, and wait_exit(0) then returns its
    // recorded code.
    if (!process_->send_signal(SIGTERM)) return process_->wait_exit(0);
    return process_->wait_exit(timeout_ms);
}

// The caller owns the returned descriptor and must close it; -1 means the connection failed.
int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string http_exchange(uint16_t port, const std::string& request, int timeout_ms) {
    int fd = connect_loopback(port);
    if (fd < 0) return "";
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
    // end the test process.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string response;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 100 ms so that the deadline is checked again even when nothing
        // arrives.
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // The response ends when the peer closes; if it keeps the connection open, the loop runs
        // to the deadline and returns what has arrived.
        if (n <= 0) break;
        response.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return response;
}

std::string http_get(uint16_t port, const std::string& path) {
    return http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", HTTP_WAIT_MS);
}
