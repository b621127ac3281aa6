// Member and room records: byte layout, decoder limits and failure state,
// random round trips, and the sent-copy encoder and size against wire_put_room.
#include <gtest/gtest.h>

#include <string>

#include "wire_test_util.h"

namespace {

// The little-endian value whose bytes are first, first + 1, ... (width bytes).
uint64_t counting_value(uint8_t first, int width) {
    // Goes from the highest byte down so that first ends up lowest. For first 1 and width 2, v is
    // 2 and then 0x0201, which is written as the bytes 1, 2.
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(first + i);
    return v;
}

bytes counting_bytes(uint8_t first, size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// Each number is made of the positions its bytes have on the wire, counted from 1, so the encoding
// must come out as 1, 2, 3 up to 36. A swapped, missing or wrongly sized field breaks the run
// where it stands. Name and attributes stay empty.
void fill_counting_member(member_info& m) {
    std::memset(&m, 0, sizeof m);
    m.member_id = static_cast<uint16_t>(counting_value(1, 2));
    m.virtual_address = static_cast<uint16_t>(counting_value(3, 2));
    m.game_port = static_cast<uint16_t>(counting_value(5, 2));
    m.team = 7;
    m.member_marker = 8;
    m.member_flags = static_cast<uint32_t>(counting_value(9, 4));
    m.player_kind = static_cast<uint32_t>(counting_value(13, 4));
    m.latency = static_cast<uint32_t>(counting_value(17, 4));
    m.player_key = counting_value(21, 8);
    m.join_time = counting_value(29, 8);
}

// The same scheme for a room, 63 bytes of numbers. A new field needs its own place here, and the
// start values of the fields behind it move by its width.
void fill_counting_room(room_info& room) {
    std::memset(&room, 0, sizeof room);
    room.room_marker = static_cast<uint16_t>(counting_value(1, 2));
    room.owner_id = static_cast<uint16_t>(counting_value(3, 2));
    room.self_id = static_cast<uint16_t>(counting_value(5, 2));
    room.world = static_cast<uint32_t>(counting_value(7, 4));
    room.slots = static_cast<uint32_t>(counting_value(11, 4));
    room.flags = static_cast<uint32_t>(counting_value(15, 4));
    room.creator_value = counting_value(19, 8);
    room.room_id = counting_value(27, 8);
    room.room_value = counting_value(35, 8);
    room.member_mask = counting_value(43, 8);
    room.password = counting_value(51, 8);
    room.has_password = 59;
    room.param1 = 60;
    room.param2 = 61;
    room.param3 = static_cast<uint16_t>(counting_value(62, 2));
}

bytes encode_member(const member_info& m) {
    return encode_with([&](wire_buf& w) { wire_put_member(w, m); });
}

bytes encode_room(const room_info& room) {
    return encode_with([&](wire_buf& w) { wire_put_room(w, room); });
}

TEST(WireMember, EmptyMemberIsFortyBytesInFieldOrder) {
    member_info m;
    fill_counting_member(m);
    bytes expected = counting_bytes(1, 36);
    // Two bytes of name length and two of attribute count, both zero, close the 36 bytes of
    // numbers.
    expected.insert(expected.end(), {0, 0, 0, 0});
    EXPECT_EQ(encode_member(m), expected);
}

TEST(WireMember, NameAndAttributesFollowTheNumbers) {
    member_info m;
    fill_counting_member(m);
    std::strcpy(m.name, "Kit");
    wire_bin_set(m.member_attrs, 9, "v", 1);
    bytes out = encode_member(m);
    bytes tail(out.begin() + 36, out.end());
    // Name length 3 and its letters without a NUL, one attribute, then key 9 in two bytes, value
    // length 1 in four bytes, and the value.
    EXPECT_EQ(tail, (bytes{3, 0, 'K', 'i', 't', 1, 0, 9, 0, 1, 0, 0, 0, 'v'}));
}

TEST(WireMember, UnterminatedNameIsWrittenAsSixteenBytes) {
    member_info m;
    std::memset(&m, 0, sizeof m);
    std::memset(m.name, 'n', sizeof m.name);  // no NUL anywhere in the field
    // The writer may look at no more than sixteen characters for the end of the name; the length
    // it writes comes from that bound when no NUL is found.
    bytes out = encode_member(m);
    ASSERT_EQ(out.size(), 40u + 16);
    EXPECT_EQ(out[36], 16);
}

TEST(WireMember, LongNameIsCutAndAttributesReadBehindIt) {
    member_info src;
    fill_counting_member(src);
    bytes in = encode_member(src);
    // Drops the two empty counts behind the numbers, so that a name of twenty letters can follow.
    // The encoder cannot be used for it, as it writes sixteen at most.
    in.resize(36);
    std::string name = "ABCDEFGHIJKLMNOPQRST";
    in.insert(in.end(), {20, 0});
    in.insert(in.end(), name.begin(), name.end());
    in.insert(in.end(), {1, 0, 4, 0, 2, 0, 0, 0, 'o', 'k'});
    wire_buf r = reader_over(in);
    member_info m;
    wire_get_member(r, m);
    EXPECT_EQ(r.err, 0u);
    // The letters Q to T are dropped but must still be consumed, or they would be read as the
    // attribute count.
    EXPECT_EQ(std::string(m.name), "ABCDEFGHIJKLMNOP");
    ASSERT_EQ(m.member_attrs.count, 1);
    EXPECT_EQ(m.member_attrs.entries[0].key, 4);
    EXPECT_EQ(r.pos, in.size());
}

TEST(WireMember, EveryTruncationFailsWithZerosAfterTheCut) {
    record_maker maker(77);
    member_info src;
    maker.fill_member(src);
    std::strcpy(src.name, "someone");
    // Makes sure the list has an entry, so that the last cuts fall inside an attribute and not
    // only in the name.
    wire_bin_set(src.member_attrs, 1, "abc", 3);
    bytes full = encode_member(src);
    for (size_t cut = 0; cut < full.size(); ++cut) {
        bytes in(full.begin(), full.begin() + static_cast<long>(cut));
        wire_buf r = reader_over(in);
        member_info m;
        maker.fill_member(m);  // stale contents must not survive
        wire_get_member(r, m);
        ASSERT_EQ(r.err, 1u) << cut;
        // This holds even when the cut takes only the last byte of the last value: a list that
        // breaks off counts as empty, not as the entries that did arrive.
        EXPECT_EQ(m.member_attrs.count, 0) << cut;
        if (cut < 36) {
            EXPECT_EQ(m.name[0], 0) << cut;
        }
        // join_time takes the last eight of the 36 bytes, so below 28 none of it has arrived.
        if (cut < 28) {
            EXPECT_EQ(m.join_time, 0u) << cut;
        }
        // With one byte, half of member_id is there. A field that is not whole reads as zero and
        // not as its low byte.
        if (cut < 2) {
            EXPECT_EQ(m.member_id, 0u) << cut;
        }
    }
}

TEST(WireRoom, EmptyRoomIsSeventyThreeBytesInWireOrder) {
    auto room = new_room();
    fill_counting_room(*room);
    room->member_count = 0;
    bytes expected = counting_bytes(1, 63);
    // Ten zeros: four list counts at offsets 63, 65, 67 and 69 and the member count at 71, two
    // bytes each. Other tests here patch the encoding at these offsets.
    expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    bytes out = encode_room(*room);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(wire_room_size(*room), 73u);
}

TEST(WireRoom, MemberCountTravelsBeforeTheMembers) {
    auto room = new_room();
    record_maker maker(3);
    for (auto& m : room->members)
        maker.fill_member(m);
    room->member_count = 3;
    bytes out = encode_room(*room);
    // With all four lists empty the member count is at 63 + 4 * 2 = 71 and the first member at 73.
    // All the members were filled, but only the three that are counted may add to the size.
    EXPECT_EQ(out[71], 3);
    EXPECT_EQ(out[72], 0);
    size_t expected = 73;
    for (int i = 0; i < 3; ++i)
        expected += encode_member(room->members[i]).size();
    EXPECT_EQ(out.size(), expected);
    bytes first = encode_member(room->members[0]);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), out.begin() + 73));
}

// A count above its array is refused by every writer, as the readers refuse
// it: the record is not sent in another form than it stands.
TEST(WireRecords, CountAboveItsArrayFailsEveryWriter) {
    struct count_case {
        const char* what;
        // Each function raises exactly one count, either in the room or in the query, so the error
        // can be traced to that count. They capture nothing, which lets them be stored as plain
        // function pointers.
        void (*spoil)(room_info&, room_search&);
    };
    const count_case cases[] = {
        {"members", [](room_info& r, room_search&) { r.member_count = ROOM_MAX_MEMBERS + 1; }},
        {"members 0xFFFF", [](room_info& r, room_search&) { r.member_count = 0xFFFF; }},
        {"room_attrs", [](room_info& r, room_search&) { r.room_attrs.count = LIST_MAX_ENTRIES + 1; }},
        {"search_ints", [](room_info& r, room_search&) { r.search_ints.count = LIST_MAX_ENTRIES + 1; }},
        {"member_attrs", [](room_info& r, room_search&) { r.members[2].member_attrs.count = 40; }},
        {"int filters", [](room_info&, room_search& q) { q.int_filter_count = LIST_MAX_ENTRIES + 1; }},
        {"bin filters", [](room_info&, room_search& q) { q.bin_filter_count = 0xFFFF; }},
    };
    record_maker maker(31);
    auto room = new_room();
    for (const count_case& c : cases) {
        // Filled again for each case, since the one before may have left a broken count behind.
        // Three members put members[2] in use, so that its bad list is reached.
        maker.fill_room(*room);
        room->member_count = 3;
        room_search query = empty_query();
        // Has to come after member_count is set, or the two cases about members would be undone.
        c.spoil(*room, query);
        uint32_t err = 0;
        encode_with([&](wire_buf& w) { wire_put_room(w, *room); }, &err);
        // The query starts with both counts at zero, so if they still are, the case spoiled the
        // room. The side that was not spoiled must still encode without error, which shows that
        // the refusal belongs to the bad count.
        bool room_spoiled = query.int_filter_count == 0 && query.bin_filter_count == 0;
        EXPECT_EQ(err, room_spoiled ? 1u : 0u) << c.what << ": wire_put_room";
        encode_with([&](wire_buf& w) { wire_put_room_copy(w, *room, 1); }, &err);
        EXPECT_EQ(err, room_spoiled ? 1u : 0u) << c.what << ": wire_put_room_copy";
        encode_with([&](wire_buf& w) { wire_put_search(w, query); }, &err);
        EXPECT_EQ(err, room_spoiled ? 0u : 1u) << c.what << ": wire_put_search";
    }
    maker.fill_room(*room);
    room->members[0].member_attrs.count = LIST_MAX_ENTRIES + 1;
    uint32_t err = 0;
    bytes written = encode_with(
        [&](wire_buf& w) {
            wire_put_member(w, room->members[0]);
            // Put behind the refused member to show that the error holds: a write after it adds
            // nothing, or the size below would be larger by one.
            wire_put_u8(w, 1);
        },
        &err);
    EXPECT_EQ(err, 1u) << "wire_put_member";
    // 36 bytes of numbers, two of name length and the name itself. The attribute count is not
    // written.
    EXPECT_EQ(written.size(), 38u + std::strlen(room->members[0].name)) << "stops at the count";
    bin_list list{};
    list.count = LIST_MAX_ENTRIES + 1;
    encode_with([&](wire_buf& w) { wire_put_bin_list(w, list); }, &err);
    EXPECT_EQ(err, 1u) << "wire_put_bin_list";
    int_list ints{};
    ints.count = 0xFFFF;
    encode_with([&](wire_buf& w) { wire_put_int_list(w, ints); }, &err);
    EXPECT_EQ(err, 1u) << "wire_put_int_list";
}

TEST(WireRoom, DecoderRefusesSeventeenMembers) {
    auto room = new_room();
    bytes in = encode_room(*room);
    // Overwrites the low byte of the member count. Seventeen real members are appended below, so
    // the bytes do not run out and only the limit of sixteen can be the reason for the error.
    in[71] = 17;
    for (int i = 0; i < 17; ++i) {
        bytes m = encode_member(room->members[0]);
        in.insert(in.end(), m.begin(), m.end());
    }
    wire_buf r = reader_over(in);
    auto back = new_room();
    wire_get_room(r, *back);
    EXPECT_EQ(r.err, 1u);
    EXPECT_EQ(back->member_count, 0);
    EXPECT_EQ(r.pos, 73u) << "no member is read";
}

TEST(WireRoom, DecoderRefusesOversizedCountsInEveryList) {
    auto room = new_room();
    bytes good = encode_room(*room);
    for (size_t count_at : {size_t{63}, size_t{65}, size_t{67}, size_t{69}}) {
        bytes in = good;
        // Lists hold eight entries, so 9 is the first count that is too large.
        in[count_at] = 9;
        wire_buf r = reader_over(in);
        auto back = new_room();
        wire_get_room(r, *back);
        EXPECT_EQ(r.err, 1u) << count_at;
        EXPECT_EQ(back->room_attrs.count + back->extra_attrs.count + back->search_attrs.count +
                      back->search_ints.count + back->member_count,
                  0)
            << count_at;
    }
}

TEST(WireRoom, CutThirdMemberLeavesNoMembers) {
    auto room = new_room();
    record_maker maker(11);
    maker.fill_room(*room);
    // An attribute and a search int make two of the lists non-empty for certain. They decode well
    // before the failure, so the zero counts at the end show that they were cleared again.
    wire_bin_set(room->room_attrs, 1, "a", 1);
    wire_int_set(room->search_ints, 1, 1);
    room->member_count = 4;
    bytes in = encode_room(*room);
    // Counting back from the end past members 3 and 2 gives the start of the third member. Ten of
    // its bytes are kept, which cuts it within its numbers after two members were read whole.
    size_t third_start = wire_room_size(*room) - encode_member(room->members[3]).size() -
                         encode_member(room->members[2]).size();
    in.resize(third_start + 10);
    wire_buf r = reader_over(in);
    auto back = new_room();
    wire_get_room(r, *back);
    EXPECT_EQ(r.err, 1u);
    EXPECT_EQ(back->member_count, 0);
    EXPECT_EQ(back->room_id, room->room_id) << "fields before the failure are kept";
    EXPECT_EQ(
        back->room_attrs.count + back->extra_attrs.count + back->search_attrs.count + back->search_ints.count,
        0)
        << "no list of a failed room is visible";
}

TEST(WireRoom, EveryTruncationOfTheHeaderFails) {
    auto room = new_room();
    fill_counting_room(*room);
    bytes full = encode_room(*room);
    auto back = new_room();
    // The lists and members are empty, so the encoding is 73 bytes and each cut from 0 to 72 lacks
    // something the decoder needs, if only half of the member count.
    for (size_t cut = 0; cut < full.size(); ++cut) {
        bytes in(full.begin(), full.begin() + static_cast<long>(cut));
        wire_buf r = reader_over(in);
        wire_get_room(r, *back);
        ASSERT_EQ(r.err, 1u) << cut;
        EXPECT_EQ(back->member_count, 0);
        // param3 is the last number, bytes 62 and 63 counted from 1, so with fewer than 62 bytes
        // none of it has arrived.
        if (cut < 62) {
            EXPECT_EQ(back->param3, 0u) << cut;
        }
    }
}

TEST(WireRoom, RandomRoundTrip) {
    record_maker maker(0xC0FFEE);
    auto room = new_room();
    auto back = new_room();
    for (int round = 0; round < 100; ++round) {
        maker.fill_room(*room);
        bytes out = encode_room(*room);
        ASSERT_EQ(out.size(), wire_room_size(*room)) << round;
        wire_buf r = reader_over(out);
        // The target starts out full of another random room. An entry or field that the decoder
        // forgets to set or clear then shows up in same_room.
        maker.fill_room(*back);
        wire_get_room(r, *back);
        ASSERT_EQ(r.err, 0u) << round;
        ASSERT_EQ(r.pos, out.size()) << round;
        // Entries past member_count are not sent; the decoder leaves them zero.
        for (size_t i = room->member_count; i < room->members.size(); ++i)
            std::memset(&room->members[i], 0, sizeof(member_info));
        ASSERT_TRUE(same_room(*room, *back)) << round;
    }
}

TEST(WireRoom, RandomMemberRoundTrip) {
    record_maker maker(99);
    member_info m, back;
    for (int round = 0; round < 300; ++round) {
        maker.fill_member(m);
        bytes out = encode_member(m);
        wire_buf r = reader_over(out);
        maker.fill_member(back);
        wire_get_member(r, back);
        ASSERT_EQ(r.err, 0u);
        ASSERT_TRUE(same_member(m, back)) << round;
    }
}

TEST(WireRoomCopy, MatchesPutRoomOfAPreparedCopy) {
    record_maker maker(0xBEEF);
    auto room = new_room();
    auto copy = new_room();
    for (int round = 0; round < 60; ++round) {
        maker.fill_room(*room);
        room->has_password = 1;
        uint16_t self_id = static_cast<uint16_t>(round % 7);
        *copy = *room;
        // The long way to the same result: change a whole copy and encode it. wire_put_room_copy
        // has to give the same bytes straight from the stored room. A field added to wire_put_room
        // must be added there too.
        copy->self_id = self_id;
        copy->password = 0;
        bytes expected = encode_room(*copy);
        bytes got = encode_with([&](wire_buf& w) { wire_put_room_copy(w, *room, self_id); });
        ASSERT_EQ(got, expected) << round;
        EXPECT_NE(room->password, 0u) << "the stored room is not changed";

        wire_buf r = reader_over(got);
        wire_get_room(r, *copy);
        ASSERT_EQ(r.err, 0u);
        EXPECT_EQ(copy->self_id, self_id);
        EXPECT_EQ(copy->password, 0u);
        // Only the password is blanked. The flag still tells the receiver that the room has one.
        EXPECT_EQ(copy->has_password, 1);
    }
}

TEST(WireRoomCopy, SizeMatchesEncodingForEdgeRooms) {
    record_maker maker(5);
    auto room = new_room();
    maker.fill_room(*room);
    for (auto& m : room->members) {
        maker.fill_member(m);
        std::memset(m.name, 'x', sizeof m.name);
    }
    room->member_count = ROOM_MAX_MEMBERS;
    room->room_attrs.count = LIST_MAX_ENTRIES;
    room->search_ints.count = LIST_MAX_ENTRIES;
    room->extra_attrs.count = 1;
    // Unlike a count above its array, an overlong value length is no error: err stays 0 below. The
    // size function and the writer have to shorten it in the same way, or their totals part.
    room->extra_attrs.entries[0].len = 0xFFFFFFFF;
    uint32_t err = 0;
    bytes out = encode_with([&](wire_buf& w) { wire_put_room(w, *room); }, &err);
    ASSERT_EQ(err, 0u);
    EXPECT_EQ(wire_room_size(*room), out.size());
    bytes copy = encode_with([&](wire_buf& w) { wire_put_room_copy(w, *room, 1); });
    // self_id and password have a fixed width, so replacing them cannot change the size.
    EXPECT_EQ(copy.size(), out.size());
}

// Sixteen members and every list full of 1024-byte values.
void fill_full_room(room_info& room) {
    std::memset(&room, 0, sizeof room);
    auto fill = [](bin_list& list) {
        // Eight different keys fill the eight entries of the list, each with a value of the
        // greatest length.
        for (uint16_t k = 0; k < LIST_MAX_ENTRIES; ++k)
            wire_bin_set(list, k, nullptr, ATTR_VALUE_MAX);
    };
    fill(room.room_attrs);
    fill(room.extra_attrs);
    fill(room.search_attrs);
    for (uint16_t k = 0; k < LIST_MAX_ENTRIES; ++k)
        wire_int_set(room.search_ints, k, k);
    room.member_count = ROOM_MAX_MEMBERS;
    for (auto& m : room.members) {
        std::strcpy(m.name, "sixteen-letters!");
        fill(m.member_attrs);
    }
}

TEST(WireRoom, FullRoomFitsOnceButNotTwice) {
    auto room = new_room();
    fill_full_room(*room);
    uint64_t size = wire_room_size(*room);
    // A full attribute list is 2 + 8 * (2 + 4 + 1024) = 8242 bytes and the int list 2 + 8 * 6 =
    // 50. A member is 38 bytes with its name length, 16 of name and one full list, 8296 together.
    // The whole room comes to 157577.
    EXPECT_EQ(size, 63u + 3 * 8242 + 50 + 2 + 16 * (38 + 16 + 8242));
    wire_buf w;
    wire_writer_init(w);
    wire_begin(w, MSG_ROOM_LIST, 1);
    wire_put_room_copy(w, *room, 0);
    EXPECT_EQ(w.err, 0u);
    EXPECT_EQ(w.len, 12 + size);
    // A second room would bring the message to 12 + 2 * 157577 = 315166 bytes, which is over the
    // ceiling, so the writer has to set its error.
    wire_put_room_copy(w, *room, 0);
    EXPECT_EQ(w.err, 1u);
    // This test holds the writer itself and must free it, after an error too. The checks above are
    // EXPECTs, so a failed one does not leave the test before this line.
    wire_free(w);
}

// Near the ceiling the encoder falls back to field-by-field writing: whatever
// it managed to write must be a prefix of the real encoding.
TEST(WireRoom, EncodingNearTheCeilingFailsCleanly) {
    record_maker maker(21);
    auto room = new_room();
    maker.fill_room(*room);
    bytes full = encode_room(*room);
    std::vector<uint8_t> filler(WIRE_MAX_MESSAGE, 0);
    // One byte to spare, an exact fit and one byte short test the border itself. 40 ends within
    // the numbers, and 1 is less than the first two-byte field.
    for (uint64_t room_left : {full.size() + 1, full.size(), full.size() - 1, uint64_t{40}, uint64_t{1}}) {
        wire_buf w;
        wire_writer_init(w);
        // Filler takes up all but room_left bytes of the largest message, so the ceiling falls at
        // a chosen place in the room's encoding.
        wire_put_bytes(w, filler.data(), WIRE_MAX_MESSAGE - room_left);
        wire_put_room(w, *room);
        // Counts the room's bytes alone, without the filler in front of them.
        uint64_t written = w.len - (WIRE_MAX_MESSAGE - room_left);
        if (room_left >= full.size()) {
            EXPECT_EQ(w.err, 0u) << room_left;
            EXPECT_EQ(written, full.size());
        } else {
            EXPECT_EQ(w.err, 1u) << room_left;
            EXPECT_LE(written, room_left);
        }
        EXPECT_TRUE(std::equal(full.begin(), full.begin() + static_cast<long>(written),
                               w.data + (WIRE_MAX_MESSAGE - room_left)))
            << room_left;
        wire_free(w);
    }
}

}  // namespace
