// Fuzz target for the request path over live rooms: the input is a script of
// well-formed requests from up to MAX_CLIENTS fake players, whose room and
// member ids come from the replies and events those players have read, so
// updates, member reads, kicks and room data reach rooms that exist. Some
// players read their output late or in part (their queues grow until events
// merge and the queue is compacted), one step fills the server (every slot
// and every room), and searches carry filters built from attributes that
// rooms hold. Everything a player reads must cut into frames that decode
// whole; the core's invariants are checked after every step.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core.h"
#include "fuzz_script.h"

namespace {

// The players a script mostly talks about; the filling step uses all slots.
constexpr int FOCUS = 20;
constexpr int KNOWN_ROOMS = 32;
constexpr int KNOWN_MEMBERS = 64;

using script = fuzz_script;

struct fake {
    int socket = -1;
    bool open = false;
    std::vector<uint8_t> received;  // read but not yet cut into frames
};

struct known_member {
    uint64_t room_id;
    uint16_t member_id;
};

fake fakes[MAX_CLIENTS];
int next_socket = 1000;
uint64_t clock_ms = 1700000000000;
bool filled = false;
uint64_t known_rooms[KNOWN_ROOMS];
known_member known_members[KNOWN_MEMBERS];
unsigned rooms_seen = 0, members_seen = 0;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "check failed: %s\n", what);
    abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

client_slot* slot_of(int i) {
    if (!fakes[i].open) return nullptr;
    for (auto& s : S.clients)
        if (s.in_use && s.socket == fakes[i].socket) return &s;
    return nullptr;
}

void on_close(client_slot& slot) {
    for (auto& f : fakes)
        if (f.open && f.socket == slot.socket) f.open = false;
}

void on_line(const char* text, size_t n) {
    check(n >= 9 && memcmp(text, "Server: ", 8) == 0 && text[n - 1] == '\n', "console line form");
}

uint64_t on_monotonic_ms() {
    return clock_ms;
}

uint64_t on_wall_seconds() {
    return clock_ms / 1000;
}

// ---------------------------------------------------------------- what players learn

void learn_room(uint64_t room_id) {
    known_rooms[rooms_seen++ % KNOWN_ROOMS] = room_id;
}

void learn_member(uint64_t room_id, const member_info& m) {
    known_members[members_seen++ % KNOWN_MEMBERS] = {room_id, m.member_id};
}

void learn_room_record(const room_info& room) {
    learn_room(room.room_id);
    for (uint16_t i = 0; i < room.member_count; ++i)
        learn_member(room.room_id, room.members[i]);
}

uint64_t pick_room(script& in) {
    uint8_t b = in.byte();
    if (b == 0xFF) return in.u32();
    unsigned n = std::min<unsigned>(rooms_seen, KNOWN_ROOMS);
    return n ? known_rooms[b % n] : FIRST_ROOM_ID;
}

known_member pick_member(script& in) {
    uint8_t b = in.byte();
    unsigned n = std::min<unsigned>(members_seen, KNOWN_MEMBERS);
    if (b == 0xFF || n == 0) return {pick_room(in), static_cast<uint16_t>(in.byte() % 20)};
    return known_members[b % n];
}

// Every frame a player reads decodes whole with the layouts a client uses.
void check_frame(const wire_frame& f) {
    static room_info room;
    static member_info member;
    wire_buf r;
    wire_reader_init(r, f.payload, f.payload_len);
    check(f.type >= MSG_MEMBER_JOINED ? f.request_id == 0 : f.type <= MSG_REQUEST_LAST, "frame type");
    switch (f.type) {
        case MSG_ROOM_REPLY:
            wire_get_room(r, room);
            if (!r.err) learn_room_record(room);
            break;
        case MSG_ROOM_LIST: {
            wire_get_u32(r);
            wire_get_u32(r);
            uint32_t count = wire_get_u32(r);
            for (uint32_t i = 0; i < count && !r.err; ++i) {
                wire_get_room(r, room);
                if (!r.err) learn_room_record(room);
            }
            break;
        }
        case MSG_MEMBER_REPLY:
            wire_get_member(r, member);
            break;
        case MSG_MEMBER_JOINED:
        case MSG_MEMBER_LEFT: {
            uint64_t room_id = wire_get_u64(r);
            wire_get_member(r, member);
            wire_get_u8(r);
            check(wire_get_u32(r) == 0, "member event blob");
            if (!r.err && f.type == MSG_MEMBER_JOINED) learn_member(room_id, member);
            break;
        }
        case MSG_ROOM_UPDATED:
            wire_get_u64(r);
            wire_get_u32(r);
            wire_get_room(r, room);
            break;
        case MSG_MEMBER_UPDATED:
            wire_get_u64(r);
            wire_get_member(r, member);
            break;
        case MSG_ERROR: {
            wire_get_u32(r);
            char text[64];
            wire_get_string(r, text, sizeof text);
            break;
        }
        default:
            r.pos = r.len;  // the other layouts are fixed and checked by the core tests
            break;
    }
    check(r.err == 0 && r.pos == r.len, "a frame the server sent does not decode whole");
}

void resume_waiting();

// The player reads n of its queued bytes (all of them when n is larger).
void read_output(int i, size_t n) {
    client_slot* s = slot_of(i);
    if (!s) return;
    n = std::min(n, s->tx_len - s->tx_head);
    fake& f = fakes[i];
    f.received.insert(f.received.end(), s->tx_data + s->tx_head, s->tx_data + s->tx_head + n);
    mark_output_written(*s, n);
    size_t at = 0;
    wire_frame frame;
    int cut;
    while ((cut = wire_cut_frame(f.received.data() + at, f.received.size() - at, frame)) == 1) {
        check_frame(frame);
        at += frame.size;
    }
    check(cut == 0, "the server sent an oversized frame");
    f.received.erase(f.received.begin(), f.received.begin() + static_cast<long>(at));
    resume_waiting();
}

// ---------------------------------------------------------------- requests

template <class Msg, class Record>
void send(client_slot& s, const Record& record, uint32_t request_id = 7) {
    wire_buf w;
    wire_writer_init(w);
    wire_put_frame<Msg>(w, Msg::TYPE, request_id, record);
    check(w.err == 0, "request encodes");
    receive_bytes(s, w.data, w.len);
    wire_free(w);
}

// A few entries with small keys (so updates replace as often as they add),
// of lengths that range from empty to the largest value.
void fill_list(bin_list& list, script& in) {
    std::memset(&list, 0, sizeof list);
    uint8_t shape = in.byte();
    int entries = shape % (LIST_MAX_ENTRIES + 1);
    static constexpr uint32_t LENGTHS[] = {0, 1, 3, 16, 200, ATTR_VALUE_MAX};
    for (int e = 0; e < entries; ++e) {
        uint8_t b = in.byte();
        uint32_t len = LENGTHS[(b >> 4) % 6];
        uint8_t fill = in.byte();
        std::vector<uint8_t> value(len, fill);
        wire_bin_set(list, b % 6, value.data(), len);
    }
}

void fill_ints(int_list& list, script& in) {
    std::memset(&list, 0, sizeof list);
    int entries = in.byte() % (LIST_MAX_ENTRIES + 1);
    for (int e = 0; e < entries; ++e) {
        uint8_t key = in.byte() % 6;
        wire_int_set(list, key, in.byte() % 4 ? in.byte() : in.u32());
    }
}

int first_closed_fake() {
    for (int j = 0; j < MAX_CLIENTS; ++j)
        if (!fakes[j].open) return j;
    return -1;
}

// A new connection for player i, or for the first free place when i is
// connected (a stranger, mostly silent, that the script reaches rarely).
void op_connect(int i, script& in) {
    // Players behind a few addresses, so the cap per address is met too.
    uint32_t ip = 0x0000000a | static_cast<uint32_t>(in.byte() % 24) << 24;
    int sock = next_socket++;
    if (!accept_client(sock, ip, clock_ms)) return;
    int j = fakes[i].open ? first_closed_fake() : i;
    check(j >= 0, "a slot was given while every connection holds one");
    fakes[j] = fake{sock, true, {}};
}

void send_hello(client_slot& s, int i, uint64_t key, uint32_t kind, uint16_t wish) {
    char name[8];
    snprintf(name, sizeof name, "p%d", i);
    struct {
        uint32_t protocol_version;
        uint64_t player_key;
        const char* name;
        uint32_t player_kind;
        uint16_t requested_address;
        uint16_t game_port;
    } hello{1, key, name, kind, wish, static_cast<uint16_t>(5000 + i)};
    send<wire_msg::hello>(s, hello);
}

// Mostly the player's own key; sometimes another focus player's, which
// replaces that player's connection or is refused as a name in use.
void say_hello(client_slot& s, int i, script& in) {
    uint8_t b = in.byte();
    uint64_t key = b % 8 ? static_cast<uint64_t>(i) + 1 : in.byte() % FOCUS + 1;
    uint32_t kind = in.byte();
    uint8_t w = in.byte();
    send_hello(s, i, key, kind, static_cast<uint16_t>(w % 4 ? 0 : in.u16()));
}

void op_create(client_slot& s, script& in) {
    static create_room_params p;
    p = create_room_params{};
    uint8_t b = in.byte();
    p.world = b % 4;
    p.slots = in.byte() % 18;
    p.flags = (b & 0x10 ? ROOM_FLAG_HANDOVER : 0) | (b & 0x20 ? ROOM_FLAG_CLOSED : 0) | (b & 0x40 ? 3u : 0u);
    p.has_password = b >> 7;
    p.password = 1234;
    p.room_value = in.byte();
    fill_list(p.room_attrs, in);
    fill_list(p.extra_attrs, in);
    fill_list(p.search_attrs, in);
    fill_ints(p.search_ints, in);
    fill_list(p.member_attrs, in);
    send<wire_msg::create_room>(s, p);
}

void op_join(client_slot& s, script& in) {
    static server_msg::join_room j;
    uint8_t b = in.byte();
    j.room_id = pick_room(in);
    j.password_given = b & 1;
    j.password = b & 2 ? 1234 : 99;
    fill_list(j.member_attrs, in);
    send<wire_msg::join_room>(s, j);
}

// Mostly the room the player is in, so the sender's-room checks pass.
uint64_t own_or_known_room(client_slot& s, script& in) {
    return s.room_id && in.byte() % 4 ? s.room_id : pick_room(in);
}

void op_update_room(client_slot& s, script& in) {
    static server_msg::update_room u;
    u.room_id = own_or_known_room(s, in);
    uint8_t b = in.byte();
    u.flag_mask = b & 1 ? ROOM_FLAG_CLOSED : (b & 2 ? ~0u : 0x3);
    u.flag_values = b & 4 ? ~0u : 0;
    fill_list(u.room_attrs, in);
    u.value_present = b & 8;
    u.room_value = in.byte();
    send<wire_msg::update_room>(s, u);
}

void op_update_room_search(client_slot& s, script& in) {
    static server_msg::update_room_search u;
    u.room_id = own_or_known_room(s, in);
    fill_ints(u.search_ints, in);
    fill_list(u.search_attrs, in);
    fill_list(u.extra_attrs, in);
    send<wire_msg::update_room_search>(s, u);
}

void op_update_member(client_slot& s, script& in) {
    static server_msg::update_member u;
    known_member m = pick_member(in);
    bool self = in.byte() % 2 && s.room_id;
    u.room_id = self ? s.room_id : m.room_id;
    u.member_id = self ? s.member_id : m.member_id;
    u.team = in.byte();
    fill_list(u.member_attrs, in);
    send<wire_msg::update_member>(s, u);
}

void op_set_room_params(client_slot& s, script& in) {
    server_msg::set_room_params p{own_or_known_room(s, in), in.byte(), in.byte(), in.u16()};
    send<wire_msg::set_room_params>(s, p);
}

void op_member_request(client_slot& s, script& in, bool kick) {
    known_member m = pick_member(in);
    server_msg::member_request r{m.room_id, m.member_id};
    if (kick) return send<wire_msg::kick_member>(s, r);
    send<wire_msg::get_member>(s, r);
}

void op_room_reads(client_slot& s, script& in) {
    if (in.byte() % 2) return send<wire_msg::get_room>(s, server_msg::get_room{pick_room(in)});
    static server_msg::get_rooms g;
    g.room_ids.count = in.byte() % 20;
    for (uint16_t k = 0; k < g.room_ids.count && k < wire_msg::GET_ROOMS_MAX_IDS; ++k)
        g.room_ids.items[k] = pick_room(in);
    g.room_ids.count = std::min<uint16_t>(g.room_ids.count, wire_msg::GET_ROOMS_MAX_IDS);
    send<wire_msg::get_rooms>(s, g);
}

// Filters on the keys and values that fill_list and fill_ints make, so they
// hold for some rooms and not for others.
void op_search(client_slot& s, script& in) {
    static server_msg::search_rooms q;
    std::memset(&q, 0, sizeof q);
    uint8_t b = in.byte();
    q.query.world = b % 5;
    q.query.start = in.byte() % 4 ? 0 : in.byte();
    q.query.max_results = in.byte() % 40;
    q.query.flags_mask = b & 0x10 ? ROOM_FLAG_CLOSED | ROOM_FLAG_FULL : 0;
    q.query.flags_value = b & 0x20 ? ROOM_FLAG_CLOSED : 0;
    q.query.int_filter_count = in.byte() % 4;
    for (auto& f : std::span(q.query.int_filters).first(q.query.int_filter_count))
        f = {static_cast<uint8_t>(in.byte() % 8), static_cast<uint16_t>(in.byte() % 6), in.byte()};
    q.query.bin_filter_count = in.byte() % 3;
    for (auto& f : std::span(q.query.bin_filters).first(q.query.bin_filter_count)) {
        f.op = in.byte() % 3;
        f.key = in.byte() % 6;
        f.len = std::array<uint32_t, 4>{0, 1, 3, 16}[in.byte() % 4];
        f.value.fill(in.byte());
    }
    send<wire_msg::search_rooms>(s, q);
}

void op_room_data(client_slot& s, script& in) {
    static server_msg::send_room_data d;
    d.room_id = own_or_known_room(s, in);
    d.mode = in.byte() % 6;
    d.tag = in.byte();
    d.targets.count = in.byte() % 4;
    for (uint16_t k = 0; k < d.targets.count; ++k)
        d.targets.items[k] = pick_member(in).member_id;
    d.data.len = std::array<uint32_t, 4>{0, 10, 1000, wire_msg::ROOM_DATA_MAX}[in.byte() % 4];
    send<wire_msg::send_room_data>(s, d);
}

void op_player_requests(client_slot& s, script& in) {
    switch (in.byte() % 5) {
        case 0:
            return send<wire_msg::world_summary_request>(s, wire_msg::world_summary_request{});
        case 1:
            return send<wire_msg::latency_update>(s, server_msg::latency_update{in.u16()});
        case 2:
            return send<wire_msg::set_game_port>(s, server_msg::set_game_port{in.u16()});
        case 3: {
            static server_msg::set_player_attributes a;
            fill_list(a.player_attrs, in);
            return send<wire_msg::set_player_attributes>(s, a);
        }
        default:
            return send<wire_msg::leave_room>(s, server_msg::leave_room{own_or_known_room(s, in)});
    }
}

// A room of a few slots in one of four worlds, taking nothing of the script.
void create_plain_room(client_slot& s, int i) {
    static create_room_params p;
    p = create_room_params{};
    p.world = static_cast<uint32_t>(i % 4);
    p.flags = i % 3 ? ROOM_FLAG_HANDOVER : 0;
    send<wire_msg::create_room>(s, p);
}

// Every slot taken, every room in use: accepts that must give way or be
// refused, and creates answered "no room left".
void op_fill_server() {
    if (filled) return;
    filled = true;
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        if (!fakes[i].open) {
            int sock = next_socket++;
            uint32_t ip = 0x0000000a | static_cast<uint32_t>(i % 200 + 30) << 16;
            if (!accept_client(sock, ip, clock_ms)) continue;
            fakes[i] = fake{sock, true, {}};
        }
        client_slot* s = slot_of(i);
        if (!s) continue;
        // A focus player the script has not greeted stays silent.
        if (!s->said_hello && i >= FOCUS) send_hello(*s, i, static_cast<uint64_t>(i) + 1, 0, 0);
        if ((s = slot_of(i)) && s->said_hello && !s->room_id) create_plain_room(*s, i);
        if (i >= FOCUS) read_output(i, SIZE_MAX);
    }
}

void resume_waiting() {
    for (auto& c : S.clients)
        if (c.in_use && is_paused(c) && !must_wait_for_output(c)) resume_frames(c);
}

// Time passes as between the loop's turns: timed work, and each connection
// whose output waits is judged as the loop judges it after a write, so a
// reader that stays behind comes to lag (its state events then merge) or is
// dropped.
void op_time_passes(script& in) {
    clock_ms += static_cast<uint64_t>(in.byte()) * 100;
    close_silent_connections(clock_ms);
    core_tick(clock_ms);
    for (auto& c : S.clients) {
        if (c.in_use && c.tx_head != c.tx_len) core_after_write(c, NET_WOULD_BLOCK, clock_ms, nullptr);
    }
    drop_overflowed_clients();
    resume_waiting();
}

// Filling the server costs some hundred runs' time, so it takes two exact
// bytes instead of one of 18 values.
constexpr uint8_t OP_FILL = 2;
constexpr uint8_t FILL_CONFIRM = 0xF1;

void run_op(script& in) {
    uint8_t op = in.byte();
    uint8_t who = in.byte();
    int i = who % FOCUS;
    switch (op % 18) {
        case 0:
            return op_connect(i, in);
        case 1:
            return op_time_passes(in);
        case 2:
            if (op == OP_FILL && who == FILL_CONFIRM) op_fill_server();
            return;
        case 3:
            // Most reads take everything; a lagging reader takes a little.
            return read_output(i, in.byte() % 3 ? SIZE_MAX : in.u16());
        default:
            break;
    }
    client_slot* s = slot_of(i);
    if (!s) return;
    if (!s->said_hello) return say_hello(*s, i, in);
    switch (op % 18) {
        case 4:
            return drop_client(*s, LEAVE_CONNECTION_LOST);
        case 5:
            return say_hello(*s, i, in);
        case 6:
            return op_create(*s, in);
        case 7:
            return op_join(*s, in);
        case 8:
            return op_update_room(*s, in);
        case 9:
            return op_update_room_search(*s, in);
        case 10:
            return op_update_member(*s, in);
        case 11:
            return op_set_room_params(*s, in);
        case 12:
            return op_member_request(*s, in, false);
        case 13:
            return op_member_request(*s, in, true);
        case 14:
            return op_room_reads(*s, in);
        case 15:
            return op_search(*s, in);
        case 16:
            return op_room_data(*s, in);
        default:
            return op_player_requests(*s, in);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    core_reset(
        server_io{on_close, nullptr, on_line, on_wall_seconds, nullptr, on_monotonic_ms, fuzz_fixed_random});
    for (auto& f : fakes)
        f = fake{};
    clock_ms = 1700000000000;
    filled = false;
    rooms_seen = members_seen = 0;
    script in{data, size};
    while (!in.empty()) {
        run_op(in);
        drop_overflowed_clients();
        const char* fault = core_check();
        check(fault == nullptr, fault ? fault : "");
    }
    core_reset(S.io);
    return 0;
}
