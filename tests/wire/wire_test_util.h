// Helpers shared by the wire tests: encoding into a byte vector, reading a
// byte vector back, seeded random records for the round-trip tests, record
// equality (same_records.h), and search queries.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "same_records.h"
#include "wire/wire.h"

using bytes = std::vector<uint8_t>;

// Runs `put` on a fresh writer and returns what it wrote; `err` says whether it failed.
template <class Put>
bytes encode_with(Put put, uint32_t* err = nullptr) {
    wire_buf w;
    wire_writer_init(w);
    put(w);
    // The bytes are copied out before wire_free, and the error flag is read before it too, so
    // nothing here depends on the writer once it is released. The copy is made even when the
    // writer failed.
    bytes out(w.data, w.data + w.len);
    if (err) *err = w.err;
    wire_free(w);
    return out;
}

// The reader gets a pointer into the vector, so keep the vector alive and unchanged for as long as
// the reader is used.
inline wire_buf reader_over(const bytes& b) {
    wire_buf r;
    wire_reader_init(r, b.data(), b.size());
    return r;
}

// room_info is ~158 KB: tests keep them on the heap.
inline std::unique_ptr<room_info> new_room() {
    auto room = std::make_unique<room_info>();
    // Clears the padding as well as the fields, so the whole record starts as zero bytes.
    std::memset(room.get(), 0, sizeof(room_info));
    return room;
}

// Draws all values from one seeded generator. Every call advances it, so adding or reordering a
// draw changes the records that later calls produce.
class record_maker {
  public:
    explicit record_maker(uint64_t seed) : rng_(seed) {}

    // Gives 0 to below - 1, so next(9) yields 0 to 8. The argument must be at least 1, since 0 - 1
    // wraps to the largest 64-bit value.
    uint64_t next(uint64_t below) { return std::uniform_int_distribution<uint64_t>(0, below - 1)(rng_); }
    uint64_t any64() { return rng_(); }

    void fill_bin_list(bin_list& list) {
        // same_list compares entries past the count and value bytes past the length too, so
        // whatever is not filled below has to be zero.
        std::memset(&list, 0, sizeof list);
        // The + 1 lets a completely full list occur; without it the last slot would never be
        // tested.
        uint16_t n = static_cast<uint16_t>(next(LIST_MAX_ENTRIES + 1));
        for (uint16_t i = 0; i < n; ++i) {
            bin_entry& e = list.entries[i];
            e.key = static_cast<uint16_t>(next(12));  // small keys so duplicates happen
            // About one value in four has the maximum length, and the rest have 0 to 39 bytes, so
            // the limit is exercised without making every list huge.
            e.len = static_cast<uint32_t>(next(4) == 0 ? ATTR_VALUE_MAX : next(40));
            for (uint32_t j = 0; j < e.len; ++j)
                e.value[j] = static_cast<uint8_t>(any64());
        }
        list.count = n;
    }

    void fill_int_list(int_list& list) {
        std::memset(&list, 0, sizeof list);
        uint16_t n = static_cast<uint16_t>(next(LIST_MAX_ENTRIES + 1));
        for (uint16_t i = 0; i < n; ++i) {
            list.entries[i].key = static_cast<uint16_t>(next(12));
            list.entries[i].value = static_cast<uint32_t>(any64());
        }
        list.count = n;
    }

    void fill_member(member_info& m) {
        std::memset(&m, 0, sizeof m);
        m.member_id = static_cast<uint16_t>(any64());
        m.virtual_address = static_cast<uint16_t>(any64());
        m.game_port = static_cast<uint16_t>(any64());
        m.team = static_cast<uint8_t>(any64());
        m.member_marker = static_cast<uint8_t>(any64());
        m.member_flags = static_cast<uint32_t>(any64());
        m.player_kind = static_cast<uint32_t>(any64());
        m.latency = static_cast<uint32_t>(any64());
        m.player_key = any64();
        m.join_time = any64();
        // At most NAME_FIELD_SIZE - 1 letters, so the zeroed last byte always remains as the
        // terminator.
        uint64_t name_len = next(NAME_FIELD_SIZE);
        for (uint64_t i = 0; i < name_len; ++i)
            m.name[i] = static_cast<char>('a' + next(26));
        fill_bin_list(m.member_attrs);
    }

    // Lists are kept small enough that a full room still fits one message.
    void fill_room(room_info& room) {
        // Member slots past member_count stay zero, which same_room relies on because it compares
        // the whole array.
        std::memset(&room, 0, sizeof room);
        room.room_marker = static_cast<uint16_t>(any64());
        room.owner_id = static_cast<uint16_t>(any64());
        room.self_id = static_cast<uint16_t>(any64());
        room.world = static_cast<uint32_t>(any64());
        room.slots = static_cast<uint32_t>(any64());
        room.flags = static_cast<uint32_t>(any64());
        room.creator_value = any64();
        room.room_id = any64();
        room.room_value = any64();
        room.member_mask = any64();
        room.password = any64();
        room.has_password = static_cast<uint8_t>(any64());
        room.param1 = static_cast<uint8_t>(any64());
        room.param2 = static_cast<uint8_t>(any64());
        room.param3 = static_cast<uint16_t>(any64());
        fill_bin_list(room.room_attrs);
        fill_bin_list(room.extra_attrs);
        fill_bin_list(room.search_attrs);
        fill_int_list(room.search_ints);
        room.member_count = static_cast<uint16_t>(next(ROOM_MAX_MEMBERS + 1));
        for (uint16_t i = 0; i < room.member_count; ++i)
            fill_member(room.members[i]);
    }

  private:
    std::mt19937_64 rng_;
};

// Room search queries built up filter by filter.
inline room_search empty_query() {
    room_search q;
    // Zero counts make the query empty, and the add functions below start appending at slot 0.
    std::memset(&q, 0, sizeof q);
    return q;
}

// Appends at the current count without a bounds check: the caller must keep the count below the
// size of the array.
inline void add_int_filter(room_search& q, uint8_t op, uint16_t key, uint32_t value) {
    q.int_filters[q.int_filter_count++] = int_filter{op, key, value};
}

inline void add_bin_filter(room_search& q, uint8_t op, uint16_t key, const std::string& value) {
    bin_filter& f = q.bin_filters[q.bin_filter_count++];
    f.op = op;
    f.key = key;
    f.len = static_cast<uint32_t>(value.size());
    // The length is not checked here, so the value must be no longer than ATTR_VALUE_MAX.
    std::memcpy(f.value.data(), value.data(), value.size());
}
