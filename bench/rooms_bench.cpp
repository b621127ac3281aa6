// Measures the room handlers in-process through the core, with no-op io hooks:
// a join into a room of 15 members whose attribute lists are all full (the
// room reply, the 15 member events and the 30 introductions encoded and
// queued), and a filtered search over 256 live rooms. Output queues are
// drained between iterations, outside the timing.
//   rooms_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "core.h"

namespace {

// Encodes requests with the wire writer, hands them straight to the core's receive path and times
// the handling, with no socket involved. Each put function writes one request body, make_frame
// wraps it into a frame, deliver feeds it to a client slot, and drain empties what the core queued
// in reply. The core's state is global, so both benchmarks start with reset_core, then connect
// players, create rooms and drain the set-up output before the timed loop.
constexpr uint32_t BENCH_PEER = 0x0100007f;  // 127.0.0.1 in network byte order
constexpr uint16_t BENCH_SEARCH_KEY = 3;

void no_close(client_slot&) {}
void no_datagram(const ipv4_endpoint&, const uint8_t*, size_t) {}
void no_line(const char*, size_t) {}
// Time stands still for the core, so nothing measured against this clock can come due during a
// run.
uint64_t fixed_clock() {
    return 1700000000;
}

// Reports success with the same bytes on every call, which keeps runs repeatable; two draws of
// equal length are identical.
bool any_random(void* dst, size_t n) {
    memset(dst, 0x5a, n);
    return true;
}

using payload_fn = void (*)(wire_buf&, const void*);

// Returns a frame that owns its bytes, so one frame can be delivered many times. The copy has to
// come before wire_free, and a writer error gives an empty vector. A null put leaves the body
// empty.
std::vector<uint8_t> make_frame(uint16_t type, const payload_fn put, const void* arg) {
    wire_buf w;
    wire_writer_init(w);
    wire_begin(w, type, 1);
    if (put) put(w, arg);
    wire_finish(w);
    std::vector<uint8_t> bytes;
    if (!w.err) bytes.assign(w.data, w.data + w.len);
    wire_free(w);
    return bytes;
}

// Reports everything pending as sent: with tx_head 100 and tx_len 700, 600 bytes are marked
// written.
void drain(client_slot& slot) {
    mark_output_written(slot, slot.tx_len - slot.tx_head);
}

void drain_all() {
    for (auto& slot : S.clients)
        if (slot.in_use) drain(slot);
}

// Clients that overflowed are dropped after every frame, so that pass is part of the time
// measured.
void deliver(client_slot& slot, const std::vector<uint8_t>& frame) {
    receive_bytes(slot, frame.data(), frame.size());
    drop_overflowed_clients();
}

// The name is borrowed and must outlive the make_frame call that reads it.
struct hello_args {
    uint64_t key;
    const char* name;
};

void put_hello(wire_buf& w, const void* arg) {
    const auto* h = static_cast<const hello_args*>(arg);
    wire_put_u32(w, 1);
    wire_put_u64(w, h->key);
    wire_put_string(w, h->name);
    wire_put_u32(w, 0);
    wire_put_u16(w, 0);
    wire_put_u16(w, 0);
}

// Null means that no slot was given or that the hello was not accepted. The close hook does
// nothing, so the socket number need not be an open descriptor. The reply is drained here to keep
// it out of later byte counts.
client_slot* connect_player(int socket, uint64_t key) {
    client_slot* slot = accept_client(socket, BENCH_PEER);
    if (!slot) return nullptr;
    std::string name = "player" + std::to_string(key);
    hello_args h{key, name.c_str()};
    deliver(*slot, make_frame(MSG_HELLO, put_hello, &h));
    drain(*slot);
    return slot->said_hello ? slot : nullptr;
}

// Key k is filled with the byte seed + k, so seed 'a' gives key 0 all 'a' and key 1 all 'b'.
void fill_list(bin_list& list, uint8_t seed) {
    std::memset(&list, 0, sizeof list);
    uint8_t value[ATTR_VALUE_MAX];
    for (uint16_t k = 0; k < LIST_MAX_ENTRIES; ++k) {
        std::memset(value, seed + k, sizeof value);
        wire_bin_set(list, k, value, sizeof value);
    }
}

bin_list full_list;  // 8 KB: kept off the stack
bin_list empty_list;

// The pointers are borrowed and read only while the frame is encoded, so callers may point at
// locals.
struct create_args {
    uint32_t world;
    uint32_t flags;
    const bin_list* lists;  // room, extra and member attributes
    const bin_list* search_attrs;
    const int_list* search_ints;
};

// Fields are positional, so their order and widths matter. The one list in c->lists is written
// three times, twice before the search lists and once after them.
void put_create(wire_buf& w, const void* arg) {
    const auto* c = static_cast<const create_args*>(arg);
    wire_put_u32(w, c->world);
    wire_put_u32(w, ROOM_MAX_MEMBERS);
    wire_put_u32(w, c->flags);
    wire_put_u64(w, 0);
    wire_put_u8(w, 0);
    wire_put_u64(w, 0);
    wire_put_u64(w, 0);
    wire_put_u8(w, 0);
    wire_put_u8(w, 0);
    wire_put_u16(w, 0);
    wire_put_bin_list(w, *c->lists);
    wire_put_bin_list(w, *c->lists);
    wire_put_bin_list(w, *c->search_attrs);
    wire_put_int_list(w, *c->search_ints);
    wire_put_bin_list(w, *c->lists);
}

struct join_args {
    uint64_t room_id;
};

// Takes the attributes from the global full_list, so reset_core must have run before the frame is
// built.
void put_join(wire_buf& w, const void* arg) {
    wire_put_u64(w, static_cast<const join_args*>(arg)->room_id);
    wire_put_u8(w, 0);
    wire_put_u64(w, 0);
    wire_put_bin_list(w, full_list);
}

void put_leave(wire_buf& w, const void* arg) {
    wire_put_u64(w, static_cast<const join_args*>(arg)->room_id);
}

void reset_core() {
    core_reset(server_io{no_close, no_datagram, no_line, fixed_clock, nullptr, nullptr, any_random});
    fill_list(full_list, 'a');
    std::memset(&empty_list, 0, sizeof empty_list);
}

// A room of 15 members, every list full; the 16th player joins and, outside
// the timing, leaves again.
void BM_JoinRoomOf15(benchmark::State& state) {
    // The library may call this function several times with different iteration counts, so each
    // call rebuilds the room from an empty core.
    reset_core();
    int_list ints;
    std::memset(&ints, 0, sizeof ints);
    for (uint16_t k = 0; k < LIST_MAX_ENTRIES; ++k)
        wire_int_set(ints, k, k);
    client_slot* owner = connect_player(100, 1);
    if (!owner) return state.SkipWithError("hello failed");
    create_args c{1, 0, &full_list, &full_list, &ints};
    deliver(*owner, make_frame(MSG_CREATE_ROOM, put_create, &c));
    join_args room{owner->room_id};
    // A room id of 0 means the owner is in no room, so the create did not succeed.
    if (room.room_id == 0) return state.SkipWithError("create failed");
    std::vector<uint8_t> join = make_frame(MSG_JOIN_ROOM, put_join, &room);
    // Starts at 1 because the owner is already inside: 1 + 14 makes 15. Keys run from 2 to 15,
    // clear of the owner's 1 and the joiner's 99.
    for (int i = 1; i < 15; ++i) {
        client_slot* member = connect_player(100 + i, 1 + i);
        if (!member) return state.SkipWithError("hello failed");
        deliver(*member, join);
    }
    client_slot* joiner = connect_player(200, 99);
    if (!joiner) return state.SkipWithError("hello failed");
    // Set-up events still queued would otherwise be counted as output of the first join.
    drain_all();
    std::vector<uint8_t> leave = make_frame(MSG_LEAVE_ROOM, put_leave, &room);

    size_t queued = 0;
    for (auto _ : state) {
        deliver(*joiner, join);
        state.PauseTiming();
        // Stops at a refused join, since the loop would otherwise time the refusal path.
        if (joiner->room_id != room.room_id) {
            state.SkipWithError("join refused");
            break;
        }
        // All queues were empty before the join, so this sum over every client is exactly what
        // that join produced.
        for (const auto& s : S.clients)
            if (s.in_use) queued += s.tx_len - s.tx_head;
        drain_all();
        // The joiner must be out again before the next join, and the events of its leaving are
        // drained so the next count starts from zero.
        deliver(*joiner, leave);
        drain_all();
        state.ResumeTiming();
    }
    state.counters["bytes_queued_per_join"] =
        benchmark::Counter(static_cast<double>(queued), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_JoinRoomOf15)->Unit(benchmark::kMicrosecond);

struct search_args {
    uint32_t start;
};

// World 1, the closed bit clear, search key 3 below 40 and search attribute
// key 0 equal to "blue": 28 of the 256 rooms, within one page of 32.
void put_search(wire_buf& w, const void* arg) {
    // Static storage keeps its contents between calls, hence the clearing on each one.
    static room_search q;
    std::memset(&q, 0, sizeof q);
    q.world = 1;
    q.start = static_cast<const search_args*>(arg)->start;
    q.max_results = 32;
    q.flags_mask = ROOM_FLAG_CLOSED;
    q.flags_value = 0;
    q.int_filter_count = 1;
    q.int_filters[0] = {SEARCH_OP_LT, BENCH_SEARCH_KEY, 40};
    q.bin_filter_count = 1;
    q.bin_filters[0].op = SEARCH_OP_EQ;
    q.bin_filters[0].key = 0;
    // Four bytes, without the terminator, to match how the colours are stored.
    q.bin_filters[0].len = 4;
    std::memcpy(q.bin_filters[0].value.data(), "blue", 4);
    wire_put_search(w, q);
}

void BM_SearchOver256Rooms(benchmark::State& state) {
    reset_core();
    static bin_list colours[2];
    std::memset(colours, 0, sizeof colours);
    wire_bin_set(colours[0], 0, "blue", 4);
    wire_bin_set(colours[1], 0, "gold", 4);
    client_slot* searcher = nullptr;
    // Each room gets its own creator. Room 4 matches the search: world 1, open, value 4, blue.
    // Room 28 is closed as a multiple of 7, room 44 has value 44, room 2 is gold, and odd rooms
    // are in world 2.
    for (int i = 0; i < MAX_ROOMS; ++i) {
        client_slot* creator = connect_player(100 + i, 1 + i);
        if (!creator) return state.SkipWithError("hello failed");
        int_list ints;
        std::memset(&ints, 0, sizeof ints);
        wire_int_set(ints, BENCH_SEARCH_KEY, static_cast<uint32_t>(i % 80));
        create_args c{static_cast<uint32_t>(1 + i % 2), i % 7 == 0 ? ROOM_FLAG_CLOSED : 0u, &empty_list,
                      &colours[(i / 2) % 2], &ints};
        deliver(*creator, make_frame(MSG_CREATE_ROOM, put_create, &c));
        if (!creator->room_id) return state.SkipWithError("create failed");
        // Ends up as the creator of the last room, who then sends all the searches.
        searcher = creator;
    }
    drain_all();
    search_args page{static_cast<uint32_t>(state.range(0))};
    std::vector<uint8_t> search = make_frame(MSG_SEARCH_ROOMS, put_search, &page);

    size_t queued = 0;
    for (auto _ : state) {
        deliver(*searcher, search);
        // The queue is emptied after each search, so the difference is the size of this one reply.
        queued += searcher->tx_len - searcher->tx_head;
        drain(*searcher);
    }
    state.counters["reply_bytes"] =
        benchmark::Counter(static_cast<double>(queued), benchmark::Counter::kAvgIterations);
}
// Start 0 returns a full page; start 1000 only matches and counts.
BENCHMARK(BM_SearchOver256Rooms)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
