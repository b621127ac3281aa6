// The room search's matcher: the world, the flags, then the integer and the
// byte-string filters against the room's search lists. Shared with the game
// clients, which filter the rooms they hold by the same rules.
#include <algorithm>
#include <cstring>

#include "wire/wire.h"

namespace {

bool int_condition_holds(uint8_t op, uint32_t a, uint32_t v) {
    switch (op) {
        case SEARCH_OP_EQ:
            return a == v;
        case SEARCH_OP_NE:
            return a != v;
        case SEARCH_OP_LT:
            return a < v;
        case SEARCH_OP_LE:
            return a <= v;
        case SEARCH_OP_GT:
            return a > v;
        case SEARCH_OP_GE:
            return a >= v;
        default:
            return true;
    }
}

bool int_filter_holds(const int_list& ints, const int_filter& f) {
    const int_entry* e = wire_int_find(ints, f.key);
    return int_condition_holds(f.op, e ? e->value : 0, f.value);
}

bool bin_strings_equal(const bin_list& attrs, const bin_filter& f) {
    const bin_entry* e = wire_bin_find(attrs, f.key);
    // The lengths are compared as given: a filter longer than any value can hold
    // equals nothing, even if its first 1024 bytes match.
    if (!e || e->len != f.len) return false;
    uint32_t n = f.len < ATTR_VALUE_MAX ? f.len : ATTR_VALUE_MAX;
    return n == 0 || std::memcmp(e->value.data(), f.value.data(), n) == 0;
}

bool bin_filter_holds(const bin_list& attrs, const bin_filter& f) {
    bool equal = bin_strings_equal(attrs, f);
    return f.op == SEARCH_OP_NE ? !equal : equal;
}

}  // namespace

int wire_room_matches(const room_info& room, const room_search& query) {
    if (query.world != 0 && query.world != room.world) return 0;
    if (((room.flags ^ query.flags_value) & query.flags_mask) != 0) return 0;
    int n = std::min<int>(query.int_filter_count, LIST_MAX_ENTRIES);
    for (int i = 0; i < n; ++i) {
        if (!int_filter_holds(room.search_ints, query.int_filters[i])) return 0;
    }
    int m = std::min<int>(query.bin_filter_count, LIST_MAX_ENTRIES);
    for (int i = 0; i < m; ++i) {
        if (!bin_filter_holds(room.search_attrs, query.bin_filters[i])) return 0;
    }
    return 1;
}
