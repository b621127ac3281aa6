// Fuzzes the reading of the hand-over record. The first byte picks what the
// rest is:
//   0  a whole record (the next byte: how many sockets come with it)
//   1  a body (the next byte: the sockets), behind a header made to fit it,
//      so that the sections themselves are read
//   2  changes (u32 place, u8 xor, five bytes each) to the record of a busy
//      server that the target makes once, resealed: damage deep inside
//      images, lengths and lists that a real record holds
// A refused record must leave the core reset; an accepted one must hold the
// core's invariants, be written again byte for byte after a second reading,
// and carry on: paused frames resumed, the timed work done, every
// connection dropped.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core.h"
#include "fuzz_script.h"
#include "handover.h"
#include "moderation.h"
#include "relay_view.h"

namespace {

constexpr uint64_t NOW_MS = 5'000'000;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "check failed: %s\n", what);
    abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

void on_close(client_slot&) {}
void on_datagram(const ipv4_endpoint&, const uint8_t*, size_t) {}
void on_line(const char*, size_t) {}
uint64_t on_wall_seconds() {
    return 1'700'000'000;
}
uint64_t on_monotonic_ms() {
    return NOW_MS;
}

const server_io IO{on_close, on_datagram,     on_line,          on_wall_seconds,
                   nullptr,  on_monotonic_ms, fuzz_fixed_random};

template <class Put>
std::vector<uint8_t> frame_of(uint16_t type, uint32_t request_id, Put put) {
    wire_buf w;
    wire_writer_init(w);
    wire_begin(w, type, request_id);
    put(w);
    wire_finish(w);
    check(!w.err, "a frame of the busy server does not encode");
    std::vector<uint8_t> out(w.data, w.data + w.len);
    wire_free(w);
    return out;
}

void receive(client_slot& s, const std::vector<uint8_t>& bytes) {
    receive_bytes(s, bytes.data(), bytes.size());
}

void put_bin_list(wire_buf& w, int entries, uint32_t len) {
    wire_put_u16(w, static_cast<uint16_t>(entries));
    for (int i = 0; i < entries; ++i) {
        wire_put_u16(w, static_cast<uint16_t>(i + 1));
        wire_put_u32(w, len);
        for (uint32_t k = 0; k < len; ++k)
            wire_put_u8(w, static_cast<uint8_t>('a' + i));
    }
}

void hello(client_slot& s, uint64_t key, const char* name) {
    receive(s, frame_of(MSG_HELLO, 1, [&](wire_buf& w) {
                wire_put_u32(w, 1);
                wire_put_u64(w, key);
                wire_put_string(w, name);
                wire_put_u32(w, 0);
                wire_put_u16(w, 0);
                wire_put_u16(w, static_cast<uint16_t>(5000 + key));
            }));
}

void register_udp(const client_slot& s, uint16_t port) {
    std::vector<uint8_t> d(30);
    wire_relay_pack(d.data(),
                    relay_header{RELAY_MAGIC, s.virtual_address, 0, 0, 0, 0, RELAY_REGISTER, RELAY_VERSION});
    for (int i = 0; i < 8; ++i)
        d[16 + static_cast<size_t>(i)] = static_cast<uint8_t>(s.relay_token >> (8 * i));
    d[24] = static_cast<uint8_t>(port);
    d[25] = static_cast<uint8_t>(port >> 8);
    d[26] = 40;
    handle_datagram(d.data(), d.size(),
                    ipv4_endpoint{0x0100007f, static_cast<uint16_t>(port << 8 | port >> 8)});
}

std::shared_ptr<const mod_list> list_of(const char* text) {
    auto list = std::make_shared<mod_list>();
    std::string fault;
    check(mod_list_parse(text, *list, fault), "a list of the busy server does not read");
    return list;
}

// Players in a room and in the lobby, one without hello, queued and partly
// written output with state events to merge, a half-received request,
// registered endpoints, relayed datagrams and lists in force.
void build_busy_server() {
    core_reset(IO);
    client_slot* c[5];
    for (int i = 0; i < 5; ++i) {
        c[i] = accept_client(100 + i, 0x0100007f, NOW_MS);
        check(c[i] != nullptr, "accept");
    }
    const char* names[] = {"own", "mate", "third", "loner"};
    for (int i = 0; i < 4; ++i)
        hello(*c[i], static_cast<uint64_t>(i + 1), names[i]);
    receive(*c[0], frame_of(MSG_CREATE_ROOM, 2, [](wire_buf& w) {
        wire_put_u32(w, 1);
        wire_put_u32(w, 4);
        wire_put_u32(w, 0);
        wire_put_u64(w, 9);
        wire_put_u8(w, 0);
        wire_put_u64(w, 0);
        wire_put_u64(w, 7);
        wire_put_u8(w, 1);
        wire_put_u8(w, 2);
        wire_put_u16(w, 3);
        put_bin_list(w, 2, 24);  // room attributes
        put_bin_list(w, 0, 0);
        put_bin_list(w, 1, 8);  // search attributes
        wire_put_u16(w, 1);     // search integers
        wire_put_u16(w, 7);
        wire_put_u32(w, 3);
        put_bin_list(w, 1, 16);  // the creator's member attributes
    }));
    uint64_t room = c[0]->room_id;
    check(room != 0, "the busy server's room");
    for (int i = 1; i < 3; ++i)
        receive(*c[i], frame_of(MSG_JOIN_ROOM, 3, [&](wire_buf& w) {
            wire_put_u64(w, room);
            wire_put_u8(w, 0);
            wire_put_u64(w, 0);
            put_bin_list(w, 1, 4);
        }));
    for (uint32_t i = 0; i < 3; ++i)
        receive(*c[0], frame_of(MSG_UPDATE_ROOM, 10 + i, [&](wire_buf& w) {
            wire_put_u64(w, room);
            wire_put_u32(w, ROOM_FLAG_CLOSED);
            wire_put_u32(w, i % 2 ? ROOM_FLAG_CLOSED : 0);
            put_bin_list(w, 0, 0);
            wire_put_u8(w, 0);
            wire_put_u64(w, 0);
        }));
    mark_output_written(*c[1], 10);
    std::vector<uint8_t> half = frame_of(MSG_GET_ROOM, 20, [&](wire_buf& w) { wire_put_u64(w, room); });
    receive_bytes(*c[3], half.data(), half.size() / 2);
    register_udp(*c[0], 6000);
    register_udp(*c[1], 6001);
    moderation_set_bans(list_of("key 0x0000000000000063 by=ops # cheating\naddress 10.0.0.0/8\n"));
    moderation_set_allow(list_of("key 0x0000000000000001\n"), false);
    check(core_check() == nullptr, "the busy server breaks an invariant");
}

struct base_record {
    std::vector<uint8_t> bytes;
    std::vector<socket_handle> sockets;
};

const base_record& busy_record() {
    static const base_record base = [] {
        build_busy_server();
        base_record b{handover_encode(HANDOVER_FORMAT, {1, 2, 3}), handover_sockets()};
        core_reset(IO);
        return b;
    }();
    return base;
}

std::vector<socket_handle> sockets_of(size_t n) {
    std::vector<socket_handle> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(static_cast<socket_handle>(100 + i));
    return out;
}

void check_reset() {
    for (const auto& s : S.clients)
        check(!s.in_use && !s.rx_data && !s.tx_data && s.socket == INVALID_SOCKET_HANDLE,
              "a slot left filled");
    for (const auto& r : S.rooms)
        check(!r.in_use, "a room left filled");
    for (int i = 0; i < MAX_CLIENTS; ++i)
        check(relay_generation(i) == 0, "relay words left");
    check(!moderation_bans() && !moderation_allow() && !moderation_allow_mode(), "lists left in force");
    check(S.next_room_id == FIRST_ROOM_ID && S.connections_accepted == 0, "totals left");
    check(core_check() == nullptr, "a reset core breaks an invariant");
}

// What an accepted record must still allow: what it holds goes on.
void carry_on() {
    for (auto& s : S.clients) {
        if (!s.in_use || queued_output(s) == 0) continue;
        judge_output(s, NOW_MS + 1000, nullptr);
        mark_output_written(s, std::min<size_t>(queued_output(s), 100));
        if (s.in_use) core_after_write(s, NET_WOULD_BLOCK, NOW_MS + 2000, nullptr);
    }
    check(core_check() == nullptr, "an invariant broken after writing");
    resume_cursor cursor = core_resume_order();
    while (core_next_to_resume(cursor)) {
    }
    check(core_check() == nullptr, "an invariant broken after resuming");
    core_tick(NOW_MS + 60'000);
    close_silent_connections(NOW_MS + 60'000);
    for (auto& s : S.clients) {
        if (!s.in_use) continue;
        drop_client(s, LEAVE_CONNECTION_LOST);
        drop_overflowed_clients();
        check(core_check() == nullptr, "an invariant broken after a drop");
    }
}

void read_record(const std::vector<uint8_t>& record, const std::vector<socket_handle>& sockets) {
    core_reset(IO);
    std::vector<uint8_t> host;
    std::string fault;
    if (!handover_decode(record.data(), record.size(), HANDOVER_FORMAT, sockets, host, fault)) {
        check(!fault.empty() && host.empty(), "a refusal without its reason");
        check_reset();
        return;
    }
    check(core_check() == nullptr, "an accepted record breaks an invariant");
    check(handover_sockets() == sockets, "the sockets are not the slots'");
    std::vector<uint8_t> again = handover_encode(HANDOVER_FORMAT, host);
    core_reset(IO);
    std::vector<uint8_t> host_again;
    check(handover_decode(again.data(), again.size(), HANDOVER_FORMAT, sockets, host_again, fault),
          "a record written from an accepted one is refused");
    check(host_again == host, "the host's bytes changed");
    check(handover_encode(HANDOVER_FORMAT, host) == again, "a record read back is written otherwise");
    carry_on();
    core_reset(IO);
}

// The lists sent ahead of a record: read strictly, and what is read is
// written in a form that reads back to the same lists.
void read_lists(const uint8_t* data, size_t size) {
    handover_lists lists;
    std::string fault;
    if (!handover_decode_lists(data, size, lists, fault)) {
        check(!fault.empty(), "lists refused without a reason");
        return;
    }
    std::vector<uint8_t> again = handover_encode_lists(lists);
    handover_lists back;
    check(handover_decode_lists(again.data(), again.size(), back, fault), "lists written again are refused");
    check(back.generation == lists.generation && back.allow_mode == lists.allow_mode,
          "the lists' flags changed");
    check(handover_encode_lists(back) == again, "lists read back are written otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    read_lists(data, size);
    fuzz_script in{data, size};
    uint8_t mode = in.byte() % 3;
    std::vector<uint8_t> record;
    std::vector<socket_handle> sockets;
    if (mode == 2) {
        const base_record& base = busy_record();
        record = base.bytes;
        sockets = base.sockets;
        size_t body = record.size() - HANDOVER_HEADER_SIZE;
        while (in.n >= 5) {
            uint32_t at = in.u32();
            record[HANDOVER_HEADER_SIZE + at % body] ^= in.byte();
        }
        handover_seal(record);
    } else {
        sockets = sockets_of(in.byte());
        const uint8_t* rest = nullptr;
        size_t n = in.take(in.n, &rest);
        if (mode == 1) record.resize(HANDOVER_HEADER_SIZE);
        if (n) record.insert(record.end(), rest, rest + n);
        if (mode == 1) {
            // The header of a real record, made to fit this body.
            memcpy(record.data(), busy_record().bytes.data(), HANDOVER_HEADER_SIZE);
            handover_seal(record);
        }
    }
    read_record(record, sockets);
    return 0;
}
