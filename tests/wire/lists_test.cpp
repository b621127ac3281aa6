// Attribute lists: byte layout, decoder limits, and the lookup and set rules.
#include <gtest/gtest.h>

#include <optional>

#include "wire_test_util.h"

namespace {

// Fills the entries directly instead of through wire_bin_set, which would replace a repeated key,
// so tests can build lists with duplicates. Nothing is checked: the caller must pass no more
// entries than the array holds and no value longer than its field. Clearing the list first gives
// the unused bytes a known value.
bin_list make_bin_list(std::initializer_list<std::pair<uint16_t, std::string>> entries) {
    bin_list list;
    std::memset(&list, 0, sizeof list);
    for (const auto& [key, value] : entries) {
        bin_entry& e = list.entries[list.count++];
        e.key = key;
        e.len = static_cast<uint32_t>(value.size());
        std::memcpy(e.value.data(), value.data(), value.size());
    }
    return list;
}

// The layout is a u16 count, then for each entry a u16 key, a u32 length and the bytes. An empty
// value still costs its six bytes of key and length, so the total is 2 + 8 + 6 = 16.
TEST(WireBinList, EncodesCountKeyAndBlob) {
    bin_list list = make_bin_list({{0x0102, "ab"}, {7, ""}});
    bytes out = encode_with([&](wire_buf& w) { wire_put_bin_list(w, list); });
    EXPECT_EQ(out, (bytes{2, 0, 2, 1, 2, 0, 0, 0, 'a', 'b', 7, 0, 0, 0, 0, 0}));
}

// The fourth entry is still in memory after the count is lowered, but must not be sent. A one-byte
// value takes 2 + 4 + 1 = 7 bytes, which makes 23 for three.
TEST(WireBinList, EncodesOnlyCountedEntries) {
    bin_list list = make_bin_list({{1, "x"}, {2, "y"}, {3, "z"}, {4, "w"}});
    list.count = 3;
    bytes out = encode_with([&](wire_buf& w) { wire_put_bin_list(w, list); });
    EXPECT_EQ(out.size(), 2u + 3 * 7);
    EXPECT_EQ(out[0], 3);
}

TEST(WireBinList, LengthAboveTheFieldIsCappedWhenEncoding) {
    static bin_list list;
    std::memset(&list, 0, sizeof list);
    list.count = LIST_MAX_ENTRIES;
    // More than the value field holds, so an encoder that took it as it is would read past the
    // field. The prefix and the copied bytes both have to be cut to 1024: 2 for the count, 8 * 6
    // for keys and lengths, and 1024 for the one value.
    list.entries[0].len = 5000;
    bytes out = encode_with([&](wire_buf& w) { wire_put_bin_list(w, list); });
    EXPECT_EQ(out.size(), 2u + 8 * 6 + 1024);
    EXPECT_EQ(out[0], 8);
    EXPECT_EQ(out[4] | (out[5] << 8), 1024);
    // The size function has to apply the same cut, or its answer would not match what the encoder
    // writes.
    EXPECT_EQ(wire_bin_list_size(list), out.size());
}

// The head is a copy, so the caller's bytes stay as they are. It should end with the length prefix
// that the n filler bytes belong to.
bytes with_value_bytes(bytes head, size_t n) {
    head.resize(head.size() + n, 0xEE);
    return head;
}

// What the decoder accepts comes back byte for byte when encoded again; a
// refusal leaves an empty list (whatever it held) with no length past the
// value's size, and a refused count consumes nothing after itself.
TEST(WireBinList, DecoderAcceptsAndRefuses) {
    struct row {
        const char* what;
        bytes in;
        bool accepted;
        uint16_t count;
        // Left empty for refusals inside an entry, where the test does not fix how far the reader
        // got.
        std::optional<size_t> consumed;
    };
    // The two length rows sit on either side of the limit: 00 04 00 00 is 1024 and passes, 01 04
    // 00 00 is 1025 and is refused. In the latter a good entry comes first, and the list must
    // still end up empty.
    const row rows[] = {
        {"empty list", {0, 0}, true, 0, 2},
        {"value of exactly 1024", with_value_bytes({1, 0, 5, 0, 0x00, 0x04, 0, 0}, 1024), true, 1, 8 + 1024},
        {"count 9", {9, 0, 1, 0, 0, 0, 0, 0}, false, 0, 2},
        {"count 0xFFFF", {0xFF, 0xFF, 1, 0, 0, 0, 0, 0}, false, 0, 2},
        {"value of 1025 after a good entry",
         with_value_bytes({2, 0, 5, 0, 1, 0, 0, 0, 'a', 6, 0, 0x01, 0x04, 0, 0}, 1025),
         false,
         0,
         {}},
        {"value cut short", {1, 0, 5, 0, 4, 0, 0, 0, 'a', 'b'}, false, 0, {}},
    };
    static bin_list list;
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        std::memset(&list, 0, sizeof list);
        // A count of 3 from before makes the decoder prove that it sets the count itself, both for
        // the empty list and after a refusal.
        list.count = 3;
        wire_buf r = reader_over(c.in);
        wire_get_bin_list(r, list);
        EXPECT_EQ(r.err, c.accepted ? 0u : 1u);
        EXPECT_EQ(list.count, c.count);
        if (c.consumed) {
            EXPECT_EQ(r.pos, *c.consumed);
        }
        if (c.accepted) {
            EXPECT_EQ(encode_with([&](wire_buf& w) { wire_put_bin_list(w, list); }), c.in);
        } else {
            // Goes through the whole array and not just the counted entries, because with a count
            // of 0 a bad length left behind would go unnoticed.
            for (const bin_entry& e : list.entries)
                EXPECT_LE(e.len, ATTR_VALUE_MAX);
        }
    }
}

// Neither the encoder nor the decoder merges equal keys. The lookup returns a pointer into the
// list itself, to the lowest matching index; the length 5 belongs to "first", as "second" has 6.
TEST(WireBinList, DuplicateKeysAreKeptAndFirstIsFound) {
    bin_list list = make_bin_list({{5, "first"}, {5, "second"}});
    bytes out = encode_with([&](wire_buf& w) { wire_put_bin_list(w, list); });
    wire_buf r = reader_over(out);
    static bin_list back;
    wire_get_bin_list(r, back);
    ASSERT_EQ(back.count, 2);
    const bin_entry* e = wire_bin_find(back, 5);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, &back.entries[0]);
    EXPECT_EQ(e->len, 5u);
    EXPECT_EQ(wire_bin_find(back, 6), nullptr);
}

TEST(WireBinList, FindLooksOnlyAtCountedEntries) {
    bin_list list = make_bin_list({{1, "a"}, {2, "b"}});
    list.count = 1;
    EXPECT_EQ(wire_bin_find(list, 2), nullptr);
    list.count = 500;  // a corrupt count must not walk past the array
    EXPECT_EQ(wire_bin_find(list, 9), nullptr);
}

// Cutting counts as success, so the caller gets 0 and no sign that 476 bytes were dropped. The
// last byte kept is number 1023, whose value wraps to 255.
TEST(WireBinSet, CutsValueTo1024) {
    std::vector<uint8_t> value(1500);
    for (size_t i = 0; i < value.size(); ++i)
        value[i] = static_cast<uint8_t>(i);
    static bin_list list;
    std::memset(&list, 0, sizeof list);
    EXPECT_EQ(wire_bin_set(list, 4, value.data(), 1500), 0);
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list.entries[0].len, 1024u);
    EXPECT_EQ(list.entries[0].value[1023], static_cast<uint8_t>(1023));
    bytes out = encode_with([&](wire_buf& w) { wire_put_bin_list(w, list); });
    EXPECT_EQ(out[4] | (out[5] << 8), 1024);
}

// A full list refuses only keys that it does not hold yet. The refusal must leave every entry as
// it was, while key 3 needs no new slot and is replaced at index 2, so the order stays the same.
TEST(WireBinSet, FullListRefusesNewKeyAndReplacesInPlace) {
    bin_list list =
        make_bin_list({{1, "1"}, {2, "2"}, {3, "3"}, {4, "4"}, {5, "5"}, {6, "6"}, {7, "7"}, {8, "8"}});
    bin_list before = list;
    EXPECT_EQ(wire_bin_set(list, 9, "nine", 4), -1);
    EXPECT_TRUE(same_list(list, before));
    EXPECT_EQ(wire_bin_set(list, 3, "three", 5), 0);
    EXPECT_EQ(list.count, 8);
    EXPECT_EQ(list.entries[2].key, 3);
    EXPECT_EQ(list.entries[2].len, 5u);
    EXPECT_EQ(std::memcmp(list.entries[2].value.data(), "three", 5), 0);
}

// Setting a length of 0 does not remove the entry. The whole value field is cleared, so nothing of
// "abcdef" remains behind the new length, and the "zz" passed in is not stored.
TEST(WireBinSet, EmptyValueKeepsKeyAndClearsBytes) {
    bin_list list = make_bin_list({{2, "abcdef"}});
    EXPECT_EQ(wire_bin_set(list, 2, "zz", 0), 0);
    EXPECT_EQ(list.count, 1);
    EXPECT_EQ(list.entries[0].len, 0u);
    for (uint8_t b : list.entries[0].value)
        ASSERT_EQ(b, 0);
    bytes out = encode_with([&](wire_buf& w) { wire_put_bin_list(w, list); });
    EXPECT_EQ(out, (bytes{1, 0, 2, 0, 0, 0, 0, 0}));
}

// A null pointer does not mean an empty value: the length stays 3 and the bytes become zeros.
TEST(WireBinSet, NullBytesStoreZeros) {
    bin_list list = make_bin_list({{2, "abc"}});
    EXPECT_EQ(wire_bin_set(list, 2, nullptr, 3), 0);
    EXPECT_EQ(list.entries[0].len, 3u);
    EXPECT_EQ(list.entries[0].value[0], 0);
    EXPECT_EQ(wire_bin_set(list, 8, "n", 1), 0);
    EXPECT_EQ(list.count, 2);
    EXPECT_EQ(list.entries[1].key, 8) << "a new key goes last";
}

// Integer entries have no length prefix, just a u16 key and a u32 value, six bytes each. The
// digits are chosen so that the bytes after the count read 1 to 6.
TEST(WireIntList, EncodesAndDecodes) {
    int_list list{};
    EXPECT_EQ(wire_int_set(list, 0x0201, 0x06050403), 0);
    bytes out = encode_with([&](wire_buf& w) { wire_put_int_list(w, list); });
    EXPECT_EQ(out, (bytes{1, 0, 1, 2, 3, 4, 5, 6}));
    wire_buf r = reader_over(out);
    int_list back{};
    wire_get_int_list(r, back);
    EXPECT_EQ(r.err, 0u);
    ASSERT_EQ(back.count, 1);
    EXPECT_EQ(wire_int_find(back, 0x0201)->value, 0x06050403u);
}

// The eighth key takes the last slot and the ninth is refused with -1. Updating key 3 afterwards
// still works, so the search for an existing key has to come before the check for a full list.
TEST(WireIntList, SetAppendsUpToEightThenRefuses) {
    int_list list{};
    for (uint16_t k = 1; k <= 7; ++k)
        ASSERT_EQ(wire_int_set(list, k, k), 0);
    EXPECT_EQ(wire_int_set(list, 100, 1), 0);
    EXPECT_EQ(list.count, 8);
    EXPECT_EQ(list.entries[7].key, 100);
    EXPECT_EQ(wire_int_set(list, 101, 1), -1);
    EXPECT_EQ(list.count, 8);
    EXPECT_EQ(wire_int_set(list, 3, 33), 0);
    EXPECT_EQ(list.entries[2].value, 33u);
}

// In the second case the first entry is complete, yet the count must still drop from 4 to 0: the
// caller gets a whole list or none, not the part that could be read.
TEST(WireIntList, DecoderFailuresLeaveCountZero) {
    const bytes cases[] = {
        {9, 0, 1, 0, 1, 0, 0, 0},  // count 9
        {2, 0, 1, 0, 1, 0, 0, 0},  // second entry missing
        {1, 0, 1, 0, 1},           // value cut short
        {1},                       // count cut short
    };
    for (const bytes& in : cases) {
        wire_buf r = reader_over(in);
        int_list list{};
        list.count = 4;
        wire_get_int_list(r, list);
        EXPECT_EQ(r.err, 1u);
        EXPECT_EQ(list.count, 0);
    }
}

TEST(WireLists, RandomRoundTrip) {
    record_maker maker(0x5EED1157);
    // Neither list is cleared here between rounds, so each decode writes over what the last round
    // left and has to replace all that the comparison looks at.
    static bin_list list, back;
    for (int round = 0; round < 200; ++round) {
        maker.fill_bin_list(list);
        bytes out = encode_with([&](wire_buf& w) { wire_put_bin_list(w, list); });
        wire_buf r = reader_over(out);
        wire_get_bin_list(r, back);
        ASSERT_EQ(r.err, 0u);
        // Encoder and decoder must agree on the size too: a byte left over would shift whatever
        // follows the list in a message.
        ASSERT_EQ(r.pos, out.size());
        ASSERT_TRUE(same_list(list, back)) << round;
    }
}

}  // namespace
