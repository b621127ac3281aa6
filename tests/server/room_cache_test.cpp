// The kept room records: every change reaches the next reply byte for byte,
// the largest room the encoder can write is kept whole, and the invariant
// check catches a change that bypassed change_room.
#include <algorithm>
#include <functional>

#include "relay_helpers.h"
#include "room_cache.h"
#include "room_helpers.h"

namespace {

// Encodes the room from scratch into a new buffer, so the result owes nothing to a kept record and
// can be the yardstick for replies. self_id is the reader's member id, or 0 for a reader outside
// the room.
std::vector<uint8_t> fresh_copy(const room_info& room, uint16_t self_id) {
    wire_buf w;
    wire_writer_init(w);
    wire_put_room_copy(w, room, self_id);
    std::vector<uint8_t> bytes(w.data, w.data + w.len);
    wire_free(w);
    return bytes;
}

std::vector<uint8_t> fresh_member(const member_info& m) {
    wire_buf w;
    wire_writer_init(w);
    wire_put_member(w, m);
    std::vector<uint8_t> bytes(w.data, w.data + w.len);
    wire_free(w);
    return bytes;
}

// A search with every field zero filters nothing out in these tests: it brings back the one room
// of the cache fixture and all eight of the burst test.
void put_search_all(wire_buf& w) {
    room_search q;
    std::memset(&q, 0, sizeof q);
    wire_put_search(w, q);
}

constexpr size_t ROOM_LIST_HEAD = 12;  // start, total, count

// Fixture with one room of six slots: conns[0] owns it, conns[1] and conns[2] are in it, conns[3]
// is connected but left out so that a test can join it later, and outsider stays outside to ask as
// a stranger.
class RoomCacheTest : public RoomTest {
  protected:
    void SetUp() override {
        RoomTest::SetUp();
        for (int i = 0; i < 4; ++i)
            conns[i] = player(("m" + std::to_string(i + 1)).c_str(), i + 1);
        outsider = player("outsider", 99);
        create_request req;
        req.slots = 6;
        // Needed because one of the changes lets the owner leave: with hand-over the room lives
        // on, and find_room(id) can still be dereferenced afterwards.
        req.flags = ROOM_FLAG_HANDOVER;
        id = create(conns[0], req);
        for (int i = 1; i < 3; ++i)
            join(conns[i], id);
    }

    // What get_room, a search and get_member answer now must be what a fresh
    // encoding of the stored room gives.
    void expect_replies_fresh(const char* after) {
        SCOPED_TRACE(after);
        // find_room is used here and not stored(), since stored() calls change_room. That would
        // bring the room's kept state up to date and hide a change that had failed to do so.
        const room_info& room = find_room(id)->info;
        send_request(outsider, MSG_GET_ROOM, 14, [&](wire_buf& w) { wire_put_u64(w, id); });
        EXPECT_EQ(take_one(outsider).payload, fresh_copy(room, 0));
        // A member asking for its own room finds its member id in self_id, where the outsider
        // finds 0, so one kept record has to serve readers whose bytes differ.
        send_request(conns[1], MSG_GET_ROOM, 14, [&](wire_buf& w) { wire_put_u64(w, id); });
        EXPECT_EQ(take_one(conns[1]).payload, fresh_copy(room, slot(conns[1]).member_id));

        send_request(outsider, MSG_SEARCH_ROOMS, 11, put_search_all);
        frame list = take_one(outsider);
        // Fatal because on a shorter payload the begin() + 12 below would point past its end. The
        // fixture makes a single room, so all that follows the head must be that one record.
        ASSERT_GE(list.payload.size(), ROOM_LIST_HEAD);
        EXPECT_EQ(std::vector<uint8_t>(list.payload.begin() + ROOM_LIST_HEAD, list.payload.end()),
                  fresh_copy(room, 0));

        for (uint16_t i = 0; i < room.member_count; ++i) {
            send_request(outsider, MSG_GET_MEMBER, 15, [&](wire_buf& w) {
                wire_put_u64(w, id);
                wire_put_u16(w, room.members[i].member_id);
            });
            EXPECT_EQ(take_one(outsider).payload, fresh_member(room.members[i])) << "member " << i;
        }
        take_log();
    }

    int conns[4] = {};
    int outsider = 0;
    uint64_t id = 0;
};

TEST_F(RoomCacheTest, EveryChangeReachesTheNextRepliesByteForByte) {
    struct change {
        const char* what;
        std::function<void()> make;
    };
    // The entries run in order on one room and build on each other: conns[3] must have joined
    // before it can be kicked. The lambdas look up slots and member ids when they run, not when
    // the table is built, so the kick finds the id that the join gave.
    const change changes[] = {
        {"update_room",
         [&] {
             send_request(conns[1], MSG_UPDATE_ROOM, 17, [&](wire_buf& w) {
                 wire_put_u64(w, id);
                 wire_put_u32(w, 0x0000000F);
                 wire_put_u32(w, 0x00000005);
                 wire_put_bin_list(w, *make_bin_list(2, 5, 'u'));
                 wire_put_u8(w, 1);
                 wire_put_u64(w, 77);
             });
         }},
        {"update_room_search",
         [&] {
             send_request(conns[2], MSG_UPDATE_ROOM_SEARCH, 18, [&](wire_buf& w) {
                 int_list ints{};
                 wire_int_set(ints, 7, 3);
                 wire_put_u64(w, id);
                 wire_put_int_list(w, ints);
                 wire_put_bin_list(w, *make_bin_list(1, 3, 's'));
                 wire_put_bin_list(w, *make_bin_list(3, 9, 'x'));
             });
         }},
        {"update_member",
         [&] {
             send_request(conns[2], MSG_UPDATE_MEMBER, 19, [&](wire_buf& w) {
                 wire_put_u64(w, id);
                 wire_put_u16(w, slot(conns[2]).member_id);
                 wire_put_u8(w, 4);
                 wire_put_bin_list(w, *make_bin_list(2, 11, 't'));
             });
         }},
        {"set_room_params",
         [&] {
             send_request(conns[1], MSG_SET_ROOM_PARAMS, 20, [&](wire_buf& w) {
                 wire_put_u64(w, id);
                 wire_put_u8(w, 9);
                 wire_put_u8(w, 8);
                 wire_put_u16(w, 0x1234);
             });
         }},
        {"a join", [&] { send_join(conns[3], id); }},
        {"a kick", [&] { send_kick(conns[0], id, slot(conns[3]).member_id); }},
        {"the owner leaving: hand-over", [&] { send_leave(conns[0], id); }},
        {"a new game port",
         [&] {
             const client_slot& c = slot(conns[1]);
             datagram(udp_from(50000), registration(c.virtual_address, c.relay_token, 6001));
             take_datagrams();
         }},
    };
    expect_replies_fresh("the start");
    for (const auto& c : changes) {
        // Kept to prove that the change shows in the encoding. Without it, a request that was
        // refused would leave the room as it was and the reply checks would pass for nothing.
        std::vector<uint8_t> before = fresh_copy(find_room(id)->info, 0);
        c.make();
        // The change sends replies and events to members; they are dropped so that take_one finds
        // just the reply to its own request.
        drain_all();
        EXPECT_NE(fresh_copy(find_room(id)->info, 0), before) << c.what << " changed nothing to show";
        expect_replies_fresh(c.what);
    }
}

TEST_F(RoomCacheTest, TheCheckCatchesAChangeThatBypassedChangeRoom) {
    expect_replies_fresh("the start");  // the record is kept
    room_slot& room = *find_room(id);
    room.info.param1 ^= 1;
    EXPECT_STREQ(core_check(), "a room's kept record differs from its encoding");
    change_room(room);
    EXPECT_EQ(core_check(), nullptr);

    // Unlike the write to param1, this one is reported through the search key, so flags take part
    // in that key. XOR makes the value differ whatever it was before.
    room.info.flags ^= 0x10;
    EXPECT_STREQ(core_check(), "a room's search key is stale");
    change_room(room);
    EXPECT_EQ(core_check(), nullptr);
}

// Every list full, 16 members with full lists and 16-byte names: the
// largest record there is, and the one that proves its room's size.
TEST_F(RoomTest, TheLargestRoomIsKeptWhole) {
    create_request big;
    big.slots = 16;
    big.room_attrs = make_bin_list(8, ATTR_VALUE_MAX, 'r');
    big.extra_attrs = make_bin_list(8, ATTR_VALUE_MAX, 'x');
    big.search_attrs = make_bin_list(8, ATTR_VALUE_MAX, 's');
    big.member_attrs = make_bin_list(8, ATTR_VALUE_MAX, 'm');
    int owner = player("sixteen-bytes-00", 1);
    uint64_t id = create(owner, big);
    for (int i = 1; i < 16; ++i) {
        char name[17];
        std::snprintf(name, sizeof name, "sixteen-bytes-%02d", i);
        send_join(player(name, 1 + static_cast<uint64_t>(i)), id, 0, 0,
                  make_bin_list(8, ATTR_VALUE_MAX, 'j'));
    }
    drain_all();
    // stored() calls change_room before the search integers are written directly below. No request
    // comes in between, so the get_room that follows has to encode the room with them.
    room_info& room = stored(id);
    ASSERT_EQ(room.member_count, 16);
    for (int k = 0; k < 8; ++k)
        wire_int_set(room.search_ints, static_cast<uint16_t>(k + 1), 0xFFFFFFFF);

    int asker = player("asker", 99);
    send_request(asker, MSG_GET_ROOM, 14, [&](wire_buf& w) { wire_put_u64(w, id); });
    std::vector<uint8_t> sent = take_one(asker).payload;
    // The size is exact, so the test also fails if a list is left short or the record layout
    // changes; the equality below would hold for a smaller room too.
    EXPECT_EQ(sent.size(), 157577u) << "not the largest room";
    EXPECT_EQ(sent, fresh_copy(room, 0));
}

}  // namespace

namespace {

// What a socket that takes everything at once has received, and the
// largest queue capacity it saw.
std::vector<uint8_t> written;
size_t largest_capacity = 0;
// Plays the socket: takes the unsent bytes, from tx_head up to tx_len, and reports them all as
// written. The capacity is noted first, while the bytes are still queued.
void write_everything(client_slot& slot) {
    largest_capacity = std::max(largest_capacity, slot.tx_cap);
    written.insert(written.end(), slot.tx_data + slot.tx_head, slot.tx_data + slot.tx_len);
    mark_output_written(slot, slot.tx_len - slot.tx_head);
}

// Sixteen searches in one read, each answered with a page of about 16 KB: a
// socket that takes them gets them all while the queue stays within the
// capacity a queue keeps (64 KB), so the burst neither grows it nor has it
// freed and grown again for the next burst.
TEST_F(RoomTest, ABurstOfLargePagesGoesOutAsItIsMade) {
    create_request big;
    big.room_attrs = make_bin_list(2, ATTR_VALUE_MAX, 'r');
    for (int i = 0; i < 8; ++i)
        create(player(("p" + std::to_string(i)).c_str(), 10 + static_cast<uint64_t>(i)), big);
    int reader = player("reader", 1);

    std::vector<uint8_t> burst;
    for (uint32_t id = 1; id <= 16; ++id) {
        wire_buf w;
        wire_writer_init(w);
        wire_begin(w, MSG_SEARCH_ROOMS, id);
        put_search_all(w);
        wire_finish(w);
        burst.insert(burst.end(), w.data, w.data + w.len);
        wire_free(w);
    }
    written.clear();
    largest_capacity = 0;
    S.io.write_output = write_everything;
    receive_bytes(slot(reader), burst.data(), burst.size());
    write_everything(slot(reader));
    // Sixteen pages of over 16000 bytes make more than 256000 bytes, about four times the 65536
    // allowed here, so the bound can hold only if pages leave the queue while the burst is being
    // served.
    EXPECT_LE(largest_capacity, 64u * 1024) << "the queue grew for the burst";
    S.io.write_output = nullptr;

    std::vector<frame> frames;
    wire_frame f;
    for (size_t at = 0; wire_cut_frame(written.data() + at, written.size() - at, f) > 0; at += f.size)
        frames.push_back({f.type, f.request_id, std::vector<uint8_t>(f.payload, f.payload + f.payload_len)});
    ASSERT_EQ(frames.size(), 16u);
    EXPECT_GT(frames[0].payload.size(), 16000u) << "pages too small to show the burst";
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(frames[i].request_id, i + 1);
        EXPECT_EQ(decode_room_list(frames[i]).count, 8u);
    }
}

}  // namespace
