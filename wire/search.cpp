// Room search: the query's encoding (the matcher is wire/matcher.cpp). One
// field function, in wire order, serves the encoder, the size and the decoder.
#include <cstring>

#include "wire/stream.h"
#include "wire/wire.h"

using namespace wire_detail;

namespace {

// The query, in wire order; Query is const when written.
template <class Stream, class Query>
void search_fields(Stream& s, Query& q) {
    s.u32(q.world);
    s.u32(q.start);
    s.u32(q.max_results);
    s.u32(q.flags_mask);
    s.u32(q.flags_value);
    s.counted(q.int_filter_count, q.int_filters, [](auto& in, auto& f) {
        in.u8(f.op);
        in.u16(f.key);
        in.u32(f.value);
    });
    s.counted(q.bin_filter_count, q.bin_filters, [](auto& in, auto& f) {
        in.u8(f.op);
        in.u16(f.key);
        in.value(f.len, f.value);
    });
}

}  // namespace

void wire_put_search(wire_buf& w, const room_search& query) {
    put_measured(w, [&](auto& s) { search_fields(s, query); });
}

uint64_t wire_search_size(const room_search& query) {
    return measure([&](auto& s) { search_fields(s, query); });
}

void wire_get_search(wire_buf& r, room_search& query) {
    std::memset(&query, 0, sizeof query);
    wire_read_stream s{r};
    search_fields(s, query);
    // A failed query shows no filters, so nothing half-read can be matched with.
    if (!r.err) return;
    query.int_filter_count = 0;
    query.bin_filter_count = 0;
}
