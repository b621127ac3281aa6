// GET over one connection that the server closes after its response.
#include "http_get.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "client/net.h"

namespace {

using get_clock = std::chrono::steady_clock;
constexpr size_t HTTP_GET_REASON_MAX = 200;

// Time left for the next wait, cut to whole milliseconds and never negative: with 0.9 ms left, or
// the deadline passed, it is 0.
int left_ms(get_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - get_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Sets the reason and returns false in one expression, so each step can give up with a single
// return.
bool fail(std::string& reason, const std::string& what) {
    reason = what;
    return false;
}

// Expects a non-blocking socket: connect then normally reports that it would block, and the
// outcome is awaited until the deadline. A connect that succeeds at once returns straight away.
bool connect_before(client_socket s, const sockaddr_in& addr, get_clock::time_point deadline,
                    std::string& reason) {
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    int code = cnet_last_error();
    if (!cnet_would_block(code)) return fail(reason, "connect: " + cnet_error_text(code));
    int ready = cnet_wait(s, true, left_ms(deadline));
    // Zero means the time ran out, a negative result that the wait itself failed.
    if (ready <= 0) return fail(reason, ready == 0 ? "no connection in time" : "connect failed");
    int err = 0;
    socklen_t len = sizeof err;
    // The end of the wait does not mean success, because a refused connection ends it too;
    // SO_ERROR holds the real outcome. If getsockopt itself fails, err is still 0 and the last
    // socket error is reported instead.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 || err != 0)
        return fail(reason, "connect: " + cnet_error_text(err ? err : cnet_last_error()));
    return true;
}

// A send may take only part of the bytes, so sent counts what has gone and the next call continues
// from there. It waits only when the socket accepts nothing for now.
bool send_all(client_socket s, const std::string& bytes, get_clock::time_point deadline,
              std::string& reason) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        long n = cnet_send(s, reinterpret_cast<const uint8_t*>(bytes.data()) + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && !cnet_would_block(cnet_last_error())) return fail(reason, "send failed");
        if (cnet_wait(s, true, left_ms(deadline)) <= 0) return fail(reason, "request not sent in time");
    }
    return true;
}

// Everything up to the server's close.
bool receive_all(client_socket s, std::string& out, get_clock::time_point deadline, std::string& reason) {
    uint8_t chunk[16384];
    for (;;) {
        long n = cnet_recv(s, chunk, sizeof chunk);
        // Zero means that the server has closed the connection, which is the normal end here: the
        // requests ask for Connection: close, and the length header is not consulted.
        if (n == 0) return true;
        if (n > 0) {
            out.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
            // Checked after the append, so the buffer can pass the limit by at most one 16384-byte
            // chunk before the exchange is given up.
            if (out.size() > HTTP_GET_MAX_RESPONSE) return fail(reason, "response too large");
            continue;
        }
        if (!cnet_would_block(cnet_last_error())) return fail(reason, "receive failed");
        // The deadline is consulted only when there is nothing to read; while data keeps coming,
        // the size limit ends the loop.
        if (cnet_wait(s, false, left_ms(deadline)) <= 0) return fail(reason, "no whole response in time");
    }
}

bool take_body(const std::string& response, std::string& body, std::string& reason) {
    // The blank line ends the headers. Once it is found, the search for the first line end below
    // must succeed as well.
    size_t head_end = response.find("\r\n\r\n");
    if (head_end == std::string::npos) return fail(reason, "malformed HTTP response");
    std::string status_line = response.substr(0, response.find("\r\n"));
    if (status_line.rfind("HTTP/1.", 0) != 0) return fail(reason, "not an HTTP response");
    body = response.substr(head_end + 4);
    // In "HTTP/1.1 200 OK" the version fills characters 0 to 7 and the status 9 to 11.
    if (status_line.size() >= 12 && status_line.compare(9, 3, "200") == 0) return true;
    // The body's first line says why, as the probes' bodies do.
    std::string why = body.substr(0, std::min<size_t>(body.find('\n'), HTTP_GET_REASON_MAX));
    return fail(reason, "HTTP status " + status_line.substr(9, 3) + (why.empty() ? "" : ": " + why));
}

// Unlike take_body, this accepts any status and leaves the judgement to the caller. The length
// check guarantees that offset 9 is inside the text, and atoi stops at the space after the digits.
bool split_response(const std::string& response, int& status, std::string& body, std::string& reason) {
    size_t head_end = response.find("\r\n\r\n");
    if (head_end == std::string::npos || response.rfind("HTTP/1.", 0) != 0 || response.size() < 12)
        return fail(reason, "malformed HTTP response");
    status = std::atoi(response.c_str() + 9);
    body = response.substr(head_end + 4);
    return true;
}

// One request over a connection that the server closes after its response.
bool exchange(const std::string& host, uint16_t port, const std::string& request, int timeout_ms,
              std::string& response, std::string& reason) {
    // One deadline covers connecting, sending and receiving together. Name resolution is not given
    // it, but the time it takes is still used up from it.
    auto deadline = get_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!cnet_startup()) return fail(reason, "socket library unavailable");
    sockaddr_in addr{};
    if (!cnet_resolve_ipv4(host, port, addr, reason)) return false;
    client_socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == CNET_INVALID) return fail(reason, "socket: " + cnet_error_text(cnet_last_error()));
    // The order matters: the later steps rely on the non-blocking mode set first, and && stops at
    // the first failure.
    bool ok = cnet_set_nonblocking(s) && connect_before(s, addr, deadline, reason) &&
              send_all(s, request, deadline, reason) && receive_all(s, response, deadline, reason);
    // Reached on success and failure alike, so the socket is closed exactly once.
    cnet_close(s);
    // cnet_set_nonblocking is the one step in the chain that reports no reason of its own.
    if (!ok && reason.empty()) reason = "socket setup failed";
    return ok;
}

}  // namespace

// The caller's headers are pasted in just before the Connection line, so each must bring its own
// CRLF or it would run into that line. Returns true for a 404 as well, with the status set.
bool http_post(const std::string& host, uint16_t port, const std::string& path, const std::string& headers,
               const std::string& body, int timeout_ms, int& status, std::string& response_body,
               std::string& reason) {
    std::string request =
        "POST " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
        headers + "Connection: close\r\n\r\n" + body;
    std::string response;
    return exchange(host, port, request, timeout_ms, response, reason) &&
           split_response(response, status, response_body, reason);
}

bool http_get(const std::string& host, uint16_t port, const std::string& path, int timeout_ms,
              std::string& body, std::string& reason) {
    auto deadline = get_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!cnet_startup()) return fail(reason, "socket library unavailable");
    sockaddr_in addr{};
    if (!cnet_resolve_ipv4(host, port, addr, reason)) return false;
    client_socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == CNET_INVALID) return fail(reason, "socket: " + cnet_error_text(cnet_last_error()));
    std::string response;
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                          "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
    // take_body is part of the chain, so a status other than 200 makes the whole call fail. The
    // body may have been filled even then.
    bool ok = cnet_set_nonblocking(s) && connect_before(s, addr, deadline, reason) &&
              send_all(s, request, deadline, reason) && receive_all(s, response, deadline, reason) &&
              take_body(response, body, reason);
    cnet_close(s);
    if (!ok && reason.empty()) reason = "socket setup failed";
    return ok;
}
