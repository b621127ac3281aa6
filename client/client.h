// A small client of the match protocol, used by the end-to-end tests, the
// operator tools and the benchmarks. `match_client` speaks TCP: it frames
// requests with the wire layer, reassembles the frames that come back, matches
// replies to requests by request_id and keeps the events that arrive meanwhile
// in a queue. `relay_client` speaks the UDP relay: registration with its echo,
// and data datagrams addressed by virtual address.
//
// Every blocking step takes a time-out in milliseconds and fails with a
// `client_result` instead of hanging or throwing. The client is not thread
// safe: one thread uses one client.
//
// C++20 is needed (std::span, designated initialisers); an older standard
// stops at the check below with that one error instead of many.
#pragma once

#if (defined(_MSVC_LANG) && _MSVC_LANG < 202002L) || (!defined(_MSVC_LANG) && __cplusplus < 202002L)
#error "matchclient needs C++20: compile with -std=c++20 (CMake: set CMAKE_CXX_STANDARD 20)"
#else

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "wire/wire.h"

#ifdef _WIN32
using client_socket = uintptr_t;
#else
using client_socket = int;
#endif

// ---------------------------------------------------------------- results

enum class client_status {
    ok,
    timeout,       // nothing (or not enough) arrived in time; the connection stays usable
    closed,        // the server went away: it closed or reset the connection, or a send failed
    io_error,      // resolve or connect failed (refused included), or a UDP socket failed
    bad_reply,     // a reply that does not decode, or of an unexpected type
    server_error,  // the server answered with an error message (type 4)
    not_connected  // the client has no open socket
};

struct client_result {
    client_status status = client_status::ok;
    uint32_t code = 0;  // the server's error code when status is server_error
    std::string text;   // the server's error text, or a description of the failure

    explicit operator bool() const { return status == client_status::ok; }
    bool is_server_error(uint32_t expected_code) const {
        return status == client_status::server_error && code == expected_code;
    }
};

const char* client_status_name(client_status s);
// One line for a console: "timeout: no reply within 500 ms", "server error 0x80550d0c: no such room".
std::string client_describe(const client_result& r);

// ---------------------------------------------------------------- frames

struct client_frame {
    uint16_t type = 0;
    uint32_t request_id = 0;
    std::vector<uint8_t> payload;
};

// Cuts a byte stream into frames. Feed it what the socket gives, in pieces of
// any size, and take whole frames out. A header announcing a payload above
// WIRE_MAX_PAYLOAD poisons the stream: the reader stays failed.
class frame_reader {
  public:
    void feed(const uint8_t* bytes, size_t n);
    // 1: a frame was taken; 0: not yet complete; -1: the stream is broken.
    int next(client_frame& out);
    bool failed() const { return failed_; }
    size_t buffered() const { return buf_.size() - pos_; }

  private:
    std::vector<uint8_t> buf_;
    size_t pos_ = 0;
    bool failed_ = false;
};

// Builds one complete frame (header and payload) from a payload writer's
// bytes; the result is empty when the writer has `err` set.
std::vector<uint8_t> client_build_frame(uint16_t type, uint32_t request_id, std::span<const uint8_t> payload);

// A payload writer: a wire_buf with RAII. `bytes()` is empty once `err` is set.
class payload_writer {
  public:
    payload_writer() { wire_writer_init(w_); }
    ~payload_writer() { wire_free(w_); }
    payload_writer(const payload_writer&) = delete;
    payload_writer& operator=(const payload_writer&) = delete;
    wire_buf& buf() { return w_; }
    bool failed() const { return w_.err != 0; }
    std::span<const uint8_t> bytes() const;

  private:
    wire_buf w_;
};

// ---------------------------------------------------------------- decoded replies and events

struct hello_params {
    uint32_t protocol_version = 1;
    uint64_t player_key = 0;
    std::string name;
    uint32_t player_kind = 0;
    uint16_t requested_address = 0;
    uint16_t game_port = 0;
};

struct hello_reply {
    uint32_t protocol_version = 0;
    uint16_t virtual_address = 0;
    uint64_t relay_token = 0;
    uint16_t server_port = 0;
    std::string server_name;
};

struct world_entry {
    uint32_t world = 0;
    uint32_t rooms = 0;
    uint32_t players = 0;
};

struct update_room_params {
    uint64_t room_id = 0;
    uint32_t flag_mask = 0;
    uint32_t flag_values = 0;
    bin_list room_attrs{};
    uint8_t value_present = 0;
    uint64_t room_value = 0;
};

struct update_member_params {
    uint64_t room_id = 0;
    uint16_t member_id = 0;
    uint8_t team = 0;
    bin_list member_attrs{};
};

struct room_list_reply {
    uint32_t start = 0;
    uint32_t total = 0;
    uint32_t count = 0;
    std::vector<std::unique_ptr<room_info>> rooms;  // `count` entries
};

// Events 256 (member_joined) and 257 (member_left): room, member, value or reason.
struct member_event {
    uint64_t room_id = 0;
    std::unique_ptr<member_info> member;
    uint8_t value = 0;  // 1 for member_joined, the LEAVE_* reason for member_left
};

struct removed_from_room_event {
    uint64_t room_id = 0;
    uint8_t reason = 0;
};

struct room_destroyed_event {
    uint64_t room_id = 0;
};

struct signaling_event {
    uint64_t room_id = 0;
    uint16_t member_id = 0;
    uint16_t virtual_address = 0;
    uint16_t game_port = 0;
    uint32_t combined_latency = 0;
};

struct owner_changed_event {
    uint64_t room_id = 0;
    uint16_t previous_owner = 0;
    uint16_t new_owner = 0;
    uint8_t has_password = 0;
    uint64_t password = 0;
};

struct room_updated_event {
    uint64_t room_id = 0;
    uint32_t previous_flags = 0;
    std::unique_ptr<room_info> room;
};

struct member_updated_event {
    uint64_t room_id = 0;
    std::unique_ptr<member_info> member;
};

struct room_data_event {
    uint64_t room_id = 0;
    uint16_t from_member_id = 0;
    uint8_t mode = 0;
    uint8_t tag = 0;
    std::vector<uint8_t> data;
};

// An event of a type this client does not know, kept as it came.
struct unknown_event {
    std::vector<uint8_t> payload;
};

// Any event, decoded: `type` says which (MSG_MEMBER_JOINED ...), `as<T>()`
// gives its record, or null when the event is of another kind.
// member_joined and member_left share member_event.
struct client_event {
    uint16_t type = 0;
    std::variant<std::monostate, member_event, removed_from_room_event, room_destroyed_event,
                 owner_changed_event, room_updated_event, member_updated_event, room_data_event,
                 signaling_event, unknown_event>
        body;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&body);
    }
    template <class T>
    T* as() {
        return std::get_if<T>(&body);
    }
};

// Decoders of the payloads above; each returns bad_reply when the frame has
// another type or its payload does not decode in full.
client_result decode_error_reply(const client_frame& f, uint32_t& code, std::string& text);
client_result decode_hello_reply(const client_frame& f, hello_reply& out);
client_result decode_room_reply(const client_frame& f, std::unique_ptr<room_info>& out);
client_result decode_member_event(const client_frame& f, member_event& out);
client_result decode_removed_from_room(const client_frame& f, uint64_t& room_id, uint8_t& reason);
client_result decode_room_destroyed(const client_frame& f, uint64_t& room_id);
client_result decode_owner_changed(const client_frame& f, owner_changed_event& out);
client_result decode_room_updated(const client_frame& f, room_updated_event& out);
client_result decode_member_updated(const client_frame& f, member_updated_event& out);
client_result decode_room_data(const client_frame& f, room_data_event& out);
client_result decode_signaling(const client_frame& f, signaling_event& out);
// Any event frame into its record; an unknown type becomes unknown_event.
client_result decode_event(const client_frame& f, client_event& out);

// ---------------------------------------------------------------- TCP client

class match_client {
  public:
    // Well above what the server can make a healthy connection wait (a stalled
    // room-mate holds replies up by at most about 1 s at once; a connection that
    // cannot keep up is dropped within 10 to 30 s), so that it fires only when
    // something is wrong. A time-out leaves the connection usable.
    static constexpr int CLIENT_DEFAULT_TIMEOUT_MS = 15000;

    match_client();
    ~match_client();
    match_client(const match_client&) = delete;
    match_client& operator=(const match_client&) = delete;

    // IPv4 host name or dotted address.
    client_result connect(const std::string& host, uint16_t port, int timeout_ms);
    void close();
    // False once the server has gone away (frames that came before stay
    // readable) and after close().
    bool connected() const;

    // The timeout used by the typed helpers below.
    void set_timeout(int timeout_ms) { timeout_ms_ = timeout_ms; }
    int timeout() const { return timeout_ms_; }

    // A fresh request id, never 0.
    uint32_t next_request_id();

    // Raw bytes as they are, for frames sent in pieces or malformed frames.
    client_result send_bytes(std::span<const uint8_t> bytes, int timeout_ms);
    // One frame with the given header and payload.
    client_result send_frame(uint16_t type, uint32_t request_id, std::span<const uint8_t> payload,
                             int timeout_ms);
    // Sends a request under a fresh id, stored in `request_id`.
    client_result send_request(uint16_t type, std::span<const uint8_t> payload, uint32_t& request_id);

    // The reply (type < 256) with this request_id. Events arriving meanwhile
    // go to the event queue, replies to other requests are kept for later.
    client_result wait_reply(uint32_t request_id, int timeout_ms, client_frame& out);
    // The oldest queued event, or the next one to arrive: as a frame, or decoded.
    client_result next_event(int timeout_ms, client_frame& out);
    client_result next_event(int timeout_ms, client_event& out);
    // The next event of this type; earlier events of other types stay queued.
    client_result wait_event(uint16_t type, int timeout_ms, client_frame& out);
    client_result wait_event(uint16_t type, int timeout_ms, client_event& out);
    size_t queued_events() const { return events_.size(); }
    void clear_events() { events_.clear(); }

    // ok when the server closes the connection within the time-out (frames
    // that arrive before the close are queued as usual); timeout otherwise.
    client_result wait_closed(int timeout_ms);

    // Send + wait_reply. A reply of type 4 becomes server_error; a reply of
    // another type than `expected_type` becomes bad_reply. On a time-out the
    // request is given up: its reply, should it come later, is dropped.
    client_result call(uint16_t type, std::span<const uint8_t> payload, uint16_t expected_type,
                       client_frame& reply);

    // Typed requests; each uses timeout().
    client_result hello(const hello_params& p, hello_reply& out);
    client_result world_summary(std::vector<world_entry>& out);
    client_result latency_update(uint32_t latency, uint32_t& reported);
    client_result set_player_attributes(const bin_list& attrs);
    client_result set_game_port(uint16_t game_port);
    client_result create_room(const create_room_params& p, std::unique_ptr<room_info>& out);
    client_result join_room(uint64_t room_id, std::optional<uint64_t> password, const bin_list* member_attrs,
                            std::unique_ptr<room_info>& out);
    client_result leave_room(uint64_t room_id);
    client_result get_room(uint64_t room_id, std::unique_ptr<room_info>& out);
    client_result search_rooms(const room_search& query, room_list_reply& out);
    client_result get_rooms(std::span<const uint64_t> room_ids, room_list_reply& out);
    client_result get_member(uint64_t room_id, uint16_t member_id, member_info& out);
    client_result update_room(const update_room_params& p);
    client_result update_room_search(uint64_t room_id, const int_list& search_ints,
                                     const bin_list& search_attrs, const bin_list& extra_attrs);
    client_result update_member(const update_member_params& p);
    client_result set_room_params(uint64_t room_id, uint8_t param1, uint8_t param2, uint16_t param3);
    client_result kick_member(uint64_t room_id, uint16_t member_id);
    client_result send_room_data(uint64_t room_id, uint8_t mode, uint8_t tag,
                                 std::span<const uint16_t> targets, std::span<const uint8_t> data);

  private:
    client_result call_ok(uint16_t type, const payload_writer& w);
    // Reads what the socket has within the time-out into the frame reader and
    // sorts complete frames into replies_ and events_.
    client_result pump(int timeout_ms);
    void sort_frames();
    bool take_reply(uint32_t request_id, client_frame& out);
    void abandon(uint32_t request_id);
    // True (and the id forgotten) when the request was given up.
    bool forget_abandoned(uint32_t request_id);
    // Pumps the socket until `take` finds what it waits for, the stream
    // breaks or closes, or the time-out passes (`nothing` names what is missing).
    template <typename Take>
    client_result wait_until(int timeout_ms, const char* nothing, Take take);

    // Marks the connection gone; `why` is what later calls report.
    client_result lose_connection(std::string why);

    client_socket sock_;
    std::string peer_;  // host:port, for the texts of failures
    int timeout_ms_ = CLIENT_DEFAULT_TIMEOUT_MS;
    uint32_t last_request_id_ = 0;
    bool peer_closed_ = false;
    std::string closed_why_;
    frame_reader reader_;
    std::deque<client_frame> replies_;
    std::deque<uint32_t> abandoned_;  // requests whose late replies are dropped
    std::deque<client_frame> events_;
};

// ---------------------------------------------------------------- UDP relay client

// One relay datagram: its header and the bytes behind it.
struct relay_datagram {
    relay_header header{};
    std::vector<uint8_t> payload;
};

class relay_client {
  public:
    // How often register_endpoint sends its registration again while no echo came.
    static constexpr int RELAY_RESEND_MS = 250;

    relay_client();
    ~relay_client();
    relay_client(const relay_client&) = delete;
    relay_client& operator=(const relay_client&) = delete;

    // A UDP socket bound to local_port (0: any) on all interfaces, aimed at
    // the server; only the server's datagrams are received.
    client_result open(const std::string& host, uint16_t server_port, uint16_t local_port = 0);
    void close();
    bool is_open() const;
    uint16_t local_port() const { return local_port_; }

    // A registration datagram: header, token, game port and, when given, latency.
    static std::vector<uint8_t> build_registration(uint16_t src_address, uint64_t relay_token,
                                                   uint16_t game_port, std::optional<uint32_t> latency);
    // Sends the registration every resend_ms until its echo (the same bytes
    // back) arrives or the time-out passes; a lost datagram costs one resend.
    // Other datagrams that arrive meanwhile are kept for receive().
    client_result register_endpoint(uint16_t src_address, uint64_t relay_token, uint16_t game_port,
                                    std::optional<uint32_t> latency, int timeout_ms,
                                    int resend_ms = RELAY_RESEND_MS);
    // A data datagram from src to dst carrying `payload` behind the header;
    // the aux fields are the peers' own and travel unchanged.
    client_result send_data(uint16_t src_address, uint16_t dst_address, std::span<const uint8_t> payload,
                            uint16_t aux1 = 0, uint32_t aux2 = 0, uint16_t aux3 = 0);
    client_result send_raw(std::span<const uint8_t> datagram);
    // One datagram from the server within the time-out, decoded; bad_reply
    // when it is shorter than the header or has a wrong magic or version.
    client_result receive(relay_datagram& out, int timeout_ms);
    // The same, as the bytes that came (header included).
    client_result receive_bytes(std::vector<uint8_t>& out, int timeout_ms);

  private:
    client_result receive_from_socket(std::vector<uint8_t>& out, int timeout_ms);

    client_socket sock_;
    uint16_t local_port_ = 0;
    std::deque<std::vector<uint8_t>> pending_;
};

#endif  // C++20
