// Fuzzes the room decoder and the room encoders: a decoded room survives
// encode and decode unchanged, re-encodes to its input unless a name was
// shortened, and its sent-copy form and size agree with wire_put_room.
#include "fuzz_support.h"

namespace {

room_info room, again, copy;

void check_sent_copy(const std::vector<uint8_t>& encoded) {
    FUZZ_CHECK(wire_room_size(room) == encoded.size());
    uint16_t self_id = static_cast<uint16_t>(room.room_id);
    copy = room;
    copy.self_id = self_id;
    copy.password = 0;
    auto expected = fuzz_encode([&](wire_buf& w) { wire_put_room(w, copy); });
    auto got = fuzz_encode([&](wire_buf& w) { wire_put_room_copy(w, room, self_id); });
    FUZZ_CHECK(got == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    wire_buf r;
    wire_reader_init(r, data, size);
    wire_get_room(r, room);
    if (r.err) {
        FUZZ_CHECK(room.member_count == 0 && room.room_attrs.count == 0 && room.extra_attrs.count == 0 &&
                   room.search_attrs.count == 0 && room.search_ints.count == 0);
        return 0;
    }
    FUZZ_CHECK(room.member_count <= ROOM_MAX_MEMBERS);
    auto out = fuzz_encode([&](wire_buf& w) { wire_put_room(w, room); });
    fuzz_check_reencoding(out, data, r.pos);
    check_sent_copy(out);

    wire_buf back;
    wire_reader_init(back, out.data(), out.size());
    wire_get_room(back, again);
    FUZZ_CHECK(back.err == 0 && back.pos == out.size());
    FUZZ_CHECK(same_room(room, again));
    return 0;
}
