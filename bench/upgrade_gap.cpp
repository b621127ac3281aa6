// What players notice of a live upgrade: the real server with 64 players in
// 4 full rooms of 16, each sending relay datagrams to a room-mate at a
// game's rate, room data to its room and lobby requests one after another,
// upgraded in place K times in a row (SIGUSR2; the new binary is the
// server's own). Per hand-over: the time from the signal to the new
// process's line, the longest time between two datagrams in a row at any
// receiver around it (and the 99th percentile of those times), the longest
// trip of a datagram from sender to receiver (a stall shorter than the time
// between two datagrams shows there), the datagrams lost, and the latency of the lobby requests in flight
// meanwhile; then the medians over the K, and one line of key=value figures.
//
// The servers after the first are started by the one before; this program
// makes itself a child subreaper to reap each once its parent has gone, and
// stops whichever serves at the end. Exit status 1 when a hand-over failed or
// the players saw a fault (a closed connection, an event lost or twice).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/upgrade_load.h"
#include "load_util.h"

namespace {

constexpr int MAX_UPGRADES = 100;
constexpr int START_TIMEOUT_MS = 5000;
constexpr int HANDOVER_TIMEOUT_MS = 15000;
constexpr int EXIT_TIMEOUT_MS = 5000;
constexpr const char* HANDED_OVER = "Server: upgrade: handed over to pid ";
constexpr const char* TOOK_OVER = "Server: took over from pid ";

// The server's console, shared by every process of the chain: they all
// write to the pipes the first one was given.
class console_capture {
  public:
    ~console_capture() {
        if (reader_.joinable()) reader_.join();
    }
    void start(int fd) {
        reader_ = std::thread([this, fd] { read(fd); });
    }
    std::optional<std::string> wait_for(const std::string& text, size_t from, int timeout_ms) {
        std::unique_lock lock(mu_);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            for (size_t i = from; i < lines_.size(); ++i)
                if (lines_[i].find(text) != std::string::npos) return lines_[i];
            if (done_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
                for (size_t i = from; i < lines_.size(); ++i)
                    if (lines_[i].find(text) != std::string::npos) return lines_[i];
                return std::nullopt;
            }
        }
    }
    size_t count() {
        std::lock_guard lock(mu_);
        return lines_.size();
    }
    std::string since(size_t from) {
        std::lock_guard lock(mu_);
        std::string out;
        for (size_t i = from; i < lines_.size(); ++i)
            out += "  " + lines_[i] + "\n";
        return out;
    }

  private:
    void read(int fd) {
        std::string pending;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard lock(mu_);
            pending.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
                lines_.push_back(pending.substr(0, nl));
            changed_.notify_all();
        }
        close(fd);
        std::lock_guard lock(mu_);
        done_ = true;
        changed_.notify_all();
    }

    std::thread reader_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool done_ = false;
};

pid_t start_server(const std::vector<std::string>& argv, console_capture& console) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) bench_fail("pipe failed");
    pid_t pid = fork();
    if (pid < 0) bench_fail("fork failed");
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    console.start(out[0]);
    return pid;
}

// The exit code of a process that is, or will be, this one's child.
std::optional<int> wait_exit(pid_t pid, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

void stop_server(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!wait_exit(pid, EXIT_TIMEOUT_MS)) {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct handover_figures {
    double took_ms;
    upgrade_window w;
};

}  // namespace

int main(int argc, char** argv) {
    bench_options opt(
        argc, argv,
        "--server PATH [--upgrades K] [--rooms N] [--relay-hz N] [--request-hz N] [--room-data-hz N] "
        "[--pause-ms N] [--relay-threads N]");
    std::string server = opt.get_str("server", "");
    int upgrades = static_cast<int>(opt.get_int("upgrades", 10));
    upgrade_load_config config;
    config.rooms = static_cast<int>(opt.get_int("rooms", 4));
    config.relay_hz = static_cast<int>(opt.get_int("relay-hz", 30));
    config.request_hz = static_cast<int>(opt.get_int("request-hz", 10));
    config.room_data_hz = static_cast<int>(opt.get_int("room-data-hz", 10));
    int pause_ms = static_cast<int>(opt.get_int("pause-ms", 500));
    int64_t relay_threads = opt.get_int("relay-threads", 0);
    opt.finish();
    if (server.empty()) bench_fail("--server PATH is needed");
    if (upgrades < 1 || upgrades > MAX_UPGRADES) bench_fail("--upgrades must be 1 to %d", MAX_UPGRADES);
    if (config.rooms < 1 || config.rooms > 16) bench_fail("--rooms must be 1 to 16");
    if (pause_ms < 0 || pause_ms > 10000) bench_fail("--pause-ms must be 0 to 10000");
    config.max_seconds = 30 + upgrades * (pause_ms / 1000 + 16);

    prctl(PR_SET_CHILD_SUBREAPER, 1);
    config.port = bench_free_port();
    std::vector<std::string> args = {server, "--port", std::to_string(config.port), "--quiet"};
    if (relay_threads > 0) args.insert(args.end(), {"--relay-threads", std::to_string(relay_threads)});
    console_capture console;
    pid_t serving = start_server(args, console);
    if (!console.wait_for("Server: listening on TCP and UDP port", 0, START_TIMEOUT_MS)) {
        stop_server(serving);
        bench_fail("the server did not start:\n%s", console.since(0).c_str());
    }

    upgrade_load load;
    std::string error;
    if (!load.setup(config, error)) {
        stop_server(serving);
        bench_fail("set-up: %s", error.c_str());
    }
    std::printf(
        "upgrade_gap: %d players in %d rooms of 16; each: relay %d/s of %d bytes, room data %d/s, "
        "lobby requests %d/s; %d upgrades of %s, %d ms apart\n",
        load.players(), load.rooms(), config.relay_hz, config.datagram_bytes, config.room_data_hz,
        config.request_hz, upgrades, server.c_str(), pause_ms);

    load.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::vector<std::pair<int64_t, int64_t>> spans;
    bool failed = false;
    for (int k = 0; k < upgrades && !failed; ++k) {
        size_t from = console.count();
        int64_t asked = upgrade_load::now_ns();
        ::kill(serving, SIGUSR2);
        auto handed = console.wait_for(HANDED_OVER, from, HANDOVER_TIMEOUT_MS);
        auto took = console.wait_for(TOOK_OVER + std::to_string(serving), from, HANDOVER_TIMEOUT_MS);
        int64_t done = upgrade_load::now_ns();
        if (!handed || !took) {
            std::fprintf(stderr, "upgrade_gap: upgrade %d did not complete:\n%s", k + 1,
                         console.since(from).c_str());
            failed = true;
            break;
        }
        auto code = wait_exit(serving, EXIT_TIMEOUT_MS);
        if (code != 0) {
            std::fprintf(stderr, "upgrade_gap: the old server %d exited with %d\n", serving,
                         code ? *code : -1);
            failed = true;
        }
        serving = static_cast<pid_t>(
            std::atol(handed->c_str() + handed->find(HANDED_OVER) + std::strlen(HANDED_OVER)));
        spans.emplace_back(asked, done);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    load.stop(1000);

    std::printf("%-4s %9s %11s %11s %13s %7s %6s %9s %11s %11s %11s\n", "#", "took_ms", "max_gap_ms",
                "p99_gap_ms", "max_delay_ms", "sent", "lost", "requests", "req_p50_ms", "req_p99_ms",
                "req_max_ms");
    std::vector<handover_figures> figures;
    for (size_t k = 0; k < spans.size(); ++k) {
        handover_figures f{static_cast<double>(spans[k].second - spans[k].first) / 1e6,
                           load.window(spans[k].first, spans[k].second)};
        figures.push_back(f);
        std::printf("%-4zu %9.1f %11.1f %11.1f %13.2f %7llu %6llu %9llu %11.2f %11.2f %11.2f\n", k + 1,
                    f.took_ms, f.w.max_gap_ms, f.w.p99_gap_ms, f.w.max_delay_ms,
                    static_cast<unsigned long long>(f.w.sent), static_cast<unsigned long long>(f.w.lost),
                    static_cast<unsigned long long>(f.w.requests), f.w.request_p50_ms, f.w.request_p99_ms,
                    f.w.request_max_ms);
    }
    auto med = [&](auto field) {
        std::vector<double> v;
        for (const auto& f : figures)
            v.push_back(field(f));
        return median(v);
    };
    double took = med([](const handover_figures& f) { return f.took_ms; });
    double max_gap = med([](const handover_figures& f) { return f.w.max_gap_ms; });
    double p99_gap = med([](const handover_figures& f) { return f.w.p99_gap_ms; });
    double max_delay = med([](const handover_figures& f) { return f.w.max_delay_ms; });
    double lost = med([](const handover_figures& f) { return static_cast<double>(f.w.lost); });
    double req_p50 = med([](const handover_figures& f) { return f.w.request_p50_ms; });
    double req_p99 = med([](const handover_figures& f) { return f.w.request_p99_ms; });
    double req_max = med([](const handover_figures& f) { return f.w.request_max_ms; });
    std::printf("%-4s %9.1f %11.1f %11.1f %13.2f %7s %6.1f %9s %11.2f %11.2f %11.2f\n", "med", took, max_gap,
                p99_gap, max_delay, "", lost, "", req_p50, req_p99, req_max);

    upgrade_window all = load.whole();
    double loss_pct = all.sent ? 100.0 * static_cast<double>(all.lost) / static_cast<double>(all.sent) : 0;
    auto faults = load.faults();
    std::printf(
        "whole run: %llu datagrams, %llu lost (%.4f %%), trip p99 %.2f ms; %llu lobby requests, p50 %.2f ms, "
        "p99 %.2f ms, "
        "max %.2f ms; %llu room data events; nominal relay interval %.1f ms; %zu faults\n",
        static_cast<unsigned long long>(all.sent), static_cast<unsigned long long>(all.lost), loss_pct,
        all.p99_delay_ms, static_cast<unsigned long long>(load.requests_answered()), all.request_p50_ms,
        all.request_p99_ms, all.request_max_ms, static_cast<unsigned long long>(load.events_received()),
        1000.0 / config.relay_hz, faults.size());
    for (size_t i = 0; i < faults.size() && i < 10; ++i)
        std::printf("  fault: %s\n", faults[i].c_str());
    std::printf(
        "upgrades=%zu took_ms=%.1f max_gap_ms=%.1f p99_gap_ms=%.1f max_delay_ms=%.2f lost=%.1f "
        "req_p50_ms=%.2f "
        "req_p99_ms=%.2f req_max_ms=%.2f loss_pct=%.4f faults=%zu\n",
        figures.size(), took, max_gap, p99_gap, max_delay, lost, req_p50, req_p99, req_max, loss_pct,
        faults.size());
    std::fflush(stdout);

    stop_server(serving);
    // Anything of the chain still here (a new process that never took over).
    for (int i = 0; i < 10; ++i) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
    }
    return failed || !faults.empty() ? 1 : 0;
}
