// A new binary that misbehaves, for the tests of a live upgrade: a server
// started with --upgrade-binary pointing here hands its upgrade to this
// program, which plays the fault that UPGRADE_FAULT names on the channel of
// MATCHSERVER_UPGRADE_FD:
//   exit               exit 3 at once
//   hang               never greet; sleep 120 s
//   refuse             greet, take the sockets and the record, refuse them
//   crash-after-state  greet, take everything, then abort()
//   hang-after-state   greet, take everything, never answer; sleep 120 s
// It greets with this build's format and fingerprint, so the old server
// gets as far as handing over. It never serves a socket it is given. Its
// side of the channel is written apart from the server's, so that the two
// check each other.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/core/handover.h"
#include "wire/stream.h"

namespace {

constexpr int MAX_FDS_PER_MESSAGE = 200;
constexpr unsigned LONG_SLEEP_S = 120;
constexpr unsigned AFTER_REFUSAL_S = 30;  // the old one kills it well before

[[noreturn]] void give_up(const char* what) {
    std::fprintf(stderr, "upgrade_fault: %s\n", what);
    std::exit(1);
}

void send_message(int channel, const std::string& bytes) {
    if (send(channel, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        give_up("cannot write to the channel");
}

void say_hello(int channel) {
    uint8_t hello[20];
    std::memcpy(hello, "HELO", 4);
    wire_detail::store_u32(hello + 4, HANDOVER_FORMAT);
    wire_detail::store_u64(hello + 8, handover_fingerprint());
    wire_detail::store_u32(hello + 16, static_cast<uint32_t>(getpid()));
    send_message(channel, std::string(reinterpret_cast<char*>(hello), sizeof hello));
}

struct message {
    std::vector<uint8_t> bytes;
    std::vector<int> fds;
};

// One message with the sockets it carries; false at the end of the channel.
bool receive(int channel, message& out) {
    out.bytes.assign(65536, 0);
    out.fds.clear();
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FDS_PER_MESSAGE)];
    iovec iov{out.bytes.data(), out.bytes.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = recvmsg(channel, &m, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    out.bytes.resize(static_cast<size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const auto* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
        out.fds.insert(out.fds.end(), fds, fds + count);
    }
    if (m.msg_flags & MSG_CTRUNC) give_up("more sockets in one message than the channel allows");
    return true;
}

bool starts_with(const message& m, const char tag[4]) {
    return m.bytes.size() >= 4 && std::memcmp(m.bytes.data(), tag, 4) == 0;
}

// Takes the sockets and the record as the real new binary would, checking
// that they come as announced; the reason to refuse them, or "" when they
// are as they should be.
std::string take_state(int channel) {
    size_t sockets = 0;
    for (;;) {
        message m;
        if (!receive(channel, m)) give_up("the channel ended before the record");
        if (starts_with(m, "ABRT")) give_up("the old server gave up");
        // The lists come ahead of the rest, while the old server still serves.
        if (starts_with(m, "LIST") && m.fds.size() == 1) {
            close(m.fds[0]);
            send_message(channel, std::string("LOK\0", 4));
            continue;
        }
        if (starts_with(m, "FDS") && m.bytes.size() == 8) {
            uint64_t count = wire_detail::load_u32(m.bytes.data() + 4);
            if (count != m.fds.size())
                return "announced " + std::to_string(count) + " sockets, got " + std::to_string(m.fds.size());
            sockets += m.fds.size();
            continue;  // kept open, as the real reader keeps them
        }
        // The length may be followed by words of the host's own.
        if (!starts_with(m, "STAT") || m.bytes.size() < 12 || m.fds.size() != 1)
            return "an unexpected message on the channel";
        uint64_t length = wire_detail::load_u64(m.bytes.data() + 4);
        struct stat st {};
        if (fstat(m.fds[0], &st) != 0 || static_cast<uint64_t>(st.st_size) < length)
            return "the record is shorter than announced";
        std::vector<uint8_t> record(length);
        if (pread(m.fds[0], record.data(), length, 0) != static_cast<ssize_t>(length))
            return "the record cannot be read";
        handover_header_info header{};
        if (!handover_peek(record.data(), record.size(), header)) return "the record has no valid header";
        if (header.format != HANDOVER_FORMAT || header.fingerprint != handover_fingerprint())
            return "the record is of another format";
        std::fprintf(stderr, "upgrade_fault: %zu sockets and a record of %llu bytes\n", sockets,
                     static_cast<unsigned long long>(length));
        return "";
    }
}

// The old server's last word, or the end of the channel; never serves.
[[noreturn]] void wait_for_the_end(int channel, unsigned seconds) {
    timeval limit{static_cast<time_t>(seconds), 0};
    setsockopt(channel, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    message m;
    receive(channel, m);
    std::exit(1);
}

}  // namespace

int main() {
    const char* fd_text = std::getenv("MATCHSERVER_UPGRADE_FD");
    const char* mode_text = std::getenv("UPGRADE_FAULT");
    if (!fd_text || !mode_text) give_up("MATCHSERVER_UPGRADE_FD and UPGRADE_FAULT must be set");
    int channel = std::atoi(fd_text);
    std::string mode = mode_text;
    std::fprintf(stderr, "upgrade_fault[%d]: %s\n", static_cast<int>(getpid()), mode.c_str());

    if (mode == "exit") return 3;
    if (mode == "hang") {
        sleep(LONG_SLEEP_S);
        return 0;
    }
    say_hello(channel);
    std::string fault = take_state(channel);
    if (mode == "refuse") {
        send_message(channel, "RFSE" + (fault.empty() ? std::string("test refusal") : fault));
        wait_for_the_end(channel, AFTER_REFUSAL_S);
    }
    if (!fault.empty()) give_up(fault.c_str());
    if (mode == "crash-after-state") {
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        std::abort();
    }
    if (mode == "hang-after-state") {
        sleep(LONG_SLEEP_S);
        return 0;
    }
    give_up("unknown UPGRADE_FAULT");
}
