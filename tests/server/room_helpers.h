// Helpers for the room tests: request payloads written with the messages'
// layouts, decoders of room replies and events, and a fixture that makes
// rooms. The decoders read the server's bytes field by field on purpose: they
// check the layouts the server and the client share, instead of sharing them.
#pragma once

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "room_cache.h"

// A create_room request to build up in a test: lists are shared and empty
// unless filled; put_create_request writes it as a create_room_params.
struct create_request {
    uint32_t world = 1;
    // Tests that pass no request of their own lean on these defaults: four slots, so that three
    // members are logged as "3 of 4", no flags and no password.
    uint32_t slots = 4;
    uint32_t flags = 0;
    uint64_t creator_value = 0;
    // A plain byte, so tests can also send values other than 0 and 1; the server takes 9 as a
    // password being set.
    uint8_t has_password = 0;
    uint64_t password = 0;
    uint64_t room_value = 0;
    uint8_t param1 = 0, param2 = 0;
    uint16_t param3 = 0;
    std::shared_ptr<bin_list> room_attrs, extra_attrs, search_attrs, member_attrs;
    std::shared_ptr<int_list> search_ints;
};

// Turns a missing list into a shared empty one. The result is a reference, so a list that is
// present must be kept alive by the caller's shared_ptr while it is used.
inline const bin_list& list_or_empty(const std::shared_ptr<bin_list>& list) {
    static const bin_list empty{};
    return list ? *list : empty;
}

inline void put_create_request(wire_buf& w, const create_request& c) {
    // The params hold their lists by value, so they are built on the heap rather than the stack.
    // Designated initialisers must follow the order in which create_room_params declares its
    // fields.
    auto p = std::make_unique<create_room_params>(
        create_room_params{.world = c.world,
                           .slots = c.slots,
                           .flags = c.flags,
                           .creator_value = c.creator_value,
                           .has_password = c.has_password,
                           .password = c.password,
                           .room_value = c.room_value,
                           .param1 = c.param1,
                           .param2 = c.param2,
                           .param3 = c.param3,
                           .room_attrs = list_or_empty(c.room_attrs),
                           .extra_attrs = list_or_empty(c.extra_attrs),
                           .search_attrs = list_or_empty(c.search_attrs),
                           .search_ints = c.search_ints ? *c.search_ints : int_list{},
                           .member_attrs = list_or_empty(c.member_attrs)});
    wire_put_payload<wire_msg::create_room>(w, *p);
}

// A bin_list of `n` entries with keys 1..n, each value `len` bytes of one letter.
inline std::shared_ptr<bin_list> make_bin_list(int n, uint32_t len, uint8_t fill = 'a') {
    auto list = std::make_shared<bin_list>();
    std::memset(list.get(), 0, sizeof *list);
    // With len 0 the vector is empty and data() may be null; the entries then count although they
    // carry no bytes. make_bin_list(3, 0) gives keys 1, 2 and 3 with empty values.
    std::vector<uint8_t> value(len, fill);
    for (int i = 0; i < n; ++i)
        wire_bin_set(*list, static_cast<uint16_t>(i + 1), value.data(), len);
    return list;
}

inline std::unique_ptr<room_info> decode_room(wire_buf& r) {
    auto room = std::make_unique<room_info>();
    wire_get_room(r, *room);
    return room;
}

// Demands that the record fill the payload exactly: r.err catches one that is too short, pos
// against len one with bytes left over. The checks are EXPECTs since gtest's fatal assertions
// cannot be used in a function that returns a value.
inline std::unique_ptr<room_info> decode_room_reply(const frame& f) {
    EXPECT_EQ(f.type, MSG_ROOM_REPLY);
    wire_buf r = f.reader();
    auto room = decode_room(r);
    EXPECT_EQ(r.err, 0u);
    EXPECT_EQ(r.pos, r.len) << "room reply has trailing bytes";
    return room;
}

struct room_list_reply {
    uint32_t start = 0, total = 0, count = 0;
    std::vector<uint64_t> ids;
    std::vector<uint16_t> self_ids;
    std::vector<uint64_t> passwords;
};

inline room_list_reply decode_room_list(const frame& f) {
    EXPECT_EQ(f.type, MSG_ROOM_LIST);
    room_list_reply out;
    wire_buf r = f.reader();
    out.start = wire_get_u32(r);
    out.total = wire_get_u32(r);
    out.count = wire_get_u32(r);
    auto room = std::make_unique<room_info>();
    // Stopping at the first error keeps a wrong count from looping on through a reader that has
    // run dry. One room_info is reused for each record, so the values wanted are copied out before
    // the next is read.
    for (uint32_t i = 0; i < out.count && !r.err; ++i) {
        wire_get_room(r, *room);
        out.ids.push_back(room->room_id);
        out.self_ids.push_back(room->self_id);
        out.passwords.push_back(room->password);
    }
    EXPECT_EQ(r.err, 0u);
    EXPECT_EQ(r.pos, r.len) << "room list has trailing bytes";
    return out;
}

// Events 256 and 257: room id, member record, u8 value, empty blob.
struct member_event {
    uint64_t room_id = 0;
    std::unique_ptr<member_info> member = std::make_unique<member_info>();
    uint8_t value = 0;
};

// Both event types share this layout, so the caller names the one it expects. Request id 0 marks
// an event, which answers no request.
inline member_event decode_member_event(const frame& f, uint16_t type) {
    EXPECT_EQ(f.type, type);
    EXPECT_EQ(f.request_id, 0u);
    member_event e;
    wire_buf r = f.reader();
    e.room_id = wire_get_u64(r);
    wire_get_member(r, *e.member);
    e.value = wire_get_u8(r);
    EXPECT_EQ(wire_get_u32(r), 0u) << "blob not empty";
    EXPECT_EQ(r.err, 0u);
    EXPECT_EQ(r.pos, r.len);
    return e;
}

struct signaling_event {
    uint64_t room_id = 0;
    uint16_t member_id = 0;
    uint8_t constant = 0;
    uint16_t virtual_address = 0;
    uint16_t game_port = 0;
    uint32_t combined_latency = 0;
};

inline signaling_event decode_signaling(const frame& f) {
    EXPECT_EQ(f.type, MSG_SIGNALING);
    EXPECT_EQ(f.request_id, 0u);
    // The layout has no variable part: 8 + 2 + 1 + 2 + 2 + 4 = 19 bytes.
    EXPECT_EQ(f.payload.size(), 19u);
    wire_buf r = f.reader();
    signaling_event s;
    s.room_id = wire_get_u64(r);
    s.member_id = wire_get_u16(r);
    s.constant = wire_get_u8(r);
    s.virtual_address = wire_get_u16(r);
    s.game_port = wire_get_u16(r);
    s.combined_latency = wire_get_u32(r);
    EXPECT_EQ(r.err, 0u);
    return s;
}

// Console lines as the core writes them.
inline std::vector<std::string> server_lines(std::initializer_list<std::string> texts) {
    std::vector<std::string> lines;
    for (const auto& t : texts)
        lines.push_back("Server: " + t);
    return lines;
}

inline std::vector<uint16_t> frame_types(const std::vector<frame>& frames) {
    std::vector<uint16_t> types;
    for (const auto& f : frames)
        types.push_back(f.type);
    return types;
}

// Fixture for tests that drive rooms through requests. The send_ methods leave the answers unread
// for the test to check, while create and join consume theirs. Each kind has its own request id by
// default, 70, 80, 90 and 91, so a reply can be matched to what was asked.
class RoomTest : public CoreTest {
  protected:
    // Creates a room from `conn` and returns its id; the reply and log line are consumed.
    uint64_t create(int conn, const create_request& c = {}) {
        send_request(conn, MSG_CREATE_ROOM, 70, [&](wire_buf& w) { put_create_request(w, c); });
        auto room = decode_room_reply(take_one(conn));
        take_log();
        return room->room_id;
    }

    void send_join(int conn, uint64_t room_id, uint8_t password_given = 0, uint64_t password = 0,
                   const std::shared_ptr<bin_list>& attrs = {}) {
        send_request(conn, MSG_JOIN_ROOM, 80, [&](wire_buf& w) {
            struct {
                uint64_t room_id;
                uint8_t password_given;
                uint64_t password;
                const bin_list& member_attrs;
            } fields{room_id, password_given, password, list_or_empty(attrs)};
            wire_put_payload<wire_msg::join_room>(w, fields);
        });
    }

    // Joins and drops everything that the join sent to anybody.
    void join(int conn, uint64_t room_id, uint8_t password_given = 0, uint64_t password = 0) {
        send_join(conn, room_id, password_given, password);
        auto reply = take_frames(conn);
        // A fatal assertion leaves join but not the test that called it; it is here to keep
        // reply[0] from reading an empty vector.
        ASSERT_FALSE(reply.empty());
        ASSERT_EQ(reply[0].type, MSG_ROOM_REPLY);
        drain_all();
    }

    // Drops what every fake connection has received so far, and the log.
    void drain_all() {
        for (auto& s : S.clients)
            if (s.in_use) take_frames(s.socket);
        take_log();
    }

    void send_leave(int conn, uint64_t room_id, uint32_t request_id = 90) {
        send_request(conn, MSG_LEAVE_ROOM, request_id, [&](wire_buf& w) {
            wire_put_payload<wire_msg::leave_room>(w, server_msg::leave_room{room_id});
        });
    }

    void send_kick(int conn, uint64_t room_id, uint16_t member_id, uint32_t request_id = 91) {
        send_request(conn, MSG_KICK_MEMBER, request_id, [&](wire_buf& w) {
            wire_put_payload<wire_msg::kick_member>(w, server_msg::kick_member{room_id, member_id});
        });
    }

    room_info& stored(uint64_t room_id) {
        room_slot* room = find_room(room_id);
        EXPECT_NE(room, nullptr) << "room " << room_id << " is not live";
        // Hands back a zeroed room so that the test can report its failure and go on instead of
        // dereferencing null. It is static, as the reference must outlive the call, and cleared
        // each time because an earlier caller may have written to it.
        if (!room) {
            static room_info none;
            std::memset(static_cast<void*>(&none), 0, sizeof none);
            return none;
        }
        // change_room runs before the caller's write, and even for a test that merely reads. A
        // test that must see whether the server itself called it has to use find_room instead.
        return change_room(*room);  // tests may write through it
    }

    // Gives the ids in the order the room stores its members, which need not be sorted: after a
    // wrap it can be 1, 2, 65535, 3.
    std::vector<uint16_t> member_ids(uint64_t room_id) {
        std::vector<uint16_t> ids;
        const room_info& room = stored(room_id);
        for (int i = 0; i < room.member_count; ++i)
            ids.push_back(room.members[i].member_id);
        return ids;
    }
};
