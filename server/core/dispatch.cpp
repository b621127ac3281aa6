// The dispatch table: request types to their handlers, behind the hello gate.
#include <array>

#include "core.h"

namespace {

// The braces value-initialise the array first, so a type with no line here keeps a null entry
// instead of an indeterminate pointer. The size is MSG_REQUEST_LAST + 1 because the last request
// type is itself an index.
constexpr std::array<request_handler, MSG_REQUEST_LAST + 1> make_dispatch_table() {
    std::array<request_handler, MSG_REQUEST_LAST + 1> t{};
    t[MSG_HELLO] = hello;
    t[MSG_WORLD_SUMMARY_REQUEST] = world_summary_request;
    t[MSG_CREATE_ROOM] = create_room;
    t[MSG_JOIN_ROOM] = join_room;
    t[MSG_LEAVE_ROOM] = leave_room;
    t[MSG_SEARCH_ROOMS] = search_rooms;
    t[MSG_GET_ROOMS] = get_rooms;
    t[MSG_GET_ROOM] = get_room;
    t[MSG_GET_MEMBER] = get_member;
    t[MSG_UPDATE_ROOM] = update_room;
    t[MSG_UPDATE_ROOM_SEARCH] = update_room_search;
    t[MSG_UPDATE_MEMBER] = update_member;
    t[MSG_SET_ROOM_PARAMS] = set_room_params;
    t[MSG_KICK_MEMBER] = kick_member;
    t[MSG_SEND_ROOM_DATA] = send_room_data;
    t[MSG_LATENCY_UPDATE] = latency_update;
    t[MSG_SET_PLAYER_ATTRIBUTES] = set_player_attributes;
    t[MSG_SET_GAME_PORT] = set_game_port;
    return t;
}

// Indexed by message type; an empty entry answers "unknown request".
const std::array<request_handler, MSG_REQUEST_LAST + 1> DISPATCH = make_dispatch_table();

}  // namespace

void dispatch_request(client_slot& slot, uint16_t type, uint32_t request_id, wire_buf& payload) {
    // Tested before the lookup, so a client that has not said hello gets the same answer for known
    // and unknown types.
    if (type != MSG_HELLO && !slot.said_hello)
        return send_error(slot, request_id, ERR_BAD_REQUEST, "hello first");
    // The bound comes before the index, as type may hold any 16-bit value. A type past the end and
    // an empty entry both end as null.
    request_handler handler = type < DISPATCH.size() ? DISPATCH[type] : nullptr;
    if (!handler) return send_error(slot, request_id, ERR_BAD_REQUEST, "unknown request");
    handler(slot, request_id, payload);
}
