// Shared by the decoder fuzz targets: encoding into a vector, field-wise
// record equality (padding is not compared), and the check that ends a run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wire/wire.h"

#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

template <class Put>
std::vector<uint8_t> fuzz_encode(Put put) {
    wire_buf w;
    wire_writer_init(w);
    put(w);
    FUZZ_CHECK(w.err == 0);
    std::vector<uint8_t> out(w.data, w.data + w.len);
    wire_free(w);
    return out;
}

// An encoding matches the input it came from byte for byte unless the decoder
// shortened something (a name cut to 16 bytes or ended early by a NUL); then
// it is strictly shorter.
inline void fuzz_check_reencoding(const std::vector<uint8_t>& out, const uint8_t* in, uint64_t consumed) {
    if (out.size() == consumed) {
        FUZZ_CHECK(consumed == 0 || std::memcmp(out.data(), in, consumed) == 0);
    } else {
        FUZZ_CHECK(out.size() < consumed);
    }
}

inline bool fuzz_same_list(const bin_list& a, const bin_list& b) {
    if (a.count != b.count) return false;
    for (size_t i = 0; i < a.entries.size(); ++i) {
        const bin_entry& x = a.entries[i];
        const bin_entry& y = b.entries[i];
        if (x.key != y.key || x.len != y.len || x.value != y.value) return false;
    }
    return true;
}

inline bool fuzz_same_list(const int_list& a, const int_list& b) {
    if (a.count != b.count) return false;
    for (size_t i = 0; i < a.entries.size(); ++i) {
        if (a.entries[i].key != b.entries[i].key || a.entries[i].value != b.entries[i].value) return false;
    }
    return true;
}

inline bool fuzz_same_member(const member_info& a, const member_info& b) {
    return a.member_id == b.member_id && a.virtual_address == b.virtual_address &&
           a.game_port == b.game_port && a.team == b.team && a.member_marker == b.member_marker &&
           a.member_flags == b.member_flags && a.player_kind == b.player_kind && a.latency == b.latency &&
           a.player_key == b.player_key && a.join_time == b.join_time && std::strcmp(a.name, b.name) == 0 &&
           fuzz_same_list(a.member_attrs, b.member_attrs);
}

inline bool fuzz_same_room(const room_info& a, const room_info& b) {
    bool header = a.room_marker == b.room_marker && a.owner_id == b.owner_id && a.self_id == b.self_id &&
                  a.member_count == b.member_count && a.world == b.world && a.slots == b.slots &&
                  a.flags == b.flags && a.creator_value == b.creator_value && a.room_id == b.room_id &&
                  a.room_value == b.room_value && a.member_mask == b.member_mask &&
                  a.password == b.password && a.has_password == b.has_password && a.param1 == b.param1 &&
                  a.param2 == b.param2 && a.param3 == b.param3;
    if (!header || !fuzz_same_list(a.room_attrs, b.room_attrs) ||
        !fuzz_same_list(a.extra_attrs, b.extra_attrs) || !fuzz_same_list(a.search_attrs, b.search_attrs) ||
        !fuzz_same_list(a.search_ints, b.search_ints))
        return false;
    for (uint16_t i = 0; i < a.member_count; ++i) {
        if (!fuzz_same_member(a.members[i], b.members[i])) return false;
    }
    return true;
}
