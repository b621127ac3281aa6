// Decoders of the server's replies and events into the client's records.
// Each checks the frame type first and the reader's sticky error last.
#include <cstdio>

#include "client/client.h"

namespace {

class frame_decoder {
  public:
    explicit frame_decoder(const client_frame& f) {
        wire_reader_init(r_, f.payload.data(), f.payload.size());
    }
    wire_buf& r() { return r_; }
    client_result finish(const char* what) {
        if (!r_.err) return {};
        return {client_status::bad_reply, 0, std::string(what) + " does not decode"};
    }

  private:
    wire_buf r_;
};

client_result check_type(const client_frame& f, uint16_t expected, const char* what) {
    if (f.type == expected) return {};
    char text[96];
    std::snprintf(text, sizeof text, "expected %s (type %u), got type %u", what, expected, f.type);
    return {client_status::bad_reply, 0, text};
}

// Events 256..259 end in a u32-prefixed blob that is always empty; it is read
// so a short payload counts as malformed.
void skip_blob(wire_buf& r) {
    uint32_t n = wire_get_u32(r);
    if (r.err || n == 0) return;
    if (n > r.len - r.pos) {
        r.err = 1;
        return;
    }
    r.pos += n;
}

}  // namespace

client_result decode_error_reply(const client_frame& f, uint32_t& code, std::string& text) {
    if (auto t = check_type(f, MSG_ERROR, "error"); !t) return t;
    frame_decoder d(f);
    code = wire_get_u32(d.r());
    std::vector<char> buf(WIRE_STRING_MAX + 1);
    wire_get_string(d.r(), buf.data(), buf.size());
    text = buf.data();
    return d.finish("error reply");
}

client_result decode_hello_reply(const client_frame& f, hello_reply& out) {
    if (auto t = check_type(f, MSG_HELLO_REPLY, "hello_reply"); !t) return t;
    frame_decoder d(f);
    out.protocol_version = wire_get_u32(d.r());
    out.virtual_address = wire_get_u16(d.r());
    out.relay_token = wire_get_u64(d.r());
    out.server_port = wire_get_u16(d.r());
    wire_get_u16(d.r());
    wire_get_u32(d.r());
    std::vector<char> name(WIRE_STRING_MAX + 1);
    wire_get_string(d.r(), name.data(), name.size());
    out.server_name = name.data();
    return d.finish("hello reply");
}

client_result decode_room_reply(const client_frame& f, std::unique_ptr<room_info>& out) {
    if (auto t = check_type(f, MSG_ROOM_REPLY, "room_reply"); !t) return t;
    frame_decoder d(f);
    auto room = std::make_unique<room_info>();
    wire_get_room(d.r(), *room);
    auto r = d.finish("room reply");
    if (r) out = std::move(room);
    return r;
}

client_result decode_member_event(const client_frame& f, member_event& out) {
    if (f.type != MSG_MEMBER_JOINED && f.type != MSG_MEMBER_LEFT)
        return check_type(f, MSG_MEMBER_JOINED, "member_joined or member_left");
    frame_decoder d(f);
    out.room_id = wire_get_u64(d.r());
    out.member = std::make_unique<member_info>();
    wire_get_member(d.r(), *out.member);
    out.value = wire_get_u8(d.r());
    skip_blob(d.r());
    return d.finish("member event");
}

client_result decode_removed_from_room(const client_frame& f, uint64_t& room_id, uint8_t& reason) {
    if (auto t = check_type(f, MSG_REMOVED_FROM_ROOM, "removed_from_room"); !t) return t;
    frame_decoder d(f);
    room_id = wire_get_u64(d.r());
    reason = wire_get_u8(d.r());
    skip_blob(d.r());
    return d.finish("removed_from_room");
}

client_result decode_room_destroyed(const client_frame& f, uint64_t& room_id) {
    if (auto t = check_type(f, MSG_ROOM_DESTROYED, "room_destroyed"); !t) return t;
    frame_decoder d(f);
    room_id = wire_get_u64(d.r());
    wire_get_u8(d.r());
    skip_blob(d.r());
    return d.finish("room_destroyed");
}

client_result decode_owner_changed(const client_frame& f, owner_changed_event& out) {
    if (auto t = check_type(f, MSG_OWNER_CHANGED, "owner_changed"); !t) return t;
    frame_decoder d(f);
    out.room_id = wire_get_u64(d.r());
    out.previous_owner = wire_get_u16(d.r());
    out.new_owner = wire_get_u16(d.r());
    wire_get_u8(d.r());
    out.has_password = wire_get_u8(d.r());
    out.password = wire_get_u64(d.r());
    skip_blob(d.r());
    return d.finish("owner_changed");
}

client_result decode_room_updated(const client_frame& f, room_updated_event& out) {
    if (auto t = check_type(f, MSG_ROOM_UPDATED, "room_updated"); !t) return t;
    frame_decoder d(f);
    out.room_id = wire_get_u64(d.r());
    out.previous_flags = wire_get_u32(d.r());
    out.room = std::make_unique<room_info>();
    wire_get_room(d.r(), *out.room);
    return d.finish("room_updated");
}

client_result decode_member_updated(const client_frame& f, member_updated_event& out) {
    if (auto t = check_type(f, MSG_MEMBER_UPDATED, "member_updated"); !t) return t;
    frame_decoder d(f);
    out.room_id = wire_get_u64(d.r());
    out.member = std::make_unique<member_info>();
    wire_get_member(d.r(), *out.member);
    return d.finish("member_updated");
}

client_result decode_room_data(const client_frame& f, room_data_event& out) {
    if (auto t = check_type(f, MSG_ROOM_DATA, "room_data"); !t) return t;
    frame_decoder d(f);
    out.room_id = wire_get_u64(d.r());
    out.from_member_id = wire_get_u16(d.r());
    out.mode = wire_get_u8(d.r());
    out.tag = wire_get_u8(d.r());
    // The blob can be no longer than what is left of the payload.
    out.data.assign(f.payload.size(), 0);
    uint32_t n = wire_get_blob(d.r(), out.data.data(), static_cast<uint32_t>(out.data.size()));
    out.data.resize(n);
    return d.finish("room_data");
}

client_result decode_signaling(const client_frame& f, signaling_event& out) {
    if (auto t = check_type(f, MSG_SIGNALING, "signaling"); !t) return t;
    frame_decoder d(f);
    out.room_id = wire_get_u64(d.r());
    out.member_id = wire_get_u16(d.r());
    wire_get_u8(d.r());
    out.virtual_address = wire_get_u16(d.r());
    out.game_port = wire_get_u16(d.r());
    out.combined_latency = wire_get_u32(d.r());
    return d.finish("signaling");
}
