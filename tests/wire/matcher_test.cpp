// The room search's matcher: its conditions as tables of rooms and filters.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "wire_test_util.h"

namespace {

// Describes just the parts of a room that these tables vary. The pairs are kept in order and may
// repeat a key, which the tests for the first matching entry depend on.
struct room_shape {
    uint32_t world = 1;
    uint32_t flags = 0;
    std::vector<std::pair<uint16_t, uint32_t>> ints;
    std::vector<std::pair<uint16_t, std::string>> strings;
};

// Rooms are reused across cases; one heap record is enough.
room_info& build_room(const room_shape& shape) {
    // There is a single room for all calls, so a returned reference shows the newest shape: a test
    // cannot hold two different rooms at once.
    static auto room = new_room();
    // Without this the counts of the previous case would remain, and the new entries would be
    // added after the old ones.
    std::memset(room.get(), 0, sizeof(room_info));
    room->world = shape.world;
    room->flags = shape.flags;
    for (const auto& [k, v] : shape.ints) {
        // Written straight into the array, because the set function would merge equal keys. There
        // is no bounds check, so a shape must fit the room's lists.
        room->search_ints.entries[room->search_ints.count++] = int_entry{k, v};
    }
    for (const auto& [k, v] : shape.strings) {
        bin_entry& e = room->search_attrs.entries[room->search_attrs.count++];
        e.key = k;
        e.len = static_cast<uint32_t>(v.size());
        std::memcpy(e.value.data(), v.data(), v.size());
    }
    return *room;
}

// World 0 in the query means any world. The flags match when the room's flags, cut down to the
// mask, equal the wanted value: 0x5 under mask 0xF gives 5 and matches, 0x4 gives 4 and does not.
// A mask of 0 with value 0 accepts every room.
TEST(RoomMatch, WorldAndFlags) {
    struct match_case {
        uint32_t room_world, room_flags, world, mask, value;
        int expected;
    };
    const match_case cases[] = {
        {5, 0, 0, 0, 0, 1},
        {3, 0, 3, 0, 0, 1},
        {4, 0, 3, 0, 0, 0},
        {0xFFFFFFFF, 0, 0, 0, 0, 1},
        {1, 0, 0, ROOM_FLAG_CLOSED, 0, 1},
        {1, ROOM_FLAG_CLOSED, 0, ROOM_FLAG_CLOSED, 0, 0},
        {1, ROOM_FLAG_CLOSED, 0, ROOM_FLAG_CLOSED, ROOM_FLAG_CLOSED, 1},
        {1, 0, 0, ROOM_FLAG_CLOSED, ROOM_FLAG_CLOSED, 0},
        {1, ROOM_FLAG_CLOSED | 0x7, 0, ROOM_FLAG_CLOSED, ROOM_FLAG_CLOSED,
         1},  // bits outside the mask are free
        {1, 0xFFFFFFFF, 0, 0, 0, 1},
        {1, 0x5, 0, 0xF, 0x5, 1},
        {1, 0x4, 0, 0xF, 0x5, 0},
    };
    for (const match_case& c : cases) {
        room_shape shape;
        shape.world = c.room_world;
        shape.flags = c.room_flags;
        room_search q = empty_query();
        q.world = c.world;
        q.flags_mask = c.mask;
        q.flags_value = c.value;
        EXPECT_EQ(wire_room_matches(build_room(shape), q), c.expected)
            << c.room_world << " " << c.room_flags << " " << c.world << " " << c.mask << " " << c.value;
    }
}

// The room's value stands on the left, so LT 4 accepts a room with 3. A key the room lacks counts
// as 0: EQ 0, LT 4 and GE 0 then hold, while NE 0 and GT 5 do not. An operator that is not one of
// the six comparisons lets the room through.
TEST(RoomMatch, IntFilterOperators) {
    struct int_case {
        uint8_t op;
        uint32_t filter_value;
        bool has_key;
        uint32_t room_value;
        int expected;
    };
    const int_case cases[] = {
        {SEARCH_OP_EQ, 0, true, 0, 1},
        {SEARCH_OP_EQ, 0, false, 0, 1},
        {SEARCH_OP_EQ, 4, true, 5, 0},
        {SEARCH_OP_NE, 4, true, 5, 1},
        {SEARCH_OP_NE, 0, false, 0, 0},
        {SEARCH_OP_NE, 5, true, 5, 0},
        {SEARCH_OP_LT, 4, true, 0, 1},
        {SEARCH_OP_LT, 4, true, 3, 1},
        {SEARCH_OP_LT, 4, true, 4, 0},
        {SEARCH_OP_LT, 4, false, 0, 1},
        {SEARCH_OP_LE, 4, true, 4, 1},
        {SEARCH_OP_LE, 4, true, 5, 0},
        {SEARCH_OP_GT, 5, true, 6, 1},
        {SEARCH_OP_GT, 5, true, 5, 0},
        {SEARCH_OP_GT, 5, false, 0, 0},
        {SEARCH_OP_GT, 5, true, 0xFFFFFFFF, 1},  // unsigned
        {SEARCH_OP_GE, 5, true, 5, 1},
        {SEARCH_OP_GE, 5, true, 4, 0},
        {SEARCH_OP_GE, 0, false, 0, 1},
        {0, 9, true, 1, 1},
        {7, 9, true, 1, 1},
        {9, 9, true, 1, 1},
        {255, 9, false, 0, 1},
    };
    for (const int_case& c : cases) {
        room_shape shape;
        // An entry under another key comes first, so the matcher has to look for key 7 and cannot
        // just take entry 0. It also keeps the list from being empty in the rows without the key.
        shape.ints = {{3, 77}};
        if (c.has_key) shape.ints.push_back({7, c.room_value});
        room_search q = empty_query();
        add_int_filter(q, c.op, 7, c.filter_value);
        EXPECT_EQ(wire_room_matches(build_room(shape), q), c.expected)
            << int(c.op) << " " << c.filter_value << " " << c.has_key << " " << c.room_value;
    }
}

// Filters are joined by "and": 2 == 2 holds alone, but adding 10 >= 11 makes the room fail.
TEST(RoomMatch, IntFiltersUseFirstKeyAndAllMustHold) {
    room_shape shape;
    shape.ints = {{7, 2}, {7, 100}, {8, 10}};
    room_info& room = build_room(shape);
    room_search q = empty_query();
    add_int_filter(q, SEARCH_OP_EQ, 7, 2);
    EXPECT_EQ(wire_room_matches(room, q), 1);
    add_int_filter(q, SEARCH_OP_GE, 8, 11);
    EXPECT_EQ(wire_room_matches(room, q), 0);
    // Lowering the count drops the second filter, which leaves the key 7 filter alone to decide.
    // The value 100 is present in the room, but only in the second entry with that key.
    q.int_filter_count = 1;
    q.int_filters[0].value = 100;
    EXPECT_EQ(wire_room_matches(room, q), 0) << "the second key-7 entry is never looked at";
}

// Equality needs the same length and the same bytes. Unlike the integer filters, a missing key
// does not count as an empty value: an empty filter matches an entry of length 0, but not a room
// without the key.
TEST(RoomMatch, ByteStringFilters) {
    struct bin_case {
        const char* what;
        std::vector<std::pair<uint16_t, std::string>> strings;
        std::string filter;
        int eq_expected;
    };
    const bin_case cases[] = {
        {"same bytes", {{2, "abc"}}, "abc", 1},
        {"longer room value", {{2, "abcd"}}, "abc", 0},
        {"shorter room value", {{2, "ab"}}, "abc", 0},
        {"different bytes", {{2, "abd"}}, "abc", 0},
        {"no such key", {{3, "abc"}}, "abc", 0},
        {"empty equals empty", {{2, ""}}, "", 1},
        {"empty filter, no key", {{3, ""}}, "", 0},
        {"first of two entries", {{2, "abc"}, {2, "zzz"}}, "abc", 1},
        {"second of two entries is ignored", {{2, "zzz"}, {2, "abc"}}, "abc", 0},
    };
    for (const bin_case& c : cases) {
        room_shape shape;
        shape.strings = c.strings;
        room_info& room = build_room(shape);
        // Each of these has to act as equality. Byte strings have no ordering, and an unknown
        // operator such as 200 does not let the room through as it does for integers.
        for (uint8_t op : {uint8_t{0}, uint8_t{1}, uint8_t{3}, uint8_t{200}}) {
            room_search q = empty_query();
            add_bin_filter(q, op, 2, c.filter);
            EXPECT_EQ(wire_room_matches(room, q), c.eq_expected) << c.what << " op " << int(op);
        }
        // NE is the exact opposite in every row, so a room without the key passes it.
        room_search q = empty_query();
        add_bin_filter(q, SEARCH_OP_NE, 2, c.filter);
        EXPECT_EQ(wire_room_matches(room, q), 1 - c.eq_expected) << c.what << " op 2";
    }
}

// A length above 1024 cannot come off the wire, but a query built in memory can
// carry one; the matcher compares it with the entry's length as it is.
TEST(RoomMatch, ByteStringFilterLengthIsComparedUncut) {
    room_shape shape;
    shape.strings = {{2, std::string(ATTR_VALUE_MAX, 'x')}};
    room_info& room = build_room(shape);
    room_search q = empty_query();
    add_bin_filter(q, SEARCH_OP_EQ, 2, std::string(ATTR_VALUE_MAX, 'x'));
    EXPECT_EQ(wire_room_matches(room, q), 1) << "same 1024 bytes";
    // Just the length changes. The lengths have to be compared before the bytes, since comparing
    // 1500 bytes would read past the 1024 that each value field holds.
    q.bin_filters[0].len = 1500;
    EXPECT_EQ(wire_room_matches(room, q), 0) << "1500 is not 1024, though the stored bytes agree";
    q.bin_filters[0].op = SEARCH_OP_NE;
    EXPECT_EQ(wire_room_matches(room, q), 1);
}

// The same key and value are placed in the room's other attribute lists and in a member's. None of
// them may produce a match; the one call that fills search_attrs turns the result from 0 to 1.
TEST(RoomMatch, OnlySearchListsAreSearched) {
    auto room = new_room();
    wire_bin_set(room->room_attrs, 2, "abc", 3);
    wire_bin_set(room->extra_attrs, 2, "abc", 3);
    // The member has to be counted, or a matcher that wrongly searched members would skip it and
    // still pass.
    room->member_count = 1;
    wire_bin_set(room->members[0].member_attrs, 2, "abc", 3);
    room_search q = empty_query();
    add_bin_filter(q, SEARCH_OP_EQ, 2, "abc");
    EXPECT_EQ(wire_room_matches(*room, q), 0);
    wire_bin_set(room->search_attrs, 2, "abc", 3);
    EXPECT_EQ(wire_room_matches(*room, q), 1);
}

// Without a cap, a count of 0xFFFF would run far past the filter arrays. The two halves differ
// because operator 0 always holds for integers but means equality for byte strings, and this room
// has no strings at all.
TEST(RoomMatch, OutOfRangeCountsAreCapped) {
    room_shape shape;
    room_info& room = build_room(shape);
    room_search q = empty_query();
    q.int_filter_count = 0xFFFF;  // eight always-true filters (op 0)
    q.bin_filter_count = 0;
    EXPECT_EQ(wire_room_matches(room, q), 1);
    q.bin_filter_count = 0xFFFF;  // op 0, key 0, empty: needs key 0 present
    EXPECT_EQ(wire_room_matches(room, q), 0);
}

}  // namespace
