// Field-wise equality of the wire records, shared by the tests and the fuzz
// targets. Padding is not compared; entries past a list's count and members
// past a room's count are, so a decoder that leaves stray values is caught.
// A name is compared as the text it holds, up to its NUL: that is what the
// encoder sends, and a name read with a NUL inside keeps bytes behind it that
// no encoding carries.
#pragma once

#include <cstddef>
#include <cstring>

#include "wire/wire.h"

inline bool same_list(const bin_list& a, const bin_list& b) {
    if (a.count != b.count) return false;
    for (size_t i = 0; i < a.entries.size(); ++i) {
        const bin_entry& x = a.entries[i];
        const bin_entry& y = b.entries[i];
        if (x.key != y.key || x.len != y.len || x.value != y.value) return false;
    }
    return true;
}

inline bool same_list(const int_list& a, const int_list& b) {
    if (a.count != b.count) return false;
    for (size_t i = 0; i < a.entries.size(); ++i) {
        if (a.entries[i].key != b.entries[i].key || a.entries[i].value != b.entries[i].value) return false;
    }
    return true;
}

inline bool same_name(const char (&a)[NAME_FIELD_SIZE], const char (&b)[NAME_FIELD_SIZE]) {
    return std::strncmp(a, b, NAME_FIELD_SIZE) == 0;
}

inline bool same_member(const member_info& a, const member_info& b) {
    return a.member_id == b.member_id && a.virtual_address == b.virtual_address &&
           a.game_port == b.game_port && a.team == b.team && a.member_marker == b.member_marker &&
           a.member_flags == b.member_flags && a.player_kind == b.player_kind && a.latency == b.latency &&
           a.player_key == b.player_key && a.join_time == b.join_time && same_name(a.name, b.name) &&
           same_list(a.member_attrs, b.member_attrs);
}

inline bool same_room(const room_info& a, const room_info& b) {
    bool header = a.room_marker == b.room_marker && a.owner_id == b.owner_id && a.self_id == b.self_id &&
                  a.member_count == b.member_count && a.world == b.world && a.slots == b.slots &&
                  a.flags == b.flags && a.creator_value == b.creator_value && a.room_id == b.room_id &&
                  a.room_value == b.room_value && a.member_mask == b.member_mask &&
                  a.password == b.password && a.has_password == b.has_password && a.param1 == b.param1 &&
                  a.param2 == b.param2 && a.param3 == b.param3;
    if (!header) return false;
    if (!same_list(a.room_attrs, b.room_attrs) || !same_list(a.extra_attrs, b.extra_attrs) ||
        !same_list(a.search_attrs, b.search_attrs) || !same_list(a.search_ints, b.search_ints))
        return false;
    for (size_t i = 0; i < a.members.size(); ++i) {
        if (!same_member(a.members[i], b.members[i])) return false;
    }
    return true;
}
