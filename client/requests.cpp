// The typed requests of match_client: each encodes its payload, calls the
// server and decodes the expected reply.
#include <cstring>

#include "client/client.h"

client_result match_client::call_ok(uint16_t type, const payload_writer& w) {
    if (w.failed()) return {client_status::bad_reply, 0, "request too large to encode"};
    client_frame reply;
    return call(type, w.bytes(), MSG_OK, reply);
}

client_result match_client::hello(const hello_params& p, hello_reply& out) {
    payload_writer w;
    wire_put_u32(w.buf(), p.protocol_version);
    wire_put_u64(w.buf(), p.player_key);
    wire_put_string(w.buf(), p.name.c_str());
    wire_put_u32(w.buf(), p.player_kind);
    wire_put_u16(w.buf(), p.requested_address);
    wire_put_u16(w.buf(), p.game_port);
    client_frame reply;
    if (auto r = call(MSG_HELLO, w.bytes(), MSG_HELLO_REPLY, reply); !r) return r;
    return decode_hello_reply(reply, out);
}

client_result match_client::world_summary(std::vector<world_entry>& out) {
    client_frame reply;
    if (auto r = call(MSG_WORLD_SUMMARY_REQUEST, {}, MSG_WORLD_SUMMARY, reply); !r) return r;
    wire_buf rd;
    wire_reader_init(rd, reply.payload.data(), reply.payload.size());
    uint32_t count = wire_get_u32(rd);
    // Each entry takes 12 bytes; a count beyond what the payload holds is malformed.
    if (rd.err || count > (rd.len - rd.pos) / 12)
        return {client_status::bad_reply, 0, "world summary does not decode"};
    out.clear();
    for (uint32_t i = 0; i < count; ++i) {
        world_entry e;
        e.world = wire_get_u32(rd);
        e.rooms = wire_get_u32(rd);
        e.players = wire_get_u32(rd);
        out.push_back(e);
    }
    if (rd.err) return {client_status::bad_reply, 0, "world summary does not decode"};
    return {};
}

client_result match_client::latency_update(uint32_t latency, uint32_t& reported) {
    payload_writer w;
    wire_put_u64(w.buf(), 0);
    wire_put_u32(w.buf(), latency);
    client_frame reply;
    if (auto r = call(MSG_LATENCY_UPDATE, w.bytes(), MSG_LATENCY_REPLY, reply); !r) return r;
    wire_buf rd;
    wire_reader_init(rd, reply.payload.data(), reply.payload.size());
    reported = wire_get_u32(rd);
    if (rd.err) return {client_status::bad_reply, 0, "latency reply does not decode"};
    return {};
}

client_result match_client::set_game_port(uint16_t game_port) {
    payload_writer w;
    wire_put_u16(w.buf(), game_port);
    return call_ok(MSG_SET_GAME_PORT, w);
}

client_result match_client::create_room(const create_room_params& p, std::unique_ptr<room_info>& out) {
    payload_writer w;
    wire_buf& b = w.buf();
    wire_put_u32(b, p.world);
    wire_put_u32(b, p.slots);
    wire_put_u32(b, p.flags);
    wire_put_u64(b, p.creator_value);
    wire_put_u8(b, p.has_password);
    wire_put_u64(b, p.password);
    wire_put_u64(b, p.room_value);
    wire_put_u8(b, p.param1);
    wire_put_u8(b, p.param2);
    wire_put_u16(b, p.param3);
    wire_put_bin_list(b, p.room_attrs);
    wire_put_bin_list(b, p.extra_attrs);
    wire_put_bin_list(b, p.search_attrs);
    wire_put_int_list(b, p.search_ints);
    wire_put_bin_list(b, p.member_attrs);
    if (w.failed()) return {client_status::bad_reply, 0, "request too large to encode"};
    client_frame reply;
    if (auto r = call(MSG_CREATE_ROOM, w.bytes(), MSG_ROOM_REPLY, reply); !r) return r;
    return decode_room_reply(reply, out);
}

client_result match_client::join_room(uint64_t room_id, std::optional<uint64_t> password,
                                      const bin_list* member_attrs, std::unique_ptr<room_info>& out) {
    static const bin_list no_attrs{};
    payload_writer w;
    wire_put_u64(w.buf(), room_id);
    wire_put_u8(w.buf(), password ? 1 : 0);
    wire_put_u64(w.buf(), password.value_or(0));
    wire_put_bin_list(w.buf(), member_attrs ? *member_attrs : no_attrs);
    if (w.failed()) return {client_status::bad_reply, 0, "request too large to encode"};
    client_frame reply;
    if (auto r = call(MSG_JOIN_ROOM, w.bytes(), MSG_ROOM_REPLY, reply); !r) return r;
    return decode_room_reply(reply, out);
}

client_result match_client::leave_room(uint64_t room_id) {
    payload_writer w;
    wire_put_u64(w.buf(), room_id);
    return call_ok(MSG_LEAVE_ROOM, w);
}

client_result match_client::get_room(uint64_t room_id, std::unique_ptr<room_info>& out) {
    payload_writer w;
    wire_put_u64(w.buf(), room_id);
    client_frame reply;
    if (auto r = call(MSG_GET_ROOM, w.bytes(), MSG_ROOM_REPLY, reply); !r) return r;
    return decode_room_reply(reply, out);
}

namespace {

client_result decode_room_list(const client_frame& reply, room_list_reply& out) {
    wire_buf rd;
    wire_reader_init(rd, reply.payload.data(), reply.payload.size());
    out.start = wire_get_u32(rd);
    out.total = wire_get_u32(rd);
    out.count = wire_get_u32(rd);
    out.rooms.clear();
    // No page holds more than 32 rooms; a larger count is not to be trusted with memory.
    if (rd.err || out.count > 256) return {client_status::bad_reply, 0, "room list does not decode"};
    for (uint32_t i = 0; i < out.count && !rd.err; ++i) {
        auto room = std::make_unique<room_info>();
        wire_get_room(rd, *room);
        out.rooms.push_back(std::move(room));
    }
    if (rd.err) return {client_status::bad_reply, 0, "room list does not decode"};
    return {};
}

}  // namespace

client_result match_client::search_rooms(const room_search& query, room_list_reply& out) {
    payload_writer w;
    wire_put_search(w.buf(), query);
    if (w.failed()) return {client_status::bad_reply, 0, "request too large to encode"};
    client_frame reply;
    if (auto r = call(MSG_SEARCH_ROOMS, w.bytes(), MSG_ROOM_LIST, reply); !r) return r;
    return decode_room_list(reply, out);
}

client_result match_client::get_rooms(std::span<const uint64_t> room_ids, room_list_reply& out) {
    payload_writer w;
    wire_put_u16(w.buf(), static_cast<uint16_t>(room_ids.size() > 0xFFFF ? 0xFFFF : room_ids.size()));
    for (size_t i = 0; i < room_ids.size() && i < 0xFFFF; ++i)
        wire_put_u64(w.buf(), room_ids[i]);
    if (w.failed()) return {client_status::bad_reply, 0, "request too large to encode"};
    client_frame reply;
    if (auto r = call(MSG_GET_ROOMS, w.bytes(), MSG_ROOM_LIST, reply); !r) return r;
    return decode_room_list(reply, out);
}

client_result match_client::get_member(uint64_t room_id, uint16_t member_id, member_info& out) {
    payload_writer w;
    wire_put_u64(w.buf(), room_id);
    wire_put_u16(w.buf(), member_id);
    client_frame reply;
    if (auto r = call(MSG_GET_MEMBER, w.bytes(), MSG_MEMBER_REPLY, reply); !r) return r;
    wire_buf rd;
    wire_reader_init(rd, reply.payload.data(), reply.payload.size());
    wire_get_member(rd, out);
    if (rd.err) return {client_status::bad_reply, 0, "member reply does not decode"};
    return {};
}

client_result match_client::update_room(const update_room_params& p) {
    payload_writer w;
    wire_put_u64(w.buf(), p.room_id);
    wire_put_u32(w.buf(), p.flag_mask);
    wire_put_u32(w.buf(), p.flag_values);
    wire_put_bin_list(w.buf(), p.room_attrs);
    wire_put_u8(w.buf(), p.value_present);
    wire_put_u64(w.buf(), p.room_value);
    return call_ok(MSG_UPDATE_ROOM, w);
}

client_result match_client::update_room_search(uint64_t room_id, const int_list& search_ints,
                                               const bin_list& search_attrs, const bin_list& extra_attrs) {
    payload_writer w;
    wire_put_u64(w.buf(), room_id);
    wire_put_int_list(w.buf(), search_ints);
    wire_put_bin_list(w.buf(), search_attrs);
    wire_put_bin_list(w.buf(), extra_attrs);
    return call_ok(MSG_UPDATE_ROOM_SEARCH, w);
}

client_result match_client::update_member(const update_member_params& p) {
    payload_writer w;
    wire_put_u64(w.buf(), p.room_id);
    wire_put_u16(w.buf(), p.member_id);
    wire_put_u8(w.buf(), p.team);
    wire_put_bin_list(w.buf(), p.member_attrs);
    return call_ok(MSG_UPDATE_MEMBER, w);
}

client_result match_client::set_room_params(uint64_t room_id, uint8_t param1, uint8_t param2,
                                            uint16_t param3) {
    payload_writer w;
    wire_put_u64(w.buf(), room_id);
    wire_put_u8(w.buf(), param1);
    wire_put_u8(w.buf(), param2);
    wire_put_u16(w.buf(), param3);
    return call_ok(MSG_SET_ROOM_PARAMS, w);
}

client_result match_client::kick_member(uint64_t room_id, uint16_t member_id) {
    payload_writer w;
    wire_put_u64(w.buf(), room_id);
    wire_put_u16(w.buf(), member_id);
    return call_ok(MSG_KICK_MEMBER, w);
}

client_result match_client::send_room_data(uint64_t room_id, uint8_t mode, uint8_t tag,
                                           std::span<const uint16_t> targets, std::span<const uint8_t> data) {
    if (targets.size() > 0xFFFF || data.size() > 0xFFFFFFFFu)
        return {client_status::bad_reply, 0, "request too large to encode"};
    payload_writer w;
    wire_put_u64(w.buf(), room_id);
    wire_put_u8(w.buf(), mode);
    wire_put_u8(w.buf(), tag);
    wire_put_u16(w.buf(), static_cast<uint16_t>(targets.size()));
    for (uint16_t t : targets)
        wire_put_u16(w.buf(), t);
    wire_put_blob(w.buf(), data.data(), static_cast<uint32_t>(data.size()));
    return call_ok(MSG_SEND_ROOM_DATA, w);
}
