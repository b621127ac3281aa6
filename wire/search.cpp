// Room search: the query's encoding (the matcher is wire/matcher.cpp).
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
    f.len = wire_get_blob(r, f.value.data(), ATTR_VALUE_MAX);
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
