// Fallbacks for request handlers and room services not yet built: each answers
// "unknown request" or does nothing. A real definition elsewhere in the core
// replaces the weak one at link time. This file goes once every handler exists.
#include "core.h"

#define PENDING_HANDLER(name)                                                  \
    __attribute__((weak)) void name(client_slot& slot, uint32_t request_id, wire_buf&) { \
        send_error(slot, request_id, ERR_BAD_REQUEST, "unknown request");      \
    }

PENDING_HANDLER(create_room)
PENDING_HANDLER(join_room)
PENDING_HANDLER(leave_room)
PENDING_HANDLER(kick_member)
PENDING_HANDLER(search_rooms)
PENDING_HANDLER(get_rooms)
PENDING_HANDLER(get_room)
PENDING_HANDLER(get_member)
PENDING_HANDLER(update_room)
PENDING_HANDLER(update_room_search)
PENDING_HANDLER(update_member)
PENDING_HANDLER(set_room_params)
PENDING_HANDLER(set_player_attributes)
PENDING_HANDLER(send_room_data)

__attribute__((weak)) room_slot* find_room(uint64_t) { return nullptr; }
__attribute__((weak)) void remove_member(room_slot&, uint16_t, uint8_t, bool) {}
__attribute__((weak)) void handle_datagram(const uint8_t*, size_t, const ipv4_endpoint&) {}
