// The live upgrade's system calls on Linux: posix_spawn with one end of a
// SOCK_SEQPACKET socket pair left open in the child, SCM_RIGHTS to pass
// sockets, a memfd for the record, and a signal that interrupts a receive.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "handover_channel.h"

// Starts a successor process joined to this one by a message channel, and moves messages,
// descriptors and larger records between the two. The spawn passes one socket end down by its
// number in an environment variable and keeps the other in channel_child; the send and receive
// calls then work on either end. A record too big for one message goes into a memory file whose
// descriptor can travel attached to a message. The child's pid stays in channel_child until one of
// the two reaping functions collects it and sets it to -1. The interrupt handler has to be
// installed before a thread is interrupted.
extern char** environ;

namespace {

// Realtime signals are queued for the thread they are sent to and have no
// other meaning here; glibc keeps the first few for itself, SIGRTMIN is past them.
int interrupt_signal() {
    // In glibc SIGRTMIN is a run-time value, so this is a function and not a constant.
    return SIGRTMIN + 1;
}

extern "C" void on_interrupt(int) {}

}  // namespace

std::string platform_program_path() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    // readlink writes no terminating zero, so the length it returns bounds the string.
    return std::string(path, static_cast<size_t>(n));
}

bool channel_spawn(const std::string& path, const std::vector<std::string>& argv, channel_child& out,
                   std::string& fault) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        fault = std::string("no channel: ") + strerror(errno);
        return false;
    }
    // Only the child's end crosses the exec; every other descriptor of the
    // server is close-on-exec.
    fcntl(pair[1], F_SETFD, 0);
    std::vector<std::string> env_text;
    std::string variable = std::string(UPGRADE_FD_VARIABLE) + "=";
    // An older entry of the same name is left out, so the child finds one value only. With the
    // child's end at descriptor 7 the entry added below ends in "=7".
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, variable.c_str(), variable.size()) != 0) env_text.emplace_back(*e);
    env_text.push_back(variable + std::to_string(pair[1]));
    std::vector<char*> envp, args;
    // The pointers are taken once env_text is complete: a later push_back could move the strings
    // and leave them dangling.
    for (auto& s : env_text)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text = argv;
    for (auto& s : arg_text)
        args.push_back(s.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the message is built from `failure` and not
    // from errno.
    int failure = posix_spawn(&pid, path.c_str(), nullptr, nullptr, args.data(), envp.data());
    // The parent drops its copy of the child's end, otherwise the channel would not report closed
    // when the child exits.
    close(pair[1]);
    if (failure != 0) {
        close(pair[0]);
        fault = "cannot start " + path + ": " + strerror(failure);
        return false;
    }
    out.pid = pid;
    out.channel = pair[0];
    return true;
}

bool channel_send(int channel, const void* bytes, size_t n, const int* fds, size_t fd_count) {
    iovec iov{const_cast<void*>(bytes), n};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control;
    if (fd_count > 0) {
        // CMSG_SPACE counts the padding after the data, CMSG_LEN below does not: on 64-bit Linux
        // three descriptors take 32 bytes of buffer and a length of 28.
        control.assign(CMSG_SPACE(sizeof(int) * fd_count), 0);
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fd_count);
        memcpy(CMSG_DATA(c), fds, sizeof(int) * fd_count);
    }
    ssize_t sent;
    do
        sent = sendmsg(channel, &msg, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    // A SOCK_SEQPACKET message goes out whole or not at all. It must not be empty, as the receiver
    // takes a length of 0 for the end of the channel.
    return sent == static_cast<ssize_t>(n);
}

channel_wait channel_receive(int channel, int timeout_ms, std::vector<uint8_t>& bytes,
                             std::vector<int>& fds) {
    pollfd p{channel, POLLIN, 0};
    int ready = poll(&p, 1, timeout_ms);
    // An interrupting signal counts as a timeout, possibly an early one, so the calling thread
    // regains control and can look at why it was woken.
    if (ready < 0 && errno == EINTR) return channel_wait::timeout;
    if (ready == 0) return channel_wait::timeout;
    if (ready < 0) return channel_wait::closed;
    bytes.assign(CHANNEL_MESSAGE_MAX, 0);
    iovec iov{bytes.data(), bytes.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * CHANNEL_FDS_PER_MESSAGE));
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ssize_t n;
    do
        n = recvmsg(channel, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The header's length is taken off first: on 64-bit Linux a cmsg_len of 28 less 16 leaves
        // 12 bytes, three descriptors.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const auto* data = reinterpret_cast<const int*>(CMSG_DATA(c));
        for (size_t i = 0; i < count; ++i) {
            int fd;
            memcpy(&fd, data + i, sizeof fd);
            // Descriptors are handed over before the message is judged, so the caller owns those
            // in `fds` even when the result is closed.
            fds.push_back(fd);
        }
    }
    // A message cut short (or its sockets) is a broken channel: the peer
    // never sends one that does not fit.
    if (n <= 0 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) return channel_wait::closed;
    bytes.resize(static_cast<size_t>(n));
    return channel_wait::message;
}

bool channel_is_channel(int fd) {
    int type = 0, domain = 0;
    socklen_t n = sizeof type, m = sizeof domain;
    // Both type and domain must match; a number that is not an open socket fails getsockopt and
    // gives false.
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) == 0 && type == SOCK_SEQPACKET &&
           getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &m) == 0 && domain == AF_UNIX;
}

void channel_close(int channel) {
    if (channel >= 0) close(channel);
}

int channel_file_with(const std::vector<uint8_t>& bytes) {
    int fd = memfd_create("matchserver-handover", MFD_CLOEXEC);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take only part of the bytes, so the loop goes on from `done`. The file offset
        // ends up behind the last byte.
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return fd;
}

bool channel_file_read(int fd, std::vector<uint8_t>& out) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0) return false;
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        // pread names its own position, because a passed descriptor shares the writer's offset,
        // which stands at the end. Reaching the end before the size from fstat counts as failure.
        ssize_t n = pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void channel_kill(channel_child& child) {
    // kill with -1 would signal every process this one may signal, so a child never started or
    // already reaped is skipped.
    if (child.pid <= 0) return;
    kill(child.pid, SIGKILL);
    while (waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the number may go to another process, so it is forgotten. The channel stays
    // open until channel_close.
    child.pid = -1;
}

std::string channel_child_end(channel_child& child, int wait_ms) {
    // Polls about once a millisecond: wait_ms 0 checks once without sleeping, 2 checks up to three
    // times. Empty also comes back for a child already reaped, so the ending is told only once.
    for (int waited = 0; child.pid > 0; ++waited) {
        int status = 0;
        pid_t r = waitpid(child.pid, &status, WNOHANG);
        if (r == child.pid) {
            child.pid = -1;
            if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
            if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
            return "ended";
        }
        if (r < 0 && errno != EINTR) return {};
        if (waited >= wait_ms) return {};
        usleep(1000);
    }
    return {};
}

void platform_install_interrupt() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the receive returns
    // Without a handler the default action of a realtime signal would end the whole process.
    sigaction(interrupt_signal(), &sa, nullptr);
}

void platform_interrupt_thread(std::thread& t) {
    // A thread that was joined or never started has no valid handle to signal.
    if (t.joinable()) pthread_kill(t.native_handle(), interrupt_signal());
}

int platform_parent_id() {
    // The value changes once the parent has ended, as the kernel then gives this process another
    // parent.
    return static_cast<int>(getppid());
}
