// The UDP side of the client: a socket aimed at the server's relay port,
// registration datagrams with their echo, and data datagrams.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "client/client.h"
#include "client/net.h"
#include "wire/messages.h"

namespace {

// The UDP length field has 16 bits, so no datagram fills a buffer of this size and none is cut
// short on receipt. It also equals the clamp of the Winsock cnet_recv.
constexpr size_t RELAY_DATAGRAM_MAX = 65536;
constexpr size_t RELAY_PENDING_MAX = 1024;  // a flood while waiting must not grow memory without end

using relay_clock = std::chrono::steady_clock;

// Whole milliseconds left until t, rounded down: 2.7 ms gives 2, and a moment already past gives
// 0, which makes cnet_wait check once without waiting.
int ms_until(relay_clock::time_point t) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - relay_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// An ICMP error that an earlier send left on the connected socket: nothing to
// read, and no reason to stop waiting (the server may be starting).
bool is_refusal(int code) {
#ifdef _WIN32
    // Winsock reports an ICMP "port unreachable" on a UDP socket as a connection reset, hence the
    // second code.
    return code == WSAECONNREFUSED || code == WSAECONNRESET;
#else
    return code == ECONNREFUSED;
#endif
}

}  // namespace

relay_client::relay_client() : sock_(CNET_INVALID) {}

relay_client::~relay_client() {
    close();
}

bool relay_client::is_open() const {
    return sock_ != CNET_INVALID;
}

// Resetting sock_ makes a repeated call harmless, as when the destructor follows an explicit
// close(). Datagrams kept in pending_ came from the old socket and go with it.
void relay_client::close() {
    if (sock_ != CNET_INVALID) cnet_close(sock_);
    sock_ = CNET_INVALID;
    local_port_ = 0;
    pending_.clear();
}

// Drops an earlier socket first, then sets sock_ only once every step has worked, so after a
// failure is_open() is false. With local_port 0 the system picks a port, and getsockname reads
// back which one.
client_result relay_client::open(const std::string& host, uint16_t server_port, uint16_t local_port) {
    close();
    if (!cnet_startup()) return {client_status::io_error, 0, "socket library unavailable"};
    sockaddr_in server{};
    std::string reason;
    if (!cnet_resolve_ipv4(host, server_port, server, reason)) return {client_status::io_error, 0, reason};
    client_socket s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == CNET_INVALID)
        return {client_status::io_error, 0, "udp socket: " + cnet_error_text(cnet_last_error())};
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(local_port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof local;
    // Connecting the socket keeps datagrams of strangers out and lets an
    // unreachable port surface as an error instead of a silent time-out.
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
              ::connect(s, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
              getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 && cnet_set_nonblocking(s);
    if (!ok) {
        // The error text is built before cnet_close, which could overwrite the last error.
        client_result r{client_status::io_error, 0, "udp socket: " + cnet_error_text(cnet_last_error())};
        cnet_close(s);
        return r;
    }
    sock_ = s;
    local_port_ = ntohs(local.sin_port);
    return {};
}

// Builds the same bytes for the same arguments, which register_endpoint relies on to recognise the
// echo. If encoding fails, the result is an empty vector.
std::vector<uint8_t> relay_client::build_registration(uint16_t src_address, uint64_t relay_token,
                                                      uint16_t game_port, std::optional<uint32_t> latency) {
    // Value-initialised, so the header fields not set below go out as zero.
    relay_header h{};
    h.magic = RELAY_MAGIC;
    h.src_address = src_address;
    h.kind = RELAY_REGISTER;
    h.version = RELAY_VERSION;
    struct {
        relay_header header;
        uint64_t relay_token;
        uint16_t game_port;
        std::optional<uint32_t> latency;
    } registration{h, relay_token, game_port, latency};
    payload_writer w;
    wire_put_payload<wire_msg::relay_registration>(w.buf(), registration);
    auto bytes = w.bytes();
    return {bytes.begin(), bytes.end()};
}

// Makes one attempt: an error, a full send buffer included, goes straight back to the caller. The
// sign of n is tested before the cast to size_t, which would turn -1 into a huge count.
client_result relay_client::send_raw(std::span<const uint8_t> datagram) {
    if (!is_open()) return {client_status::not_connected, 0, "udp socket not open"};
    long n = cnet_send(sock_, datagram.data(), datagram.size());
    if (n < 0) return {client_status::io_error, 0, "udp send: " + cnet_error_text(cnet_last_error())};
    if (static_cast<size_t>(n) != datagram.size())
        return {client_status::io_error, 0, "udp send was cut short"};
    return {};
}

client_result relay_client::send_data(uint16_t src_address, uint16_t dst_address,
                                      std::span<const uint8_t> payload, uint16_t aux1, uint32_t aux2,
                                      uint16_t aux3) {
    // Subtracting the header size from the constant, rather than adding it to payload.size(),
    // keeps the comparison free of overflow.
    if (payload.size() > RELAY_DATAGRAM_MAX - RELAY_HEADER_SIZE)
        return {client_status::bad_reply, 0, "datagram too large"};
    std::vector<uint8_t> d(RELAY_HEADER_SIZE + payload.size());
    relay_header h{};
    h.magic = RELAY_MAGIC;
    h.src_address = src_address;
    h.dst_address = dst_address;
    h.aux1 = aux1;
    h.aux2 = aux2;
    h.aux3 = aux3;
    h.kind = RELAY_DATA;
    h.version = RELAY_VERSION;
    wire_relay_pack(d.data(), h);
    // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!payload.empty()) std::memcpy(d.data() + RELAY_HEADER_SIZE, payload.data(), payload.size());
    return send_raw(d);
}

// Reads the socket only and ignores pending_. register_endpoint needs that: through receive_bytes
// it would take back the datagrams it had just set aside, over and over.
client_result relay_client::receive_from_socket(std::vector<uint8_t>& out, int timeout_ms) {
    if (!is_open()) return {client_status::not_connected, 0, "udp socket not open"};
    // The deadline is fixed once, so rounds of the loop that yield nothing use up the same
    // time-out instead of starting a new one.
    auto deadline = relay_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        int ready = cnet_wait(sock_, false, ms_until(deadline));
        if (ready == 0)
            return {client_status::timeout, 0, "no datagram within " + std::to_string(timeout_ms) + " ms"};
        if (ready < 0) return {client_status::io_error, 0, "udp wait: " + cnet_error_text(cnet_last_error())};
        out.resize(RELAY_DATAGRAM_MAX);
        long n = cnet_recv(sock_, out.data(), out.size());
        // Zero counts as success, since UDP allows an empty datagram; it does not mean a closed
        // peer as on a stream.
        if (n >= 0) {
            out.resize(static_cast<size_t>(n));
            return {};
        }
        int code = cnet_last_error();
        out.clear();
        // A socket reported readable can still have nothing to give, for instance when the system
        // discards a damaged datagram. That case and a refusal go back to waiting.
        if (!cnet_would_block(code) && !is_refusal(code))
            return {client_status::io_error, 0, "udp receive: " + cnet_error_text(code)};
    }
}

// Datagrams set aside during registration come first, in arrival order, and are returned without a
// look at the socket or the time-out.
client_result relay_client::receive_bytes(std::vector<uint8_t>& out, int timeout_ms) {
    if (!pending_.empty()) {
        out = std::move(pending_.front());
        pending_.pop_front();
        return {};
    }
    return receive_from_socket(out, timeout_ms);
}

// A malformed datagram is consumed and reported as bad_reply, so the next call moves on to the
// following one. If registration was sent twice, the second echo may arrive late and turn up here,
// so callers should look at the header's kind.
client_result relay_client::receive(relay_datagram& out, int timeout_ms) {
    std::vector<uint8_t> bytes;
    if (auto r = receive_bytes(bytes, timeout_ms); !r) return r;
    // Cleared before the checks, so a rejected datagram does not leave the previous payload in
    // out.
    out.header = relay_header{};
    out.payload.clear();
    if (bytes.size() < RELAY_HEADER_SIZE)
        return {client_status::bad_reply, 0,
                "datagram of " + std::to_string(bytes.size()) + " bytes is shorter than the relay header"};
    if (wire_relay_unpack(bytes.data(), bytes.size(), out.header) != 1)
        return {client_status::bad_reply, 0, "datagram with a wrong magic or version"};
    out.payload.assign(bytes.begin() + RELAY_HEADER_SIZE, bytes.end());
    return {};
}

// Sends the registration again and again until the server returns exactly the same bytes or time
// runs out. With timeout_ms 1000 and resend_ms 300, copies go out at about 0, 300, 600 and 900 ms,
// and the last wait is cut to about 100 ms.
client_result relay_client::register_endpoint(uint16_t src_address, uint64_t relay_token, uint16_t game_port,
                                              std::optional<uint32_t> latency, int timeout_ms,
                                              int resend_ms) {
    auto datagram = build_registration(src_address, relay_token, game_port, latency);
    auto deadline = relay_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    // A step of zero would resend without pause, so zero and negative values fall back to
    // RELAY_RESEND_MS.
    auto step = std::chrono::milliseconds(resend_ms > 0 ? resend_ms : RELAY_RESEND_MS);
    // The test comes last, so even a time-out of 0 sends one datagram and checks once for its
    // echo.
    do {
        if (auto r = send_raw(datagram); !r) return r;
        auto resend_at = std::min(deadline, relay_clock::now() + step);
        for (;;) {
            std::vector<uint8_t> got;
            auto r = receive_from_socket(got, ms_until(resend_at));
            // This time-out ends only the current resend step; the outer loop decides whether to
            // send again. Other errors end the registration.
            if (r.status == client_status::timeout) break;
            if (!r) return r;
            if (got == datagram) return {};
            // Peer traffic that overtook the echo is kept for receive().
            if (pending_.size() < RELAY_PENDING_MAX) pending_.push_back(std::move(got));
        }
    } while (relay_clock::now() < deadline);
    return {client_status::timeout, 0,
            "no registration echo within " + std::to_string(timeout_ms) + " ms (wrong address or token?)"};
}
