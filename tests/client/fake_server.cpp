// The loopback stand-in server of the client tests.
#include "fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {

// Plays the network peer for client tests: fake_server hands one TCP connection to a script on its
// own thread, while fake_udp exchanges datagrams on the caller's thread. Both get their socket
// from bind_loopback, which binds port 0 so that the kernel picks a free port, then reads the
// number back for port(). Scripts call read_frame, write_all and wait_peer_close on the accepted
// descriptor. The two waiting helpers fix a deadline on entry, so bytes that trickle in cannot
// stretch the time-out. A receive has to succeed before reply, which sends to the address that
// receive stored.
int bind_loopback(int type, uint16_t& port) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

bool wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

bool read_exact(int fd, uint8_t* dst, size_t n, std::chrono::steady_clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // A remainder below one millisecond truncates to 0 and counts as expired. The test also
        // keeps a negative number from poll, which would take it as no time-out at all.
        if (left.count() <= 0 || !wait_readable(fd, static_cast<int>(left.count()))) return false;
        ssize_t r = recv(fd, dst + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

fake_server::fake_server(script s) {
    listener_ = bind_loopback(SOCK_STREAM, port_);
    if (listener_ < 0 || listen(listener_, 4) != 0) return;
    thread_ = std::thread([this, s = std::move(s)] {
        // Bounds the join in the destructor: if no client connects, the thread gives up after five
        // seconds.
        if (!wait_readable(listener_, 5000)) return;
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        s(fd);
        close(fd);
    });
}

fake_server::~fake_server() {
    // The join comes before the close because the thread still polls and accepts on listener_.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
}

fake_udp::fake_udp() {
    fd_ = bind_loopback(SOCK_DGRAM, port_);
}

fake_udp::~fake_udp() {
    if (fd_ >= 0) close(fd_);
}

std::optional<std::vector<uint8_t>> fake_udp::receive(int timeout_ms) {
    if (!wait_readable(fd_, timeout_ms)) return std::nullopt;
    std::vector<uint8_t> buf(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    last_from_.assign(reinterpret_cast<uint8_t*>(&from), reinterpret_cast<uint8_t*>(&from) + len);
    buf.resize(static_cast<size_t>(n));
    return buf;
}

void fake_udp::reply(std::span<const uint8_t> bytes) {
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(last_from_.data()),
           static_cast<socklen_t>(last_from_.size()));
}

std::optional<client_frame> read_frame(int fd, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t header[WIRE_HEADER_SIZE];
    if (!read_exact(fd, header, sizeof header, deadline)) return std::nullopt;
    client_frame f;
    int64_t len = wire_parse_header(header, &f.type, &f.request_id);
    if (len < 0) return std::nullopt;
    f.payload.resize(static_cast<size_t>(len));
    // The payload gets what is left of the header's deadline, not a fresh time-out; a frame with
    // length 0 is complete after its header.
    if (len > 0 && !read_exact(fd, f.payload.data(), f.payload.size(), deadline)) return std::nullopt;
    return f;
}

void write_all(int fd, std::span<const uint8_t> bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the test process.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

std::vector<uint8_t> make_frame(uint16_t type, uint32_t request_id, const payload_writer& w) {
    return client_build_frame(type, request_id, w.bytes());
}

void wait_peer_close(int fd, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t sink[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_readable(fd, static_cast<int>(left.count()))) return;
        if (recv(fd, sink, sizeof sink, 0) <= 0) return;
    }
}
