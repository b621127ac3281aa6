// The TCP side of the client: connect with a time-out, send, and the receive
// pump that sorts reassembled frames into replies (matched by request_id) and
// events (types 256 and above).
#include <chrono>

#include "client/client.h"
#include "client/net.h"

#ifndef _WIN32
#include <netinet/tcp.h>
#endif

namespace {

// Enough for every request a caller could give up on between two replies.
constexpr size_t CLIENT_ABANDONED_MAX = 1024;

using client_clock = std::chrono::steady_clock;

// A negative time-out counts as 0, which gives a deadline that is already due. Loops take one
// deadline up front, so that repeated waits share a single budget instead of each starting afresh.
client_clock::time_point deadline_after(int timeout_ms) {
    return client_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
}

int remaining_ms(client_clock::time_point deadline) {
    // The cast drops fractions: with 0.6 ms left the result is 0, which the callers' loops take as
    // expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - client_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

client_result timed_out(const std::string& what, int timeout_ms) {
    return {client_status::timeout, 0, what + " within " + std::to_string(timeout_ms) + " ms"};
}

client_result connect_failure(const std::string& peer, int code) {
    return {client_status::io_error, 0, "cannot connect to " + peer + ": " + cnet_error_text(code)};
}

// Waits for a non-blocking connect to finish.
client_result finish_connect(client_socket s, const std::string& peer, int timeout_ms) {
    int ready = cnet_wait(s, true, timeout_ms);
    if (ready == 0) return timed_out("no connection to " + peer, timeout_ms);
    if (ready < 0) return connect_failure(peer, cnet_last_error());
    int err = 0;
    socklen_t len = sizeof err;
    // A writable socket only says that the attempt has ended, not how. SO_ERROR holds the outcome,
    // so a refused connection is found here and not at the first send.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
        return connect_failure(peer, cnet_last_error());
    if (err != 0) return connect_failure(peer, err);
    return {};
}

const char* const CLOSED_BY_SERVER = "the server closed the connection";

}  // namespace

match_client::match_client() : sock_(CNET_INVALID) {}

match_client::~match_client() {
    close();
}

bool match_client::connected() const {
    return sock_ != CNET_INVALID && !peer_closed_;
}

// The first reason is kept, and later calls return it again. The socket and the queues stay as
// they are until close(), so replies and events received before the loss can still be taken.
client_result match_client::lose_connection(std::string why) {
    if (!peer_closed_) closed_why_ = std::move(why);
    peer_closed_ = true;
    return {client_status::closed, 0, closed_why_};
}

void match_client::close() {
    if (sock_ != CNET_INVALID) cnet_close(sock_);
    sock_ = CNET_INVALID;
    peer_closed_ = false;
    closed_why_.clear();
    // A fresh reader drops any half-received frame, which would otherwise be joined to the first
    // bytes of the next connection. last_request_id_ is not reset, so numbering carries on across
    // connections.
    reader_ = frame_reader();
    replies_.clear();
    abandoned_.clear();
    events_.clear();
}

client_result match_client::connect(const std::string& host, uint16_t port, int timeout_ms) {
    // The old connection and its queued frames go first, even if the new attempt then fails.
    close();
    std::string peer = host + ":" + std::to_string(port);
    if (!cnet_startup()) return {client_status::io_error, 0, "socket library unavailable"};
    sockaddr_in addr{};
    std::string reason;
    if (!cnet_resolve_ipv4(host, port, addr, reason))
        return {client_status::io_error, 0, "cannot connect to " + peer + ": " + reason};
    client_socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == CNET_INVALID) return connect_failure(peer, cnet_last_error());
    int one = 1;
    // Without this, a small request could be held back until earlier data is acknowledged.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    // This must come before the connect, which could otherwise block past timeout_ms. The mode
    // stays on afterwards, and the loops in send_bytes and pump rely on it.
    if (!cnet_set_nonblocking(s)) {
        auto r = connect_failure(peer, cnet_last_error());
        cnet_close(s);
        return r;
    }
    client_result r;
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int code = cnet_last_error();
        r = cnet_would_block(code) ? finish_connect(s, peer, timeout_ms) : connect_failure(peer, code);
    }
    // Until here the socket is held only by the local variable, so a failure has to close it.
    // sock_ is set after success alone, and connected() cannot report a half-made connection.
    if (!r) {
        cnet_close(s);
        return r;
    }
    sock_ = s;
    peer_ = std::move(peer);
    return {};
}

uint32_t match_client::next_request_id() {
    ++last_request_id_;
    if (last_request_id_ == 0) last_request_id_ = 1;  // 0 is the events' id
    return last_request_id_;
}

// Sends the whole span, however many calls that takes: if 60 of 100 bytes are accepted, the next
// call offers the 40 from offset 60. The deadline is looked at only when the socket takes nothing,
// so bytes that fit at once go out even with a time-out of 0.
client_result match_client::send_bytes(std::span<const uint8_t> bytes, int timeout_ms) {
    if (sock_ == CNET_INVALID) return {client_status::not_connected, 0, "not connected"};
    if (peer_closed_) return {client_status::closed, 0, closed_why_};
    auto deadline = deadline_after(timeout_ms);
    size_t sent = 0;
    while (sent < bytes.size()) {
        long n = cnet_send(sock_, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        // The code is read at once, before another socket call can replace it.
        int code = cnet_last_error();
        if (n < 0 && !cnet_would_block(code))
            return lose_connection("send to " + peer_ + ": " + cnet_error_text(code));
        int ready = cnet_wait(sock_, true, remaining_ms(deadline));
        if (ready == 0) return timed_out("send not finished", timeout_ms);
        if (ready < 0) return lose_connection("send to " + peer_ + ": " + cnet_error_text(cnet_last_error()));
    }
    return {};
}

client_result match_client::send_frame(uint16_t type, uint32_t request_id, std::span<const uint8_t> payload,
                                       int timeout_ms) {
    auto frame = client_build_frame(type, request_id, payload);
    if (frame.empty()) return {client_status::bad_reply, 0, "request too large to encode"};
    return send_bytes(frame, timeout_ms);
}

client_result match_client::send_request(uint16_t type, std::span<const uint8_t> payload,
                                         uint32_t& request_id) {
    // The id is used up even when the send fails, so a later request does not share it.
    request_id = next_request_id();
    return send_frame(type, request_id, payload, timeout_ms_);
}

// Empties the reader of whole frames; an incomplete one stays there for the next feed. A reply
// whose id was abandoned is dropped, as nobody would collect it from replies_.
void match_client::sort_frames() {
    client_frame f;
    while (reader_.next(f) == 1) {
        if (f.type >= MSG_MEMBER_JOINED)
            events_.push_back(std::move(f));
        else if (!forget_abandoned(f.request_id))
            replies_.push_back(std::move(f));
        f = client_frame();
    }
}

// Waits once for input, then reads what is there. Success means that bytes came, not that a whole
// frame did, so callers check the queues and pump again. The time-out result has no text because
// wait_until and wait_closed supply their own.
client_result match_client::pump(int timeout_ms) {
    if (sock_ == CNET_INVALID) return {client_status::not_connected, 0, "not connected"};
    if (peer_closed_) return {client_status::closed, 0, closed_why_};
    int ready = cnet_wait(sock_, false, timeout_ms);
    if (ready == 0) return {client_status::timeout, 0, ""};
    client_result r;
    if (ready < 0) r = lose_connection("receive from " + peer_ + ": " + cnet_error_text(cnet_last_error()));
    uint8_t buf[65536];
    while (!peer_closed_) {
        long n = cnet_recv(sock_, buf, sizeof buf);
        if (n > 0) {
            reader_.feed(buf, static_cast<size_t>(n));
            // A short read suggests that the socket is drained for now. With 70,000 bytes waiting,
            // the first read fills the buffer with 65,536 and the second gets 4,464 and stops. A
            // close behind them is noticed by the next pump.
            if (static_cast<size_t>(n) < sizeof buf) break;
            continue;
        }
        int code = cnet_last_error();
        if (n < 0 && cnet_would_block(code)) break;
        // A reset is the server going away as much as a close is.
        r = lose_connection(n == 0 ? CLOSED_BY_SERVER
                                   : "receive from " + peer_ + ": " + cnet_error_text(code));
    }
    // This runs after a loss too, so that frames which arrived just ahead of the close are still
    // delivered.
    sort_frames();
    return r;
}

bool match_client::forget_abandoned(uint32_t request_id) {
    for (auto it = abandoned_.begin(); it != abandoned_.end(); ++it) {
        if (*it != request_id) continue;
        abandoned_.erase(it);
        return true;
    }
    return false;
}

void match_client::abandon(uint32_t request_id) {
    // At the limit the oldest id makes room. Should its reply still come, it is queued like any
    // other.
    if (abandoned_.size() == CLIENT_ABANDONED_MAX) abandoned_.pop_front();
    abandoned_.push_back(request_id);
}

bool match_client::take_reply(uint32_t request_id, client_frame& out) {
    for (auto it = replies_.begin(); it != replies_.end(); ++it) {
        if (it->request_id != request_id) continue;
        out = std::move(*it);
        replies_.erase(it);
        return true;
    }
    return false;
}

// The common loop of the waits: take() looks in a queue and removes what it wants, and pump
// refills the queues between tries.
template <typename Take>
client_result match_client::wait_until(int timeout_ms, const char* nothing, Take take) {
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        // The queues come before the failure checks, so frames received ahead of a bad header or a
        // close are still handed out. A time-out of 0 therefore only looks at what is already
        // queued.
        if (take()) return {};
        if (reader_.failed()) return {client_status::bad_reply, 0, "frame header with an oversized length"};
        if (peer_closed_) return {client_status::closed, 0, closed_why_};
        int left = remaining_ms(deadline);
        if (left == 0) return timed_out(nothing, timeout_ms);
        auto r = pump(left);
        // A time-out or a close is not returned yet: the next pass first tries take() on what the
        // last bytes brought, then reports it with the fuller text.
        if (!r && r.status != client_status::timeout && r.status != client_status::closed) return r;
    }
}

client_result match_client::wait_reply(uint32_t request_id, int timeout_ms, client_frame& out) {
    return wait_until(timeout_ms, "no reply", [&] { return take_reply(request_id, out); });
}

// Events of other types are passed over and keep their order for later calls.
client_result match_client::wait_event(uint16_t type, int timeout_ms, client_frame& out) {
    return wait_until(timeout_ms, "no event", [&] {
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (it->type != type) continue;
            out = std::move(*it);
            events_.erase(it);
            return true;
        }
        return false;
    });
}

client_result match_client::next_event(int timeout_ms, client_frame& out) {
    return wait_until(timeout_ms, "no event", [&] {
        if (events_.empty()) return false;
        out = std::move(events_.front());
        events_.pop_front();
        return true;
    });
}

client_result match_client::wait_event(uint16_t type, int timeout_ms, client_event& out) {
    client_frame f;
    // The frame has left the queue by the time it is decoded, so an event that fails to decode is
    // not offered again.
    if (auto r = wait_event(type, timeout_ms, f); !r) return r;
    return decode_event(f, out);
}

client_result match_client::next_event(int timeout_ms, client_event& out) {
    client_frame f;
    if (auto r = next_event(timeout_ms, f); !r) return r;
    return decode_event(f, out);
}

// Here the loss of the connection is the success. Frames that arrive meanwhile are sorted as usual
// and can be taken afterwards.
client_result match_client::wait_closed(int timeout_ms) {
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        if (peer_closed_) return {};
        int left = remaining_ms(deadline);
        if (left == 0) return timed_out("the connection is still open", timeout_ms);
        auto r = pump(left);
        if (!r && r.status != client_status::timeout && r.status != client_status::closed) return r;
    }
}

// Sending and waiting each get the full timeout_ms_: at 3000, a call can take up to about 6000 ms.
client_result match_client::call(uint16_t type, std::span<const uint8_t> payload, uint16_t expected_type,
                                 client_frame& reply) {
    uint32_t id = 0;
    if (auto r = send_request(type, payload, id); !r) return r;
    if (auto r = wait_reply(id, timeout_ms_, reply); !r) {
        // After a time-out the reply may still come, and the noted id lets sort_frames discard it.
        if (r.status == client_status::timeout) abandon(id);
        return r;
    }
    if (reply.type == MSG_ERROR) {
        client_result r{client_status::server_error, 0, ""};
        // The server's code and text fill r; if the error reply itself does not decode, that
        // failure is returned instead.
        if (auto d = decode_error_reply(reply, r.code, r.text); !d) return d;
        return r;
    }
    if (reply.type != expected_type) {
        return {
            client_status::bad_reply, 0,
            "expected reply type " + std::to_string(expected_type) + ", got " + std::to_string(reply.type)};
    }
    return {};
}
