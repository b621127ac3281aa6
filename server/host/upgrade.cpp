// The live upgrade's two sides: the old process's steps on the host's
// thread (upgrade_run) and the new process's before it starts its threads
// (upgrade_receive). The messages of the channel, all little-endian:
//   new -> old  HELO u32 format, u64 layout fingerprint, u32 pid
//   old -> new  LIST u64 length, with a file of the lists in force
//               (handover_encode_lists), while the old one still serves
//   new -> old  LOK\0 once it has read them, or RFSE reason
//   old -> new  FDS\0 u32 count, with that many sockets; repeated
//               STAT u64 record length, u32 relay sockets, u32 metrics
//               listener (0 or 1), with the record's file
//               ABRT [reason]: the old process serves on
//   new -> old  REDY, or RFSE reason
//   old -> new  GO\0\0, or ABRT
// The sockets go in this order: the lobby's listener, the relay's sockets
// in the order they joined the port, the metrics listener when there is
// one, then the connections in the order handover_sockets() gives.
#include "upgrade.h"

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "console.h"
#include "core.h"
#include "handover.h"
#include "handover_channel.h"
#include "host_view.h"
#include "loop.h"
#include "metrics_http.h"
#include "notify.h"
#include "platform.h"
#include "relay_threads.h"
#include "relay_view.h"
#include "wire/stream.h"

namespace {

// The wire's little-endian byte order, which the record and the channel share.
using wire_detail::load_u32;
using wire_detail::load_u64;
using wire_detail::store_u32;
using wire_detail::store_u64;

constexpr size_t TAG_SIZE = 4;
constexpr size_t HELLO_SIZE = TAG_SIZE + 4 + 8 + 4;
constexpr size_t STATE_SIZE = TAG_SIZE + 8 + 4 + 4;
constexpr size_t FDS_SIZE = TAG_SIZE + 4;
constexpr size_t LISTS_SIZE = TAG_SIZE + 8;
// The old process may take a moment to hold still and write a large record.
constexpr int UPGRADE_STATE_TIMEOUT_MS = 30000;
// Between looks for requests that come during an upgrade.
constexpr int WAIT_STEP_MS = 50;
// What the old process's last lines get to reach the console before it exits.
constexpr int EXIT_CONSOLE_WAIT_MS = 1000;
// How long a child that closed the channel gets to be seen ending.
constexpr int CHILD_END_WAIT_MS = 200;

std::string binary_path;
std::vector<std::string> arguments;
std::atomic<int> requested{0};
std::atomic<bool> under_way{false};
// Hand-overs this server has gone through; carried from one process to the next.
std::atomic<uint64_t> upgrades{0};
std::mutex failure_mu;
std::string last_failure;  // under failure_mu
uint64_t last_failure_at = 0;
bool (*host_wants_out)() = nullptr;  // for the upgrade under way
constexpr const char* HOST_WANTS_OUT = "a stop or a drain was asked for during the upgrade";

bool host_asked_out() {
    return host_wants_out && host_wants_out();
}

void put32(std::vector<uint8_t>& v, uint32_t x) {
    v.resize(v.size() + 4);
    store_u32(v.data() + v.size() - 4, x);
}

void put64(std::vector<uint8_t>& v, uint64_t x) {
    v.resize(v.size() + 8);
    store_u64(v.data() + v.size() - 8, x);
}

std::vector<uint8_t> tagged(const char* tag, const std::string& text = {}) {
    std::vector<uint8_t> v(TAG_SIZE + text.size());
    memcpy(v.data(), tag, TAG_SIZE);
    if (!text.empty()) memcpy(v.data() + TAG_SIZE, text.data(), text.size());
    return v;
}

bool has_tag(const std::vector<uint8_t>& m, const char* tag) {
    return m.size() >= TAG_SIZE && memcmp(m.data(), tag, TAG_SIZE) == 0;
}

// The text after the tag, cut and cleaned for the console.
std::string text_of(const std::vector<uint8_t>& m) {
    std::string out;
    for (size_t i = TAG_SIZE; i < m.size() && out.size() < 200; ++i)
        out += m[i] >= 0x20 && m[i] < 0x7f ? static_cast<char>(m[i]) : '?';
    return out;
}

void close_all(const std::vector<int>& fds) {
    for (int fd : fds)
        net_close(static_cast<socket_handle>(fd));
}

bool send_message(int channel, const std::vector<uint8_t>& m, const int* fds = nullptr, size_t n = 0) {
    return channel_send(channel, m.data(), m.size(), fds, n);
}

// ---------------------------------------------------------------- the old process

// A request that comes while an upgrade is under way changes nothing.
void refuse_new_requests() {
    if (requested.exchange(0))
        console_print("Server: upgrade: an upgrade is under way; this request is ignored\n");
}

// One message, in short steps, so that requests that come meanwhile are
// answered on the console at once. Sockets that come with it are closed:
// the new process sends none.
channel_wait wait_for(int channel, int timeout_ms, std::vector<uint8_t>& message) {
    uint64_t deadline = net_monotonic_ms() + static_cast<uint64_t>(timeout_ms);
    for (;;) {
        uint64_t now = net_monotonic_ms();
        int step = static_cast<int>(std::min<uint64_t>(WAIT_STEP_MS, deadline > now ? deadline - now : 0));
        std::vector<int> fds;
        channel_wait r = channel_receive(channel, step, message, fds);
        close_all(fds);
        refuse_new_requests();
        if (r != channel_wait::timeout || net_monotonic_ms() >= deadline || host_asked_out()) return r;
    }
}

void notify_reloading() {
    char text[96];
    snprintf(text, sizeof text, "RELOADING=1\nMONOTONIC_USEC=%llu",
             static_cast<unsigned long long>(net_monotonic_ms()) * 1000ull);
    notify_send(text);
}

upgrade_outcome failed(const std::string& reason) {
    console_print("Server: upgrade failed: %s; serving on\n", reason.c_str());
    notify_send("READY=1");
    std::lock_guard<std::mutex> lock(failure_mu);
    last_failure = reason;
    last_failure_at = system_wall_seconds();
    return upgrade_outcome::failed;
}

// The child is told, ended and reaped; nothing of it is left.
void abandon(channel_child& child, const std::string& reason) {
    send_message(child.channel, tagged("ABRT", reason));
    channel_close(child.channel);
    child.channel = -1;
    channel_kill(child);
}

// A child that closed the channel has usually exited: how, when it tells.
std::string no_answer(channel_wait r, const char* step, channel_child& child) {
    if (r == channel_wait::timeout && host_asked_out()) return HOST_WANTS_OUT;
    if (r == channel_wait::timeout) return std::string("no ") + step + " from the new process in time";
    std::string end = channel_child_end(child, CHILD_END_WAIT_MS);
    return std::string("the new process ended before its ") + step + (end.empty() ? "" : " (" + end + ")");
}

bool send_state(int channel, std::vector<uint8_t>& record, const std::vector<int>& fds, uint32_t relays,
                bool metrics) {
    for (size_t at = 0; at < fds.size(); at += CHANNEL_FDS_PER_MESSAGE) {
        size_t n = std::min(CHANNEL_FDS_PER_MESSAGE, fds.size() - at);
        std::vector<uint8_t> m = tagged("FDS");
        m[3] = 0;
        put32(m, static_cast<uint32_t>(n));
        if (!send_message(channel, m, fds.data() + at, n)) return false;
    }
    uint64_t length = record.size();
    int file = channel_file_with(record);
    // The file holds it now; queued output can be most of a large server's
    // memory, and both processes hold theirs for a moment.
    std::vector<uint8_t>().swap(record);
    if (file < 0) return false;
    std::vector<uint8_t> m = tagged("STAT");
    put64(m, length);
    put32(m, relays);
    put32(m, metrics ? 1 : 0);
    bool sent = send_message(channel, m, &file, 1);
    net_close(static_cast<socket_handle>(file));
    return sent;
}

// The point of no return: the new process has the server.
[[noreturn]] void hand_over(const channel_child& child) {
    console_print("Server: upgrade: handed over to pid %d\n", child.pid);
    console_stop(EXIT_CONSOLE_WAIT_MS);
    _exit(0);
}

// With the lobby, the relay threads and the metrics listener held still.
// The lists ahead of the record: they can be large, and the new process
// reads them while this one still serves.
bool send_lists(channel_child& child, const handover_lists& lists, std::string& reason) {
    std::vector<uint8_t> bytes = handover_encode_lists(lists);
    uint64_t length = bytes.size();
    int file = channel_file_with(bytes);
    std::vector<uint8_t>().swap(bytes);
    std::vector<uint8_t> m = tagged("LIST");
    put64(m, length);
    bool sent = file >= 0 && send_message(child.channel, m, &file, 1);
    if (file >= 0) net_close(static_cast<socket_handle>(file));
    if (!sent) {
        reason = "the lists could not be passed on";
        return false;
    }
    std::vector<uint8_t> answer;
    channel_wait r = wait_for(child.channel, UPGRADE_ANSWER_TIMEOUT_MS, answer);
    if (r == channel_wait::message && has_tag(answer, "LOK\0")) return true;
    if (r != channel_wait::message)
        reason = no_answer(r, "answer to the lists", child);
    else if (has_tag(answer, "RFSE"))
        reason = "the new process refused the lists: " + text_of(answer);
    else
        reason = "the new process answered something else";
    return false;
}

upgrade_outcome hand_over_or_resume(channel_child& child, uint64_t lists_sent) {
    socket_handle metrics = metrics_http_pause();
    loop_pause();
    std::unique_lock<std::mutex> lock(S.mutex);
    relay_threads_pause();
    // What the relay threads left for the lobby is part of the state.
    relay_threads_take_effects();
    drop_overflowed_clients();
    int active = relay_threads_active();

    std::vector<uint8_t> host;
    put32(host, S.port);
    put32(host, static_cast<uint32_t>(active));
    put32(host, static_cast<uint32_t>(platform_process_id()));
    put64(host, upgrades.load());
    std::vector<uint8_t> record = handover_encode(HANDOVER_FORMAT, host, lists_sent);
    std::vector<socket_handle> relays = relay_threads_sockets();
    std::vector<int> fds{static_cast<int>(S.tcp_socket)};
    for (socket_handle s : relays)
        fds.push_back(static_cast<int>(s));
    if (metrics != INVALID_SOCKET_HANDLE) fds.push_back(static_cast<int>(metrics));
    for (socket_handle s : handover_sockets())
        fds.push_back(static_cast<int>(s));

    std::string reason;
    if (send_state(child.channel, record, fds, static_cast<uint32_t>(relays.size()),
                   metrics != INVALID_SOCKET_HANDLE)) {
        std::vector<uint8_t> answer;
        channel_wait r = wait_for(child.channel, UPGRADE_ANSWER_TIMEOUT_MS, answer);
        if (r != channel_wait::message) {
            reason = no_answer(r, "answer", child);
        } else if (has_tag(answer, "REDY") && host_asked_out()) {
            reason = HOST_WANTS_OUT;
        } else if (has_tag(answer, "REDY")) {
            char text[64];
            snprintf(text, sizeof text, "MAINPID=%d", child.pid);
            notify_send(text);
            if (send_message(child.channel, tagged("GO\0\0"))) hand_over(child);
            reason = "the new process went away before the go";
            snprintf(text, sizeof text, "MAINPID=%ld", platform_process_id());
            notify_send(text);
        } else if (has_tag(answer, "RFSE")) {
            reason = "the new process refused the state: " + text_of(answer);
        } else {
            reason = "the new process answered something else";
        }
    } else {
        reason = "the state could not be passed on";
    }

    abandon(child, reason);
    bool resumed = relay_threads_start(active);
    lock.unlock();
    resumed = loop_resume() && resumed;
    if (metrics != INVALID_SOCKET_HANDLE && !metrics_http_adopt(metrics))
        console_print("Server: the metrics listener did not start again\n");
    if (!resumed) {
        console_print("Server: the server's threads did not start again; stopping\n");
        S.loop_failed.store(1);
    }
    return failed(reason);
}

upgrade_outcome run_steps() {
    console_print("Server: upgrade: starting %s\n", binary_path.c_str());
    notify_reloading();
    channel_child child;
    std::string fault;
    if (binary_path.empty())
        return failed("the server's own path is not known; name it with --upgrade-binary");
    // The first process of a container ends the container when it exits,
    // and the new process with it.
    if (platform_process_id() == 1)
        return failed("the server is process 1 (a container's first process), whose exit ends everything");
    if (!channel_spawn(binary_path, arguments, child, fault)) return failed(fault);

    std::vector<uint8_t> hello;
    channel_wait r = wait_for(child.channel, UPGRADE_HELLO_TIMEOUT_MS, hello);
    if (r != channel_wait::message || !has_tag(hello, "HELO") || hello.size() != HELLO_SIZE) {
        std::string reason = r == channel_wait::message ? "the new process said something else than hello"
                                                        : no_answer(r, "hello", child);
        abandon(child, reason);
        return failed(reason);
    }
    uint32_t format = load_u32(hello.data() + 4);
    uint64_t fingerprint = load_u64(hello.data() + 8);
    if (format != HANDOVER_FORMAT || fingerprint != handover_fingerprint()) {
        abandon(child, "another state format");
        if (format != HANDOVER_FORMAT)
            console_print(
                "Server: upgrade: the new binary reads state format %u, this one writes %u; draining "
                "instead\n",
                format, HANDOVER_FORMAT);
        else
            console_print(
                "Server: upgrade: the new binary lays out state format %u otherwise; draining instead\n",
                format);
        notify_send("READY=1");
        std::lock_guard<std::mutex> lock(failure_mu);
        last_failure = "the new binary reads another state format; draining instead";
        last_failure_at = system_wall_seconds();
        return upgrade_outcome::other_format;
    }
    handover_lists lists;
    {
        std::lock_guard<std::mutex> lock(S.mutex);
        lists = handover_lists_in_force();
    }
    std::string reason;
    if (!send_lists(child, lists, reason)) {
        abandon(child, reason);
        return failed(reason);
    }
    return hand_over_or_resume(child, lists.generation);
}

// ---------------------------------------------------------------- the new process

// The line first: the old process ends this one once it has the refusal.
bool refuse(int channel, const std::string& reason, const std::vector<int>& fds) {
    console_print("Server: cannot take over: %s\n", reason.c_str());
    send_message(channel, tagged("RFSE", reason));
    channel_close(channel);
    close_all(fds);
    return false;
}

bool gave_up(int channel, const std::vector<uint8_t>& m) {
    channel_close(channel);
    std::string why = has_tag(m, "ABRT") ? text_of(m) : std::string();
    console_print("Server: cannot take over: the old server gave up%s%s\n", why.empty() ? "" : ": ",
                  why.c_str());
    return false;
}

// The sockets and the record, as the old process sends them.
bool receive_state(int channel, std::vector<int>& fds, std::vector<uint8_t>& record, uint32_t& relays,
                   bool& metrics, handover_lists& lists, bool& have_lists, std::string& fault,
                   std::vector<uint8_t>& last) {
    uint64_t deadline = net_monotonic_ms() + UPGRADE_STATE_TIMEOUT_MS;
    for (;;) {
        uint64_t now = net_monotonic_ms();
        if (now >= deadline) {
            fault = "no state from the old server in time";
            return false;
        }
        std::vector<int> attached;
        channel_wait r = channel_receive(channel, static_cast<int>(deadline - now), last, attached);
        if (r == channel_wait::closed) {
            close_all(attached);
            fault = "the old server went away";
            return false;
        }
        if (r == channel_wait::timeout) continue;
        if (has_tag(last, "LIST") && last.size() == LISTS_SIZE && attached.size() == 1 && !have_lists) {
            std::vector<uint8_t> bytes;
            bool read = channel_file_read(attached[0], bytes);
            net_close(static_cast<socket_handle>(attached[0]));
            std::string why;
            if (!read || bytes.size() != load_u64(last.data() + 4)) {
                fault = "the lists' file could not be read whole";
                return false;
            }
            if (!handover_decode_lists(bytes.data(), bytes.size(), lists, why)) {
                fault = "the lists: " + why;
                return false;
            }
            have_lists = true;
            if (!send_message(channel, tagged("LOK\0"))) {
                fault = "the channel to the old server is broken";
                return false;
            }
            continue;
        }
        if (has_tag(last, "FDS") && last.size() == FDS_SIZE && load_u32(last.data() + 4) == attached.size()) {
            fds.insert(fds.end(), attached.begin(), attached.end());
            continue;
        }
        if (has_tag(last, "STAT") && last.size() == STATE_SIZE && attached.size() == 1) {
            uint64_t length = load_u64(last.data() + 4);
            relays = load_u32(last.data() + 12);
            metrics = load_u32(last.data() + 16) != 0;
            bool read = channel_file_read(attached[0], record);
            net_close(static_cast<socket_handle>(attached[0]));
            if (!read || record.size() != length) {
                fault = "the state's file could not be read whole";
                return false;
            }
            return true;
        }
        close_all(attached);
        if (!has_tag(last, "ABRT")) fault = "the old server sent something else";
        return false;
    }
}

}  // namespace

void upgrade_configure(const std::string& binary, const std::vector<std::string>& argv) {
    binary_path = binary;
    arguments = argv;
    if (!arguments.empty()) arguments[0] = binary;
}

void upgrade_request_from_signal() {
    requested.store(1);
}

upgrade_request_result upgrade_request() {
#ifdef _WIN32
    return upgrade_request_result::unavailable;
#else
    if (under_way.load() || requested.exchange(1)) return upgrade_request_result::busy;
    return upgrade_request_result::started;
#endif
}

bool upgrade_take_request() {
    return requested.exchange(0) != 0;
}

// Windows never gets here: it has no signal for it, and the admin channel
// answers that it is not available.
upgrade_outcome upgrade_run(bool (*stop_or_drain_asked)()) {
    under_way.store(true);
    host_wants_out = stop_or_drain_asked;
    upgrade_outcome out = run_steps();
    host_wants_out = nullptr;
    under_way.store(false);
    return out;
}

bool upgrade_is_taking_over() {
    return getenv(UPGRADE_FD_VARIABLE) != nullptr;
}

void upgrade_adopt_environment() {
#ifndef _WIN32
    const char* pid = getenv("WATCHDOG_PID");
    if (pid && atol(pid) == platform_parent_id()) {
        char own[32];
        snprintf(own, sizeof own, "%ld", platform_process_id());
        setenv("WATCHDOG_PID", own, 1);
    }
#endif
}

bool upgrade_receive(uint32_t format, taken_over& out) {
    const char* text = getenv(UPGRADE_FD_VARIABLE);
    char* end = nullptr;
    long channel = text ? strtol(text, &end, 10) : -1;
#ifndef _WIN32
    unsetenv(UPGRADE_FD_VARIABLE);  // not for a process this one starts
#endif
    // Only a live upgrade sets it; one left in the environment by mistake
    // must not make a fresh start talk to some other descriptor.
    if (!text || end == text || *end != 0 || channel < 0 || channel > INT32_MAX ||
        !channel_is_channel(static_cast<int>(channel))) {
        console_print(
            "Server: cannot take over: %s=%s names no channel from an old server (only a live upgrade sets "
            "it)\n",
            UPGRADE_FD_VARIABLE, text ? text : "");
        return false;
    }
    int ch = static_cast<int>(channel);
    std::vector<uint8_t> hello = tagged("HELO");
    put32(hello, format);
    put64(hello, handover_fingerprint());
    put32(hello, static_cast<uint32_t>(platform_process_id()));
    if (!send_message(ch, hello)) return refuse(ch, "the channel to the old server is broken", {});

    std::vector<int> fds;
    std::vector<uint8_t> record, last;
    uint32_t relays = 0;
    bool metrics = false;
    handover_lists lists;
    bool have_lists = false;
    std::string fault;
    if (!receive_state(ch, fds, record, relays, metrics, lists, have_lists, fault, last)) {
        if (fault.empty()) return gave_up(ch, last);
        return refuse(ch, fault, fds);
    }
    size_t first_client = 1 + relays + (metrics ? 1 : 0);
    if (relays == 0 || relays > MAX_RELAY_THREADS || fds.size() < first_client)
        return refuse(ch, "the sockets do not match the state", fds);
    std::vector<socket_handle> clients(fds.begin() + static_cast<long>(first_client), fds.end());
    std::vector<uint8_t> host;
    bool decoded = handover_decode(record.data(), record.size(), format, clients, host, fault,
                                   have_lists ? &lists : nullptr);
    std::vector<uint8_t>().swap(record);  // S holds it now
    if (!decoded) return refuse(ch, fault, fds);
    if (host.size() != 4 + 4 + 4 + 8 || load_u32(host.data()) == 0 || load_u32(host.data()) > 65535) {
        core_reset(S.io);
        return refuse(ch, "the host's part of the state is not this server's", fds);
    }
    out.port = static_cast<uint16_t>(load_u32(host.data()));
    out.relay_active = static_cast<int>(load_u32(host.data() + 4));
    out.old_pid = static_cast<int>(load_u32(host.data() + 8));
    uint64_t carried_upgrades = load_u64(host.data() + 12);
    std::vector<socket_handle> relay_sockets(fds.begin() + 1, fds.begin() + 1 + relays);
    if (!relay_threads_adopt(out.port, relay_sockets)) {
        core_reset(S.io);
        // The relay's sockets are closed by the failed adoption.
        std::vector<int> rest{fds[0]};
        rest.insert(rest.end(), fds.begin() + static_cast<long>(1 + relays), fds.end());
        return refuse(ch, "the relay's sockets could not be taken", rest);
    }
    out.listener = static_cast<socket_handle>(fds[0]);
    out.metrics_listener = metrics ? static_cast<socket_handle>(fds[1 + relays]) : INVALID_SOCKET_HANDLE;

    if (!send_message(ch, tagged("REDY"))) {
        console_print("Server: cannot take over: the channel to the old server is broken\n");
        return false;
    }
    // The go, or the old process gone after the answer: either way nobody
    // else serves now. An abort or silence means it serves on.
    std::vector<int> none;
    channel_wait r = channel_receive(ch, UPGRADE_GO_TIMEOUT_MS, last, none);
    close_all(none);
    if (r == channel_wait::timeout || (r == channel_wait::message && !has_tag(last, "GO\0\0"))) {
        console_print("Server: cannot take over: the old server gave up\n");
        return false;
    }
    channel_close(ch);
    upgrades.store(carried_upgrades + 1);
    return true;
}

void upgrade_append_status_json(std::string& out) {
    char text[96];
    snprintf(text, sizeof text, ",\"pid\":%ld,\"upgrade\":{\"state\":\"%s\",\"upgrades\":%llu",
             platform_process_id(), under_way.load() ? "running" : "idle",
             static_cast<unsigned long long>(upgrades.load()));
    out += text;
    std::lock_guard<std::mutex> lock(failure_mu);
    if (last_failure.empty()) {
        out += ",\"last_failure\":null,\"last_failure_at\":null}";
        return;
    }
    out += ",\"last_failure\":";
    append_json_string(out, last_failure.data(), last_failure.size());
    out += ",\"last_failure_at\":" + std::to_string(last_failure_at) + "}";
}
