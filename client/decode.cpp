// Decoders of the server's replies and events into the client's records,
// through the messages' layouts (wire/messages.h). Each checks the frame type
// first and the reader's sticky error last.
#include <cstdio>

#include "client/client.h"
#include "client/wire_fields.h"

namespace {

// A match gives a default `client_result`, whose status is ok; anything else gives bad_reply with
// both type numbers in the text. An event of type 256 handed to decode_error_reply reads "expected
// error (type 4), got type 256".
client_result check_type(const client_frame& f, uint16_t expected, const char* what) {
    if (f.type == expected) return {};
    // The longest `what` used here has 28 characters, which with the fixed words and two
    // five-digit types makes 66 plus the terminator. A longer name would be cut by snprintf, not
    // overrun the buffer.
    char text[96];
    std::snprintf(text, sizeof text, "expected %s (type %u), got type %u", what, expected, f.type);
    return {client_status::bad_reply, 0, text};
}

// Reads the payload of `f` as message Msg into `out`; `what` names it in the
// failure text.
template <class Msg, class Record>
client_result decode_payload(const client_frame& f, Record& out, const char* what) {
    wire_buf r;
    wire_reader_init(r, f.payload.data(), f.payload.size());
    wire_get_payload<Msg>(r, out);
    // The error is looked at once, after all fields were read, so a failed decode may leave `out`
    // partly filled. Callers must not use the record unless the result is ok.
    if (!r.err) return {};
    return {client_status::bad_reply, 0, std::string(what) + " does not decode"};
}

}  // namespace

// An ok result means that the error message itself was read, not that the request succeeded: what
// the server reported is in `code` and `text`.
client_result decode_error_reply(const client_frame& f, uint32_t& code, std::string& text) {
    if (auto t = check_type(f, MSG_ERROR, "error"); !t) return t;
    // The layout decoder fills one record, so this local struct binds the caller's two variables
    // as references and the values land in them directly.
    struct {
        uint32_t& code;
        std::string& text;
    } into{code, text};
    return decode_payload<wire_msg::error>(f, into, "error reply");
}

client_result decode_hello_reply(const client_frame& f, hello_reply& out) {
    if (auto t = check_type(f, MSG_HELLO_REPLY, "hello_reply"); !t) return t;
    return decode_payload<wire_msg::hello_reply>(f, out, "hello reply");
}

client_result decode_room_reply(const client_frame& f, std::unique_ptr<room_info>& out) {
    if (auto t = check_type(f, MSG_ROOM_REPLY, "room_reply"); !t) return t;
    // Decoding goes into a local pointer first, and `out` is replaced only on success. After a
    // failure the caller still holds the room it had before.
    struct {
        std::unique_ptr<room_info> room;
    } into;
    auto r = decode_payload<wire_msg::room_reply>(f, into, "room reply");
    if (r) out = std::move(into.room);
    return r;
}

client_result decode_member_event(const client_frame& f, member_event& out) {
    // check_type knows one expected number, so it is called here only for its failure text, and it
    // cannot return ok because neither type matched. The text then shows the number of
    // member_joined alone.
    if (f.type != MSG_MEMBER_JOINED && f.type != MSG_MEMBER_LEFT)
        return check_type(f, MSG_MEMBER_JOINED, "member_joined or member_left");
    // Both events share one layout, and the record does not say which one came. A caller needs the
    // frame type to know whether `value` is the 1 of a join or the reason of a leave.
    return decode_payload<wire_msg::member_event>(f, out, "member event");
}

client_result decode_removed_from_room(const client_frame& f, uint64_t& room_id, uint8_t& reason) {
    if (auto t = check_type(f, MSG_REMOVED_FROM_ROOM, "removed_from_room"); !t) return t;
    struct {
        uint64_t& room_id;
        uint8_t& reason;
    } into{room_id, reason};
    return decode_payload<wire_msg::removed_from_room>(f, into, "removed_from_room");
}

client_result decode_room_destroyed(const client_frame& f, uint64_t& room_id) {
    if (auto t = check_type(f, MSG_ROOM_DESTROYED, "room_destroyed"); !t) return t;
    struct {
        uint64_t& room_id;
    } into{room_id};
    return decode_payload<wire_msg::room_destroyed>(f, into, "room_destroyed");
}

client_result decode_owner_changed(const client_frame& f, owner_changed_event& out) {
    if (auto t = check_type(f, MSG_OWNER_CHANGED, "owner_changed"); !t) return t;
    return decode_payload<wire_msg::owner_changed>(f, out, "owner_changed");
}

client_result decode_room_updated(const client_frame& f, room_updated_event& out) {
    if (auto t = check_type(f, MSG_ROOM_UPDATED, "room_updated"); !t) return t;
    return decode_payload<wire_msg::room_updated>(f, out, "room_updated");
}

client_result decode_member_updated(const client_frame& f, member_updated_event& out) {
    if (auto t = check_type(f, MSG_MEMBER_UPDATED, "member_updated"); !t) return t;
    return decode_payload<wire_msg::member_updated>(f, out, "member_updated");
}

client_result decode_room_data(const client_frame& f, room_data_event& out) {
    if (auto t = check_type(f, MSG_ROOM_DATA, "room_data"); !t) return t;
    return decode_payload<wire_msg::room_data>(f, out, "room_data");
}

client_result decode_signaling(const client_frame& f, signaling_event& out) {
    if (auto t = check_type(f, MSG_SIGNALING, "signaling"); !t) return t;
    return decode_payload<wire_msg::signaling>(f, out, "signaling");
}

namespace {

// Decodes `f` into a fresh record of type T and stores it as the event's body.
template <class T, class Decode>
client_result decode_into(const client_frame& f, client_event& out, Decode decode) {
    T record;
    auto r = decode(f, record);
    // The move is required: several records own a room or member through a unique_ptr and cannot
    // be copied. On failure the body stays as decode_event left it.
    if (r) out.body = std::move(record);
    return r;
}

}  // namespace

client_result decode_event(const client_frame& f, client_event& out) {
    // The type is set and the old body cleared before decoding, so a reused event never keeps the
    // record of the previous one. If decoding fails, `type` still names the event while `as<T>()`
    // gives null.
    out.type = f.type;
    out.body = std::monostate{};
    switch (f.type) {
        case MSG_MEMBER_JOINED:
        case MSG_MEMBER_LEFT:
            return decode_into<member_event>(f, out, decode_member_event);
        case MSG_REMOVED_FROM_ROOM:
            // The lambda adapts a decoder with separate out-parameters to the (frame, record) form
            // that decode_into calls.
            return decode_into<removed_from_room_event>(f, out, [](const client_frame& fr, auto& e) {
                return decode_removed_from_room(fr, e.room_id, e.reason);
            });
        case MSG_ROOM_DESTROYED:
            return decode_into<room_destroyed_event>(
                f, out, [](const client_frame& fr, auto& e) { return decode_room_destroyed(fr, e.room_id); });
        case MSG_OWNER_CHANGED:
            return decode_into<owner_changed_event>(f, out, decode_owner_changed);
        case MSG_ROOM_UPDATED:
            return decode_into<room_updated_event>(f, out, decode_room_updated);
        case MSG_MEMBER_UPDATED:
            return decode_into<member_updated_event>(f, out, decode_member_updated);
        case MSG_ROOM_DATA:
            return decode_into<room_data_event>(f, out, decode_room_data);
        case MSG_SIGNALING:
            return decode_into<signaling_event>(f, out, decode_signaling);
        default:
            // A type without a case is no failure: the payload is copied and the result is ok.
            // Replies land here too, since nothing checks that the type belongs to an event.
            out.body = unknown_event{f.payload};
            return {};
    }
}
