// The message layouts over their three streams: what the size stream counts
// is what the writer writes and what the reader takes back, for every
// message; byte fixtures for the fields that are not plain numbers (kept
// sequences, fixed values, trailing and optional fields, strings); and the
// frame cutter.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "client/wire_fields.h"
#include "server/core/wire_records.h"
#include "wire_test_util.h"

namespace {

// Writes `record` as Msg, checks that the size stream agrees, reads the bytes
// back into `back` and checks that the reader took all of them without error.
template <class Msg, class Record, class Back>
bytes write_and_read(const Record& record, Back& back) {
    // Record and Back may be different types as long as both have the fields the layout of Msg
    // uses. That lets a test write from a record of pointers and views and read into one that owns
    // its rooms and strings.
    bytes out = encode_with([&](wire_buf& w) { wire_put_payload<Msg>(w, record); });
    // The size is measured without the buffer, so a field counted with the wrong width in one
    // stream shows here even when the round trip succeeds.
    EXPECT_EQ(wire_payload_size<Msg>(record), out.size());
    wire_buf r = reader_over(out);
    wire_get_payload<Msg>(r, back);
    EXPECT_EQ(r.err, 0u);
    // err tells only of a refused or overlong read. A layout that stopped too early would leave
    // err at 0 and be caught by the position alone.
    EXPECT_EQ(r.pos, r.len) << "the reader left bytes";
    return out;
}

// Round trip through the layout: the record read back writes the same bytes.
template <class Msg, class Record>
void expect_round_trip(const Record& record) {
    auto back = std::make_unique<Record>();
    bytes first = write_and_read<Msg>(record, *back);
    // Comparing two encodings needs no operator== on the records and is not disturbed by padding.
    // Only what travels is compared, so a field that the layout does not carry plays no part in
    // the result.
    bytes second = encode_with([&](wire_buf& w) { wire_put_payload<Msg>(w, *back); });
    EXPECT_EQ(first, second);
}

// A hello as a client writes it, the name as long as it likes.
struct hello_fields {
    // A pointer instead of a fixed array, so that a name longer than the sixteen characters the
    // server keeps can be put on the wire.
    const char* name;
    uint32_t protocol_version = 1;
    uint64_t player_key = 0;
    uint32_t player_kind = 0;
    uint16_t requested_address = 0;
    uint16_t game_port = 0;
};

class WireMessages : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so each test starts with a maker built from
    // the same number and does not depend on which tests ran before it.
    record_maker make{20240601};
};

TEST_F(WireMessages, RequestsRoundTripAndMeasureExactly) {
    for (int round = 0; round < 20; ++round) {
        auto create = std::make_unique<create_room_params>();
        create->slots = 0;
        create->world = static_cast<uint32_t>(make.any64());
        create->creator_value = make.any64();
        create->has_password = 1;
        create->password = make.any64();
        create->param3 = 0xBEEF;
        make.fill_bin_list(create->room_attrs);
        make.fill_bin_list(create->extra_attrs);
        make.fill_bin_list(create->search_attrs);
        make.fill_int_list(create->search_ints);
        make.fill_bin_list(create->member_attrs);
        expect_round_trip<wire_msg::create_room>(*create);

        auto join = std::make_unique<server_msg::join_room>();
        // Fields that are not set below go in as zero, so the message depends only on what this
        // round draws.
        std::memset(join.get(), 0, sizeof *join);
        join->room_id = make.any64();
        join->password_given = 1;
        make.fill_bin_list(join->member_attrs);
        expect_round_trip<wire_msg::join_room>(*join);

        auto update = std::make_unique<server_msg::update_room_search>();
        std::memset(update.get(), 0, sizeof *update);
        make.fill_int_list(update->search_ints);
        make.fill_bin_list(update->search_attrs);
        make.fill_bin_list(update->extra_attrs);
        expect_round_trip<wire_msg::update_room_search>(*update);

        auto data = std::make_unique<server_msg::send_room_data>();
        std::memset(data.get(), 0, sizeof *data);
        data->targets.count = static_cast<uint16_t>(make.next(wire_msg::ROOM_DATA_MAX_TARGETS + 1));
        for (uint16_t i = 0; i < data->targets.count; ++i)
            data->targets.items[i] = static_cast<uint16_t>(make.any64());
        // Only the length varies here. The bytes it covers are left as the memset made them, since
        // the round trip is about the count in front of them.
        data->data.len = static_cast<uint32_t>(make.next(wire_msg::ROOM_DATA_MAX + 1));
        expect_round_trip<wire_msg::send_room_data>(*data);
    }
    server_msg::hello hello{1, 0x1122334455667788, "alice", 3, 0x0102, 5000};
    expect_round_trip<wire_msg::hello>(hello);
    expect_round_trip<wire_msg::set_room_params>(server_msg::set_room_params{77, 1, 2, 3});
    expect_round_trip<wire_msg::latency_update>(server_msg::latency_update{40});
    server_msg::get_rooms ids{};
    ids.room_ids.count = 3;
    ids.room_ids.items = {1000, 1001, 1002};
    expect_round_trip<wire_msg::get_rooms>(ids);
}

TEST_F(WireMessages, RoomsAndMembersInRepliesAndEventsMeasureExactly) {
    auto room = new_room();
    make.fill_room(*room);
    // The sending side holds no room of its own: wire_room_copy points at the stored room and adds
    // the self_id to send, here 3. The room must therefore outlive the write.
    struct {
        uint64_t room_id;
        uint32_t previous_flags;
        wire_room_copy room;
    } updated{room->room_id, 7, {room.get(), 3}};
    // The receiving side owns its room. The pointer starts out empty and the reader creates the
    // room behind it, which is why this type cannot be the one that is written.
    struct {
        uint64_t room_id;
        uint32_t previous_flags;
        std::unique_ptr<room_info> room;
    } updated_back;
    write_and_read<wire_msg::room_updated>(updated, updated_back);
    EXPECT_EQ(updated_back.room->self_id, 3);
    EXPECT_EQ(updated_back.room->password, 0u) << "the sent-copy form carries no password";
    EXPECT_EQ(updated_back.room->member_count, room->member_count);

    const room_info* rooms[] = {room.get(), room.get()};
    // The sequence writer needs no container, only size() and operator[]. The index operator
    // builds each wire_room_copy when it is asked for, so no array of copies exists.
    struct copies {
        const room_info* const* rooms;
        size_t size() const { return 2; }
        wire_room_copy operator[](size_t i) const { return {rooms[i], 0}; }
    };
    struct {
        // total is a plain number of the message and is not tied to the rooms that follow: here it
        // says 9 while two rooms are sent.
        uint32_t start, total;
        copies rooms;
    } list{1, 9, {rooms}};
    struct {
        uint32_t start, total;
        std::vector<std::unique_ptr<room_info>> rooms;
    } list_back;
    write_and_read<wire_msg::room_list>(list, list_back);
    // ASSERT, not EXPECT, because the next line indexes the second room and must not run on a
    // shorter list.
    ASSERT_EQ(list_back.rooms.size(), 2u);
    EXPECT_EQ(list_back.rooms[1]->room_id, room->room_id);

    // The message ends in a blob for which this record has no field. The layout writes it as a
    // bare length of zero and the reader has to step over it, or write_and_read would report bytes
    // left.
    struct member_event {
        uint64_t room_id;
        std::unique_ptr<member_info> member;
        uint8_t value;
    };
    member_event event{5, std::make_unique<member_info>(room->members[0]), 4};
    member_event event_back;
    bytes out = write_and_read<wire_msg::member_event>(event, event_back);
    EXPECT_EQ(event_back.member->member_id, room->members[0].member_id);
    EXPECT_EQ(event_back.value, 4);
    // Five bytes from the end: one for the value 4 and four for the blob's length of 0.
    EXPECT_EQ(bytes(out.end() - 5, out.end()), (bytes{4, 0, 0, 0, 0})) << "the value, then the empty blob";
}

// Bytes written out by hand, so that they do not come from the encoder under test.
TEST(WireMessageBytes, FixedAndTrailingFields) {
    struct {
        uint64_t room_id;
        uint16_t member_id, virtual_address, game_port;
        uint32_t combined_latency;
    } signaling{0x0102030405060708, 2, 0x0a0b, 5000, 70};
    bytes out = encode_with([&](wire_buf& w) { wire_put_payload<wire_msg::signaling>(w, signaling); });
    // The eight bytes of room_id come lowest byte first, then member_id 2. The single 1 behind it
    // is a fixed value of the layout with no field in the record. 0x88, 0x13 is 0x1388, which is
    // 5000, and the latency of 70 takes four bytes.
    EXPECT_EQ(out, (bytes{8, 7, 6, 5, 4, 3, 2, 1, 2, 0, 1, 0x0b, 0x0a, 0x88, 0x13, 70, 0, 0, 0}));

    relay_header h{RELAY_MAGIC, 0x0105, 0, 0, 0, 0, RELAY_REGISTER, RELAY_VERSION};
    const bytes head{0x56, 0x52, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
    // The eight-byte token, then the port: 0x89, 0x13 is 0x1389, which is 5001.
    const bytes body{8, 7, 6, 5, 4, 3, 2, 1, 0x89, 0x13};
    struct registration_case {
        std::optional<uint32_t> latency;
        bytes tail;
    };
    // An absent latency adds no bytes and no flag, so the reader can tell it only by the payload
    // ending after the port. A latency of 30 adds four bytes.
    const registration_case cases[] = {{std::nullopt, {}}, {30, {30, 0, 0, 0}}};
    for (const auto& c : cases) {
        server_msg::relay_registration reg{h, 0x0102030405060708, 5001, c.latency};
        bytes expected = head;
        expected.insert(expected.end(), body.begin(), body.end());
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        server_msg::relay_registration back{};
        EXPECT_EQ(write_and_read<wire_msg::relay_registration>(reg, back), expected);
        EXPECT_EQ(back.latency, c.latency);
        EXPECT_EQ(back.header.src_address, 0x0105);
    }
    // The minimum is the form without latency: 16 bytes of header and 10 of body, 26 in all. A
    // field added to either one has to move the constant as well.
    EXPECT_EQ(RELAY_REGISTER_MIN_SIZE, head.size() + body.size());
}

TEST(WireMessageBytes, HelloReplyWritesItsFixedValuesAndReadsPastThem) {
    struct hello_reply {
        uint32_t protocol_version;
        uint16_t virtual_address;
        uint64_t relay_token;
        uint16_t server_port;
        std::string server_name;
    };
    hello_reply reply{1, 0x0105, 0x1122334455667788, 7788, "srv"};
    hello_reply back{};
    bytes out = write_and_read<wire_msg::hello_reply>(reply, back);
    // The four numbers take 4 + 2 + 8 + 2 = 16 bytes. The next six, 1, 0, 1, 0, 0, 0, are fixed
    // values that the record does not hold, and the string follows with a two-byte length of 3.
    EXPECT_EQ(bytes(out.begin() + 16, out.end()), (bytes{1, 0, 1, 0, 0, 0, 3, 0, 's', 'r', 'v'}));
    EXPECT_EQ(back.server_name, "srv");
    EXPECT_EQ(back.server_port, 7788);
}

// A longer sequence keeps its first items; the field behind it still decodes.
TEST(WireMessageBytes, KeptSequencesReadEveryItem) {
    bytes in{1, 0, 0, 0, 0, 0, 0, 0, 2, 9, 20, 0};  // room 1, mode 2, tag 9, 20 targets
    for (uint16_t i = 0; i < 20; ++i) {
        in.push_back(static_cast<uint8_t>(i + 1));
        in.push_back(0);
    }
    bytes blob{3, 0, 0, 0, 'a', 'b', 'c'};
    // The data sits right behind the last target. If the reader stopped at the last target it
    // keeps, the next target's bytes would be taken for the data length.
    in.insert(in.end(), blob.begin(), blob.end());
    auto req = std::make_unique<server_msg::send_room_data>();
    wire_buf r = reader_over(in);
    wire_get_payload<wire_msg::send_room_data>(r, *req);
    EXPECT_EQ(r.err, 0u);
    EXPECT_EQ(r.pos, r.len);
    EXPECT_EQ(req->targets.count, wire_msg::ROOM_DATA_MAX_TARGETS);
    // The target pushed for i = 15 has the value 16, so the kept items are the first ones in their
    // order and not the last.
    EXPECT_EQ(req->targets.items[15], 16);
    EXPECT_EQ(std::string(req->data.data(), req->data.data() + req->data.size()), "abc");

    // get_rooms: a payload cut inside its ids leaves the error set and the ids read so far.
    bytes ids{3, 0, 0xE8, 3, 0, 0, 0, 0, 0, 0, 0xE9, 3};
    server_msg::get_rooms got{};
    r = reader_over(ids);
    // The count says 3. The first id is whole, 0x03E8 or 1000, but of the second only two of its
    // eight bytes are there.
    wire_get_payload<wire_msg::get_rooms>(r, got);
    EXPECT_EQ(r.err, 1u);
    EXPECT_EQ(got.room_ids.items[0], 1000u);
}

TEST(WireMessageBytes, CountsBeyondThePayloadOrTheLimitAreRefusedBeforeReading) {
    struct {
        std::vector<std::unique_ptr<room_info>> rooms;
        uint32_t start, total;
    } list;
    struct list_case {
        uint32_t count;
        size_t padding;
    };
    // 257 rooms are more than any server holds; 3 rooms cannot fit in 2 bytes.
    const list_case cases[] = {{ROOM_LIST_MAX_ROOMS + 1, 300000}, {3, 2}};
    for (const auto& c : cases) {
        bytes in(12 + c.padding, 0);
        // The count lies behind start and total, four bytes each. The rest stays zero, and 73 zero
        // bytes read as an empty room, so a reader without the check would go on and fill the
        // list.
        std::memcpy(in.data() + 8, &c.count, 4);  // little-endian machine
        wire_buf r = reader_over(in);
        wire_get_payload<wire_msg::room_list>(r, list);
        EXPECT_EQ(r.err, 1u) << c.count;
        EXPECT_TRUE(list.rooms.empty()) << c.count;
        EXPECT_EQ(r.pos, 12u) << "nothing is read past the count";
    }
}

// The writer refuses what the reader would: a count beyond the layout's
// limit, or beyond what its count field carries.
TEST(WireMessageBytes, CountsBeyondTheLimitOrTheFieldFailTheWrite) {
    auto room = new_room();
    // Claims n rooms while handing out the same one for each index, so the limit can be passed
    // without building 257 rooms.
    struct copies {
        const room_info* room;
        size_t n;
        size_t size() const { return n; }
        wire_room_copy operator[](size_t) const { return {room, 0}; }
    };
    struct count_case {
        size_t count;
        uint32_t err;
    };
    for (const count_case& c : {count_case{ROOM_LIST_MAX_ROOMS, 0}, count_case{ROOM_LIST_MAX_ROOMS + 1, 1}}) {
        struct {
            uint32_t start, total;
            copies rooms;
        } list{0, 0, {room.get(), c.count}};
        uint32_t err = 0;
        encode_with([&](wire_buf& w) { wire_put_payload<wire_msg::room_list>(w, list); }, &err);
        EXPECT_EQ(err, c.err) << c.count << " rooms";
    }
    // 0xFFFF is the largest number the two-byte count can carry; 0x10000 would be written as 0.
    // The first case is far above ROOM_DATA_MAX_TARGETS and still succeeds, because that limit
    // governs what the reader keeps, not what may be sent.
    for (const count_case& c : {count_case{0xFFFF, 0}, count_case{0x10000, 1}}) {
        std::vector<uint16_t> targets(c.count, 2);
        struct {
            uint64_t room_id;
            uint8_t mode, tag;
            std::span<const uint16_t> targets;
            std::span<const uint8_t> data;
        } data{1, ROOM_DATA_TO_LISTED, 0, targets, {}};
        uint32_t err = 0;
        encode_with([&](wire_buf& w) { wire_put_payload<wire_msg::send_room_data>(w, data); }, &err);
        EXPECT_EQ(err, c.err) << c.count << " targets";
    }
}

TEST(WireMessageBytes, StringsIntoFixedFieldsAreCutIntoStringsEndAtNul) {
    bytes long_name = encode_with(
        [](wire_buf& w) { wire_put_payload<wire_msg::hello>(w, hello_fields{"a-name-of-twenty-one"}); });
    server_msg::hello fixed{};
    wire_buf r = reader_over(long_name);
    wire_get_payload<wire_msg::hello>(r, fixed);
    EXPECT_EQ(r.err, 0u);
    // The twenty characters are cut to sixteen and the field still ends in a NUL, which
    // EXPECT_STREQ relies on.
    EXPECT_STREQ(fixed.name, "a-name-of-twenty");

    bytes with_nul{0, 0, 0, 0, 5, 0, 'a', 'b', 0, 'c', 'd'};  // error code 0, text "ab\0cd"
    struct {
        uint32_t code;
        std::string text;
    } error;
    r = reader_over(with_nul);
    wire_get_payload<wire_msg::error>(r, error);
    // All five text bytes are consumed although the string ends at the third. Stopping at the NUL
    // on the wire would leave "cd" to be read as the next field.
    EXPECT_EQ(r.pos, r.len);
    EXPECT_EQ(error.text, "ab");
}

TEST(WireFrameCutter, CutsWholeFramesOnly) {
    // Two frames back to back: a 12-byte header with payload length 1, type 3 and request 7, then
    // the byte 0xAA, 13 bytes in all; and a header alone with length 0, type 4 and request 9, 12
    // bytes more.
    const bytes two{1, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 0xAA, 0, 0, 0, 0, 4, 0, 0, 0, 9, 0, 0, 0};
    struct cut_case {
        size_t n;
        int expected;
        uint64_t size;
    };
    // 11 bytes are one short of a header. 12 give the size but not the payload, so the result is
    // still 0. At 25 the first call must cut just the first frame and leave the second alone.
    const cut_case cases[] = {{0, 0, 0}, {11, 0, 0}, {12, 0, 13}, {13, 1, 13}, {25, 1, 13}};
    for (const auto& c : cases) {
        wire_frame f{};
        EXPECT_EQ(wire_cut_frame(two.data(), c.n, f), c.expected) << c.n;
        if (c.n >= WIRE_HEADER_SIZE) {
            EXPECT_EQ(f.size, c.size) << "a whole header tells the frame's size";
        }
        if (c.expected != 1) continue;
        EXPECT_EQ(f.type, 3);
        EXPECT_EQ(f.request_id, 7u);
        EXPECT_EQ(f.payload_len, 1u);
        EXPECT_EQ(f.payload[0], 0xAA);
        wire_frame next{};
        // With 13 bytes nothing is left and the answer is 0. With 25 the remaining 12 are a header
        // with an empty payload, which is already a whole frame.
        EXPECT_EQ(wire_cut_frame(two.data() + f.size, c.n - f.size, next), c.n == 25 ? 1 : 0);
        if (c.n == 25) {
            EXPECT_EQ(next.type, 4);
        }
    }
    // The limit is judged from the header alone, before the payload is there.
    const bytes over{1, 0, 4, 0, 3, 0, 0, 0, 7, 0, 0, 0};
    // The length is little-endian: 0, 0, 4, 0 is 0x40000, or 262144, and is allowed, so the cutter
    // waits for more with 0. One more, as above, is an error at once.
    const bytes at_limit{0, 0, 4, 0, 3, 0, 0, 0, 7, 0, 0, 0};
    wire_frame f{};
    EXPECT_EQ(wire_cut_frame(over.data(), over.size(), f), -1);
    EXPECT_EQ(wire_cut_frame(at_limit.data(), at_limit.size(), f), 0);
}

}  // namespace
