// Fuzzes the query decoder and the matcher: a decoded query re-encodes to
// exactly its input, a failed one shows no filters, and the query is matched
// against a room decoded from the bytes behind it.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static room_search query, again;
    static room_info room;
    wire_buf r;
    wire_reader_init(r, data, size);
    wire_get_search(r, query);
    if (r.err) {
        FUZZ_CHECK(query.int_filter_count == 0 && query.bin_filter_count == 0);
        return 0;
    }
    auto out = fuzz_encode([&](wire_buf& w) { wire_put_search(w, query); });
    FUZZ_CHECK(out.size() == r.pos && std::memcmp(out.data(), data, out.size()) == 0);
    wire_buf back;
    wire_reader_init(back, out.data(), out.size());
    wire_get_search(back, again);
    FUZZ_CHECK(back.err == 0 && back.pos == out.size());

    wire_get_room(r, room);
    int matched = wire_room_matches(room, query);
    FUZZ_CHECK(matched == 0 || matched == 1);
    // Dropping every condition can only let a room through.
    again.world = 0;
    again.flags_mask = 0;
    again.int_filter_count = 0;
    again.bin_filter_count = 0;
    FUZZ_CHECK(wire_room_matches(room, again) == 1);
    return 0;
}
