// Room search: the query's bytes and the decoder's limits.
#include <gtest/gtest.h>

#include <string>

#include "wire_test_util.h"

namespace {

// These tests pin down the encoding of a search query and the limits its decoder enforces. Queries
// are built with the filter helpers, encoded here into a byte vector, and either compared with
// literal bytes, decoded and encoded again, or damaged at known offsets. The layout those offsets
// rely on is 20 bytes of fixed fields, a two-byte count with its number filters, then a two-byte
// count with its byte-string filters.
bytes encode_query(const room_search& q) {
    return encode_with([&](wire_buf& w) { wire_put_search(w, q); });
}

// The 24 bytes are the 20 fixed ones plus two counts of two bytes each.
TEST(WireSearch, EmptyQueryIsTwentyFourZeroBytes) {
    room_search q = empty_query();
    EXPECT_EQ(encode_query(q), bytes(24, 0));
}

TEST(WireSearch, FiltersFollowTheirCounts) {
    room_search q = empty_query();
    q.world = 3;
    add_int_filter(q, SEARCH_OP_LT, 0x0102, 0x0A0B0C0D);
    add_bin_filter(q, SEARCH_OP_EQ, 2, "abc");
    bytes out = encode_query(q);
    // From offset 20: count 1, then op 3, key 0x0102 and a four-byte value, low byte first; then
    // count 1, op 1, key 2, a four-byte length of 3 and the text.
    bytes tail(out.begin() + 20, out.end());
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(tail, (bytes{1, 0, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A, 1, 0, 1, 2, 0, 3, 0, 0, 0, 'a', 'b', 'c'}));
}

TEST(WireSearch, RandomRoundTrip) {
    record_maker maker(0x5EA4C);
    room_search q, back;
    for (int round = 0; round < 200; ++round) {
        q = empty_query();
        q.world = static_cast<uint32_t>(maker.any64());
        q.start = static_cast<uint32_t>(maker.any64());
        q.max_results = static_cast<uint32_t>(maker.any64());
        q.flags_mask = static_cast<uint32_t>(maker.any64());
        q.flags_value = static_cast<uint32_t>(maker.any64());
        // Draws 0 to 8 filters of each kind; 8 is the most the decoder takes, as the refusal test
        // below shows with 9.
        uint64_t n = maker.next(9), m = maker.next(9);
        for (uint64_t i = 0; i < n; ++i)
            add_int_filter(q, static_cast<uint8_t>(maker.any64()), static_cast<uint16_t>(maker.any64()),
                           static_cast<uint32_t>(maker.any64()));
        for (uint64_t i = 0; i < m; ++i)
            add_bin_filter(q, static_cast<uint8_t>(maker.any64()), static_cast<uint16_t>(maker.any64()),
                           std::string(maker.next(ATTR_VALUE_MAX + 1), static_cast<char>(maker.any64())));
        bytes out = encode_query(q);
        wire_buf r = reader_over(out);
        // Filled with junk so that a field the decoder forgets to set shows up when the result is
        // encoded again.
        std::memset(&back, 0xA5, sizeof back);
        wire_get_search(r, back);
        ASSERT_EQ(r.err, 0u);
        // The decoder must use up the whole input, not merely stop without an error.
        ASSERT_EQ(r.pos, out.size());
        ASSERT_EQ(encode_query(back), out) << round;
        ASSERT_EQ(back.int_filter_count, n);
        ASSERT_EQ(back.bin_filter_count, m);
    }
}

TEST(WireSearch, DecoderRefusesOversizedAndShortQueries) {
    room_search q = empty_query();
    add_int_filter(q, 1, 1, 1);
    add_bin_filter(q, 1, 2, "xy");
    bytes good = encode_query(q);

    // With one number filter, its count is at 20, the filter takes bytes 22 to 28, and the
    // byte-string count starts at 29.
    bytes nine_ints = good;
    nine_ints[20] = 9;
    bytes nine_bins = good;
    nine_bins[29] = 9;
    bytes long_value = encode_query(empty_query());
    // With no number filters the byte-string count moves up to offset 22. All 1025 value bytes are
    // really appended, so the refusal comes from the length and not from input running out.
    long_value[22] = 1;
    long_value.insert(long_value.end(), {1, 2, 0, 0x01, 0x04, 0, 0});  // length 1025
    long_value.resize(long_value.size() + 1025, 'v');

    struct bad_case {
        const char* what;
        bytes in;
    };
    const bad_case cases[] = {
        {"int filter count 9", nine_ints},
        {"byte-string filter count 9", nine_bins},
        {"value of 1025 bytes", long_value},
        {"cut inside the header", bytes(good.begin(), good.begin() + 10)},
        {"cut inside an int filter", bytes(good.begin(), good.begin() + 25)},
        {"cut inside a value", bytes(good.begin(), good.end() - 1)},
    };
    for (const bad_case& c : cases) {
        wire_buf r = reader_over(c.in);
        room_search back;
        std::memset(&back, 0xA5, sizeof back);
        wire_get_search(r, back);
        EXPECT_EQ(r.err, 1u) << c.what;
        // The junk fill makes these counts nonzero beforehand, so zero proves that the decoder
        // clears them when it fails.
        EXPECT_EQ(back.int_filter_count, 0) << c.what;
        EXPECT_EQ(back.bin_filter_count, 0) << c.what;
    }
}

}  // namespace
