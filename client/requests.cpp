// The typed requests of match_client: each encodes its payload with the
// message's layout (wire/messages.h), calls the server and decodes the
// expected reply.
#include "client/client.h"
#include "client/wire_fields.h"

namespace {

// The writer failed: the request would pass the message limit, or a list in
// it counts more entries than a list holds.
const client_result TOO_LARGE{client_status::bad_reply, 0,
                              "request does not encode (too large, or a list count above 8)"};

// The payload of message Msg from the fields of `record`.
template <class Msg, class Record>
void encode(payload_writer& w, const Record& record) {
    // A failure is not returned here but stays in the writer, where callers find it through
    // w.failed().
    wire_put_payload<Msg>(w.buf(), record);
}

// Shared by leave_room and get_room, whose payloads are built from a room id alone.
struct room_id_fields {
    uint64_t room_id;
};

// Shared by get_member and kick_member, which both name one member of one room.
struct member_fields {
    uint64_t room_id;
    uint16_t member_id;
};

// The replies that call() has already checked the type of.
client_result decode_world_summary(const client_frame& reply, std::vector<world_entry>& out) {
    // The layout takes a record with a member called worlds. As it is a reference, entries are
    // decoded straight into the caller's vector, which may therefore be partly filled when
    // bad_reply comes back.
    struct {
        std::vector<world_entry>& worlds;
    } into{out};
    wire_buf rd;
    wire_reader_init(rd, reply.payload.data(), reply.payload.size());
    wire_get_payload<wire_msg::world_summary>(rd, into);
    if (rd.err) return {client_status::bad_reply, 0, "world summary does not decode"};
    return {};
}

// Fills out in place, so on bad_reply its contents are not to be used.
client_result decode_room_list(const client_frame& reply, room_list_reply& out) {
    wire_buf rd;
    wire_reader_init(rd, reply.payload.data(), reply.payload.size());
    wire_get_payload<wire_msg::room_list>(rd, out);
    // Counts the rooms really decoded. Callers page by it: if a first page at start 0 brings 32 of
    // 40 rooms, the next search starts at 32, and 8 more reach the total.
    out.count = static_cast<uint32_t>(out.rooms.size());
    if (rd.err) return {client_status::bad_reply, 0, "room list does not decode"};
    return {};
}

client_result decode_member_reply(const client_frame& reply, member_info& out) {
    // As in decode_world_summary, the reference lets the decoder write into the caller's object
    // under the name the layout uses.
    struct {
        member_info& member;
    } into{out};
    wire_buf rd;
    wire_reader_init(rd, reply.payload.data(), reply.payload.size());
    wire_get_payload<wire_msg::member_reply>(rd, into);
    if (rd.err) return {client_status::bad_reply, 0, "member reply does not decode"};
    return {};
}

}  // namespace

// For requests that the server answers with a bare MSG_OK; the reply frame is dropped and only the
// result matters.
client_result match_client::call_ok(uint16_t type, const payload_writer& w) {
    // Must come before bytes(): a failed writer hands out an empty span, which would go to the
    // server as a request without a payload.
    if (w.failed()) return TOO_LARGE;
    client_frame reply;
    return call(type, w.bytes(), MSG_OK, reply);
}

// Needs a connection, so connect() comes first, as in the room browser. The reply carries data, so
// this uses call() with the expected type and decodes only after that succeeds.
client_result match_client::hello(const hello_params& p, hello_reply& out) {
    payload_writer w;
    encode<wire_msg::hello>(w, p);
    client_frame reply;
    if (auto r = call(MSG_HELLO, w.bytes(), MSG_HELLO_REPLY, reply); !r) return r;
    return decode_hello_reply(reply, out);
}

client_result match_client::world_summary(std::vector<world_entry>& out) {
    client_frame reply;
    // The request has no fields, so an empty payload is passed and no writer is needed.
    if (auto r = call(MSG_WORLD_SUMMARY_REQUEST, {}, MSG_WORLD_SUMMARY, reply); !r) return r;
    return decode_world_summary(reply, out);
}

client_result match_client::latency_update(uint32_t latency, uint32_t& reported) {
    // Request and answer have the same single field, so one local type serves both. The answer
    // starts at 0, so it holds a defined value even if decoding stops early.
    struct {
        uint32_t latency;
    } request{latency}, answer{0};
    payload_writer w;
    encode<wire_msg::latency_update>(w, request);
    client_frame reply;
    if (auto r = call(MSG_LATENCY_UPDATE, w.bytes(), MSG_LATENCY_REPLY, reply); !r) return r;
    wire_buf rd;
    wire_reader_init(rd, reply.payload.data(), reply.payload.size());
    wire_get_payload<wire_msg::latency_reply>(rd, answer);
    // Assigned before the error test, so reported changes on a decoding failure too; when call()
    // itself fails it keeps its old value.
    reported = answer.latency;
    if (rd.err) return {client_status::bad_reply, 0, "latency reply does not decode"};
    return {};
}

client_result match_client::set_player_attributes(const bin_list& attrs) {
    // Holds a reference and copies nothing; the list is encoded before this method returns, so it
    // need not live longer than the call.
    struct {
        const bin_list& player_attrs;
    } request{attrs};
    payload_writer w;
    encode<wire_msg::set_player_attributes>(w, request);
    return call_ok(wire_msg::set_player_attributes::TYPE, w);
}

client_result match_client::set_game_port(uint16_t game_port) {
    struct {
        uint16_t game_port;
    } request{game_port};
    payload_writer w;
    encode<wire_msg::set_game_port>(w, request);
    // The type number comes from the same message struct as the layout, so type and payload cannot
    // drift apart when one of them is edited.
    return call_ok(wire_msg::set_game_port::TYPE, w);
}

client_result match_client::create_room(const create_room_params& p, std::unique_ptr<room_info>& out) {
    payload_writer w;
    encode<wire_msg::create_room>(w, p);
    // Tested here because the reply is a room and the request does not pass through call_ok, which
    // would make the same check.
    if (w.failed()) return TOO_LARGE;
    client_frame reply;
    if (auto r = call(MSG_CREATE_ROOM, w.bytes(), MSG_ROOM_REPLY, reply); !r) return r;
    // Reached only after a reply of type MSG_ROOM_REPLY; if call() fails, out keeps what it held.
    return decode_room_reply(reply, out);
}

// Password and attributes are both optional. No password and a password of 0 stay distinct:
// nullopt is sent as password_given 0 with value 0, a real 0 as password_given 1 with value 0.
client_result match_client::join_room(uint64_t room_id, std::optional<uint64_t> password,
                                      const bin_list* member_attrs, std::unique_ptr<room_info>& out) {
    // Stands in for a null member_attrs, so that the request encodes an empty list. It is static
    // and const because the request only refers to it and calls can share it.
    static const bin_list no_attrs{};
    struct {
        uint64_t room_id;
        uint8_t password_given;
        uint64_t password;
        const bin_list& member_attrs;
    } request{room_id, static_cast<uint8_t>(password ? 1 : 0), password.value_or(0),
              member_attrs ? *member_attrs : no_attrs};
    payload_writer w;
    encode<wire_msg::join_room>(w, request);
    if (w.failed()) return TOO_LARGE;
    client_frame reply;
    if (auto r = call(MSG_JOIN_ROOM, w.bytes(), MSG_ROOM_REPLY, reply); !r) return r;
    return decode_room_reply(reply, out);
}

client_result match_client::leave_room(uint64_t room_id) {
    payload_writer w;
    encode<wire_msg::leave_room>(w, room_id_fields{room_id});
    return call_ok(wire_msg::leave_room::TYPE, w);
}

// The payload is a single id, so neither limit behind TOO_LARGE comes into play, unlike in the
// methods that encode lists.
client_result match_client::get_room(uint64_t room_id, std::unique_ptr<room_info>& out) {
    payload_writer w;
    encode<wire_msg::get_room>(w, room_id_fields{room_id});
    client_frame reply;
    if (auto r = call(MSG_GET_ROOM, w.bytes(), MSG_ROOM_REPLY, reply); !r) return r;
    return decode_room_reply(reply, out);
}

// Fetches one page only. To see all matches, the caller moves query.start past the rooms received
// and calls again until it reaches the total or gets an empty page, as the browser's snapshot()
// does.
client_result match_client::search_rooms(const room_search& query, room_list_reply& out) {
    // The layout reads the search through a member called query, hence a record around the
    // caller's struct.
    struct {
        const room_search& query;
    } request{query};
    payload_writer w;
    encode<wire_msg::search_rooms>(w, request);
    if (w.failed()) return TOO_LARGE;
    client_frame reply;
    if (auto r = call(MSG_SEARCH_ROOMS, w.bytes(), MSG_ROOM_LIST, reply); !r) return r;
    return decode_room_list(reply, out);
}

// Sends at most 65535 ids: of 70000, the last 4465 are left out and the result does not mention
// them. Callers with longer lists must split them.
client_result match_client::get_rooms(std::span<const uint64_t> room_ids, room_list_reply& out) {
    struct {
        std::span<const uint64_t> room_ids;
    } request{room_ids.first(room_ids.size() > 0xFFFF ? 0xFFFF : room_ids.size())};
    payload_writer w;
    encode<wire_msg::get_rooms>(w, request);
    if (w.failed()) return TOO_LARGE;
    client_frame reply;
    if (auto r = call(MSG_GET_ROOMS, w.bytes(), MSG_ROOM_LIST, reply); !r) return r;
    return decode_room_list(reply, out);
}

// Room id and member id go together, and the answer is decoded into out only when its type is
// MSG_MEMBER_REPLY.
client_result match_client::get_member(uint64_t room_id, uint16_t member_id, member_info& out) {
    payload_writer w;
    encode<wire_msg::get_member>(w, member_fields{room_id, member_id});
    client_frame reply;
    if (auto r = call(MSG_GET_MEMBER, w.bytes(), MSG_MEMBER_REPLY, reply); !r) return r;
    return decode_member_reply(reply, out);
}

client_result match_client::update_room(const update_room_params& p) {
    payload_writer w;
    // The parameter struct is itself the record, so its member names have to match those the
    // update_room layout uses.
    encode<wire_msg::update_room>(w, p);
    return call_ok(wire_msg::update_room::TYPE, w);
}

// The three lists travel in one message, so if one of them does not encode, call_ok returns
// TOO_LARGE and nothing is sent.
client_result match_client::update_room_search(uint64_t room_id, const int_list& search_ints,
                                               const bin_list& search_attrs, const bin_list& extra_attrs) {
    struct {
        uint64_t room_id;
        const int_list& search_ints;
        const bin_list& search_attrs;
        const bin_list& extra_attrs;
    } request{room_id, search_ints, search_attrs, extra_attrs};
    payload_writer w;
    encode<wire_msg::update_room_search>(w, request);
    return call_ok(wire_msg::update_room_search::TYPE, w);
}

client_result match_client::update_member(const update_member_params& p) {
    payload_writer w;
    encode<wire_msg::update_member>(w, p);
    return call_ok(wire_msg::update_member::TYPE, w);
}

client_result match_client::set_room_params(uint64_t room_id, uint8_t param1, uint8_t param2,
                                            uint16_t param3) {
    // Gathers the loose arguments under the names the layout expects; the values are passed on
    // without a range check.
    struct {
        uint64_t room_id;
        uint8_t param1;
        uint8_t param2;
        uint16_t param3;
    } request{room_id, param1, param2, param3};
    payload_writer w;
    encode<wire_msg::set_room_params>(w, request);
    return call_ok(wire_msg::set_room_params::TYPE, w);
}

// Success means that the server answered MSG_OK; no updated room comes back, so a caller who needs
// one asks with get_room.
client_result match_client::kick_member(uint64_t room_id, uint16_t member_id) {
    payload_writer w;
    encode<wire_msg::kick_member>(w, member_fields{room_id, member_id});
    return call_ok(wire_msg::kick_member::TYPE, w);
}

// Targets and data are borrowed: the caller's memory must stay valid until the call returns, but
// no longer, since encode() has written the payload by then. Data that does not fit the message
// limit gives TOO_LARGE before anything is sent.
client_result match_client::send_room_data(uint64_t room_id, uint8_t mode, uint8_t tag,
                                           std::span<const uint16_t> targets, std::span<const uint8_t> data) {
    struct {
        uint64_t room_id;
        uint8_t mode;
        uint8_t tag;
        std::span<const uint16_t> targets;
        std::span<const uint8_t> data;
    } request{room_id, mode, tag, targets, data};
    payload_writer w;
    encode<wire_msg::send_room_data>(w, request);
    return call_ok(wire_msg::send_room_data::TYPE, w);
}
