// Measures the wire codec on the server's hot paths: encoding and decoding
// the largest room (16 members, every list full of 1024-byte values), sending
// a stored room in its copy form, and matching a query against 256 rooms.
//   codec_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "wire/wire.h"

namespace {

// Gives the list keys 0 to LIST_MAX_ENTRIES - 1, each with a value of the full ATTR_VALUE_MAX
// bytes. A value is one repeated byte, the low byte of seed + k, so seed 1 gives runs of 1, 2, 3
// and so on, and neighbouring entries differ.
void fill_list(bin_list& list, uint8_t seed) {
    uint8_t value[ATTR_VALUE_MAX];
    for (uint16_t k = 0; k < LIST_MAX_ENTRIES; ++k) {
        std::memset(value, seed + k, sizeof value);
        wire_bin_set(list, k, value, sizeof value);
    }
}

std::unique_ptr<room_info> make_full_room() {
    auto room = std::make_unique<room_info>();
    // Zeroes the whole record first, so the fields not set below have a known value in each run.
    std::memset(room.get(), 0, sizeof(room_info));
    room->room_marker = 1;
    room->owner_id = 1;
    room->world = 3;
    room->slots = ROOM_MAX_MEMBERS;
    room->room_id = 1000;
    room->password = 0x1234;
    room->has_password = 1;
    fill_list(room->room_attrs, 1);
    fill_list(room->extra_attrs, 2);
    fill_list(room->search_attrs, 3);
    for (uint16_t k = 0; k < LIST_MAX_ENTRIES; ++k)
        wire_int_set(room->search_ints, k, k * 10u);
    room->member_count = ROOM_MAX_MEMBERS;
    for (uint16_t i = 0; i < ROOM_MAX_MEMBERS; ++i) {
        member_info& m = room->members[i];
        m.member_id = static_cast<uint16_t>(i + 1);
        m.member_marker = 2;
        std::memcpy(m.name, "player-name-0000", 16);
        fill_list(m.member_attrs, static_cast<uint8_t>(i));
    }
    // Sixteen set bits, one for each of the 16 members filled in above; the mask has to change
    // together with member_count.
    room->member_mask = 0xFFFF;
    return room;
}

// Builds the room on the first call and keeps it for the life of the process. The benchmarks call
// this ahead of their timed loops, so the building is not measured, and they share the record as
// const.
const room_info& full_room() {
    static std::unique_ptr<room_info> room = make_full_room();
    return *room;
}

void BM_EncodeFullRoom(benchmark::State& state) {
    const room_info& room = full_room();
    for (auto _ : state) {
        // The writer is set up and freed inside the loop, so the cost of its buffer is part of the
        // measured time.
        wire_buf w;
        wire_writer_init(w);
        wire_begin(w, MSG_ROOM_REPLY, 1);
        wire_put_room(w, room);
        wire_finish(w);
        benchmark::DoNotOptimize(w.data);
        // SkipWithError() ends the loop only when the next iteration would start, so wire_free()
        // below still runs for this buffer.
        if (w.err) state.SkipWithError("encode failed");
        wire_free(w);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire_room_size(room)));
}

void BM_PutRoomCopy(benchmark::State& state) {
    const room_info& room = full_room();
    for (auto _ : state) {
        wire_buf w;
        wire_writer_init(w);
        wire_begin(w, MSG_ROOM_REPLY, 1);
        // The 5 matches the self_id that BM_CopyThenPutRoom writes into its copy, which keeps the
        // two benchmarks comparable.
        wire_put_room_copy(w, room, 5);
        wire_finish(w);
        benchmark::DoNotOptimize(w.data);
        if (w.err) state.SkipWithError("encode failed");
        wire_free(w);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire_room_size(room)));
}

// What the copy form saves: copying the record, then encoding the copy.
void BM_CopyThenPutRoom(benchmark::State& state) {
    const room_info& room = full_room();
    // Static storage keeps this large record off the stack; the assignment inside the loop is the
    // copy being measured.
    static room_info copy;
    for (auto _ : state) {
        copy = room;
        copy.self_id = 5;
        copy.password = 0;
        wire_buf w;
        wire_writer_init(w);
        wire_begin(w, MSG_ROOM_REPLY, 1);
        wire_put_room(w, copy);
        wire_finish(w);
        benchmark::DoNotOptimize(w.data);
        wire_free(w);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire_room_size(room)));
}

void BM_DecodeFullRoom(benchmark::State& state) {
    // Encodes the room once, without wire_begin() or wire_finish(), because wire_get_room() below
    // reads from the first byte of the room itself. The bytes move to a vector so that the writer
    // can be freed before timing starts.
    wire_buf w;
    wire_writer_init(w);
    wire_put_room(w, full_room());
    std::vector<uint8_t> encoded(w.data, w.data + w.len);
    wire_free(w);
    static room_info room;
    for (auto _ : state) {
        wire_buf r;
        // A new reader for each iteration starts again at the first byte; the decoded record is
        // reused and overwritten.
        wire_reader_init(r, encoded.data(), encoded.size());
        wire_get_room(r, room);
        benchmark::DoNotOptimize(room.member_count);
        if (r.err) state.SkipWithError("decode failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}

constexpr int BENCH_ROOM_COUNT = 256;

// Rooms that differ in world, flags and attributes, so each condition of the
// query rejects some of them.
std::vector<room_info>& room_table() {
    static std::vector<room_info> rooms = [] {
        std::vector<room_info> table(BENCH_ROOM_COUNT);
        for (int i = 0; i < BENCH_ROOM_COUNT; ++i) {
            room_info& room = table[i];
            std::memset(&room, 0, sizeof room);
            // Worlds run from 1 to 4, with 64 rooms in each.
            room.world = 1 + i % 4;
            room.flags = (i % 5 == 0) ? ROOM_FLAG_CLOSED : 0;
            for (uint16_t k = 0; k < LIST_MAX_ENTRIES; ++k)
                wire_int_set(room.search_ints, k, (i * 7 + k) % 13);
            const char* mode = (i % 3 == 0) ? "deathmatch" : "capture-flag";
            for (uint16_t k = 0; k < LIST_MAX_ENTRIES; ++k)
                wire_bin_set(room.search_attrs, k, mode, 12);
            wire_bin_set(room.search_attrs, 2, mode, static_cast<uint32_t>(std::strlen(mode)));
        }
        return table;
    }();
    return rooms;
}

// Asks for world 2, the closed bit clear and "capture-flag" under key 2, besides two integer
// conditions. Room 0 fails on its world (1), room 5 is in world 2 but closed, and room 9 is in
// world 2 and open but holds "deathmatch".
room_search make_query() {
    room_search q;
    std::memset(&q, 0, sizeof q);
    q.world = 2;
    q.flags_mask = ROOM_FLAG_CLOSED;
    q.flags_value = 0;
    q.int_filter_count = 2;
    q.int_filters[0] = int_filter{SEARCH_OP_GE, 3, 2};
    q.int_filters[1] = int_filter{SEARCH_OP_LT, 6, 12};
    q.bin_filter_count = 1;
    q.bin_filters[0].op = SEARCH_OP_EQ;
    q.bin_filters[0].key = 2;
    q.bin_filters[0].len = 12;
    std::memcpy(q.bin_filters[0].value.data(), "capture-flag", 12);
    return q;
}

void BM_MatchRoomTable(benchmark::State& state) {
    const std::vector<room_info>& rooms = room_table();
    const room_search query = make_query();
    int matched = 0;
    for (auto _ : state) {
        // Starts again from zero in each iteration, so the counter reported after the loop is the
        // matches of one pass over the table, not a sum over all passes.
        matched = 0;
        for (const room_info& room : rooms)
            matched += wire_room_matches(room, query);
        benchmark::DoNotOptimize(matched);
    }
    state.counters["matched"] = matched;
    // An item is one room tested, whether or not it matched.
    state.SetItemsProcessed(state.iterations() * BENCH_ROOM_COUNT);
}

}  // namespace

BENCHMARK(BM_EncodeFullRoom);
BENCHMARK(BM_PutRoomCopy);
BENCHMARK(BM_CopyThenPutRoom);
BENCHMARK(BM_DecodeFullRoom);
BENCHMARK(BM_MatchRoomTable);
BENCHMARK_MAIN();
