// Room search: the query's encoding and the matcher that tests one room
// against one query. The matcher is on the search path for every room in use,
// so it allocates nothing and stops at the first condition that fails.
#include <cstring>

#include "wire/stream.h"
#include "wire/wire.h"

using namespace wire_detail;

namespace {

uint32_t filter_len(const bin_filter& f) {
    return f.len < ATTR_VALUE_MAX ? f.len : ATTR_VALUE_MAX;
}

template <class Stream>
void encode_search(Stream& s, const room_search& q) {
    s.u32(q.world);
    s.u32(q.start);
    s.u32(q.max_results);
    s.u32(q.flags_mask);
    s.u32(q.flags_value);
    uint16_t n = list_count(q.int_filter_count);
    s.u16(n);
    for (uint16_t i = 0; i < n; ++i) {
        s.u8(q.int_filters[i].op);
        s.u16(q.int_filters[i].key);
        s.u32(q.int_filters[i].value);
    }
    uint16_t m = list_count(q.bin_filter_count);
    s.u16(m);
    for (uint16_t i = 0; i < m; ++i) {
        const bin_filter& f = q.bin_filters[i];
        s.u8(f.op);
        s.u16(f.key);
        s.blob(f.value.data(), filter_len(f));
    }
}

uint64_t search_size(const room_search& q) {
    return measure([&](auto& s) { encode_search(s, q); });
}

void read_bin_filter(wire_buf& r, bin_filter& f) {
    f.op = wire_get_u8(r);
    f.key = wire_get_u16(r);
    uint32_t n = wire_get_u32(r);
    if (r.err) return;
    if (n > ATTR_VALUE_MAX || n > r.len - r.pos) {
        r.err = 1;
        return;
    }
    std::memcpy(f.value.data(), r.data + r.pos, n);
    r.pos += n;
    f.len = n;
}

// Operators outside 1 to 6 hold for every value.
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
    uint32_t n = filter_len(f);
    return n == 0 || std::memcmp(e->value.data(), f.value.data(), n) == 0;
}

bool bin_filter_holds(const bin_list& attrs, const bin_filter& f) {
    bool equal = bin_strings_equal(attrs, f);
    return f.op == SEARCH_OP_NE ? !equal : equal;
}

}  // namespace

void wire_put_search(wire_buf& w, const room_search& query) {
    put_sized(w, search_size(query), [&](auto& s) { encode_search(s, query); });
}

uint64_t wire_search_size(const room_search& query) {
    return search_size(query);
}

void wire_get_search(wire_buf& r, room_search& query) {
    std::memset(&query, 0, sizeof query);
    query.world = wire_get_u32(r);
    query.start = wire_get_u32(r);
    query.max_results = wire_get_u32(r);
    query.flags_mask = wire_get_u32(r);
    query.flags_value = wire_get_u32(r);
    uint16_t n = wire_get_u16(r);
    if (n > LIST_MAX_ENTRIES) r.err = 1;
    for (uint16_t i = 0; i < n && !r.err; ++i) {
        query.int_filters[i].op = wire_get_u8(r);
        query.int_filters[i].key = wire_get_u16(r);
        query.int_filters[i].value = wire_get_u32(r);
    }
    uint16_t m = wire_get_u16(r);
    if (m > LIST_MAX_ENTRIES) r.err = 1;
    for (uint16_t i = 0; i < m && !r.err; ++i)
        read_bin_filter(r, query.bin_filters[i]);
    // A failed query shows no filters, so nothing half-read can be matched with.
    if (r.err) return;
    query.int_filter_count = n;
    query.bin_filter_count = m;
}

int wire_room_matches(const room_info& room, const room_search& query) {
    if (query.world != 0 && query.world != room.world) return 0;
    if (((room.flags ^ query.flags_value) & query.flags_mask) != 0) return 0;
    uint16_t n = list_count(query.int_filter_count);
    for (uint16_t i = 0; i < n; ++i) {
        if (!int_filter_holds(room.search_ints, query.int_filters[i])) return 0;
    }
    uint16_t m = list_count(query.bin_filter_count);
    for (uint16_t i = 0; i < m; ++i) {
        if (!bin_filter_holds(room.search_attrs, query.bin_filters[i])) return 0;
    }
    return 1;
}
