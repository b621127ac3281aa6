// Fuzz target for the whole request path: a script of operations from eight
// fake connections (connect, raw bytes, well-formed requests, disconnects,
// datagrams with and without the right token, reading or not reading replies)
// drives the core in-process. After every step the invariants of connections
// and rooms are checked; any violation aborts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core.h"
#include "fuzz_script.h"

namespace {

// Must stay even: op_data flips the lowest bit of an index, and 0 to 7 then stays within 0 to 7.
constexpr int FAKES = 8;

using script = fuzz_script;

struct fake {
    // The link between a fake and its slot: slot_of and on_close both match on this number.
    int socket = -1;
    bool open = false;
};

fake fakes[FAKES];
// Not reset between inputs, so a number from an earlier run cannot match a slot of this one.
int next_socket = 1000;
uint64_t clock_seconds = 1700000000;
uint64_t accepted = 0;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "invariant violated: %s\n", what);
    abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// Looked up anew for each step, since any call into the core may have closed the connection. Null
// means there is nothing to act on.
client_slot* slot_of(int i) {
    if (!fakes[i].open) return nullptr;
    for (auto& s : S.clients)
        if (s.in_use && s.socket == fakes[i].socket) return &s;
    return nullptr;
}

ipv4_endpoint endpoint_of(int i) {
    return {0x0100007f, static_cast<uint16_t>(40000 + i)};
}

void on_close(client_slot& slot) {
    for (auto& f : fakes)
        if (f.open && f.socket == slot.socket) f.open = false;
}

void on_datagram(const ipv4_endpoint&, const uint8_t* bytes, size_t n) {
    check(n >= RELAY_HEADER_SIZE && n <= 65536, "datagram length");
    // Reading the last byte lets a memory checker catch a length that runs past the buffer; the
    // check above keeps n - 1 from wrapping.
    volatile uint8_t touch = bytes[n - 1];
    (void)touch;
}

void on_line(const char* text, size_t n) {
    // Nine bytes is the prefix and the newline with no text between them.
    check(n >= 9 && memcmp(text, "Server: ", 8) == 0 && text[n - 1] == '\n', "console line form");
    for (size_t i = 0; i + 1 < n; ++i)
        check(static_cast<unsigned char>(text[i]) >= 0x20 && text[i] != 0x7f, "control byte in console line");
    // What the console shows is already safe: escaping it again changes nothing.
    std::string line(text, n - 1);
    // Room for four output bytes per input byte and a terminator: a line of 10 bytes gets 41.
    std::vector<char> again(line.size() * 4 + 1);
    wire_escape_text(line.data(), line.size(), again.data(), again.size());
    check(line == again.data(), "console line fully escaped");
}

uint64_t on_monotonic_ms() {
    // Both clocks come from one counter, so they never disagree, and time stands still except in
    // op_time_passes.
    return clock_seconds * 1000;
}

uint64_t on_wall_seconds() {
    return clock_seconds;
}

// The core's own invariants, and the fuzzer's count of accepted connections.
void check_core() {
    const char* fault = core_check();
    check(fault == nullptr, fault ? fault : "");
    check(S.connections_accepted == accepted, "accepted count");
}

void send_frame(client_slot& s, uint16_t type, uint32_t rid, const uint8_t* payload, size_t n) {
    wire_buf w;
    wire_writer_init(w);
    wire_begin(w, type, rid);
    wire_put_bytes(w, payload, n);
    wire_finish(w);
    if (!w.err) receive_bytes(s, w.data, w.len);
    wire_free(w);
}

void op_connect(int i, script& in) {
    // Taken before the open check, so the script advances by one byte either way. Byte 5 gives
    // host 3, and three hosts for eight fakes make connections share an address.
    uint8_t host = 1 + in.byte() % 3;
    if (fakes[i].open) return;
    int sock = next_socket++;
    client_slot* s = accept_client(sock, 0x0000007f | static_cast<uint32_t>(host) << 24, on_monotonic_ms());
    if (!s) return;
    // Counted only once a slot was given; check_core compares this with the core's own count after
    // every step.
    accepted++;
    fakes[i] = {sock, true};
}

void op_hello(client_slot& s, script& in) {
    uint8_t payload[64];
    wire_buf w;
    wire_writer_init(w);
    wire_put_u32(w, in.byte() % 8 ? 1 : 2);
    // Four keys among eight fakes, so different connections come to claim the same one.
    wire_put_u64(w, in.byte() % 4);
    char name[24] = "p";
    name[1] = static_cast<char>(in.byte());
    wire_put_string(w, name);
    wire_put_u32(w, in.byte());
    wire_put_u16(w, in.byte() % 4 ? in.byte() : 0);
    wire_put_u16(w, in.u16());
    size_t n = w.len < sizeof payload ? w.len : sizeof payload;
    memcpy(payload, w.data, n);
    wire_free(w);
    send_frame(s, MSG_HELLO, in.u16(), payload, n);
}

// The frame is well cut but its payload is raw script bytes, so this reaches the decoders of each
// type with content that rarely fits.
void op_request(client_slot& s, script& in) {
    uint16_t type = in.byte() % 30;
    const uint8_t* payload;
    size_t n = in.take(in.u16() % 1024, &payload);
    send_frame(s, type, in.u16(), payload, n);
}

void op_raw(client_slot& s, script& in) {
    const uint8_t* bytes;
    size_t n = in.take(in.u16() % 2048, &bytes);
    if (n) receive_bytes(s, bytes, n);
}

// The token follows the 16-byte header, then the port at 24 and the latency at 26. One time in
// eight the source address is arbitrary, and likewise the token.
void op_register(int i, client_slot& s, script& in) {
    uint8_t d[30];
    relay_header h{RELAY_MAGIC, s.virtual_address, 0, 0, 0, 0, RELAY_REGISTER, RELAY_VERSION};
    if (in.byte() % 8 == 0) h.src_address = in.u16();
    wire_relay_pack(d, h);
    uint64_t token = in.byte() % 8 ? s.relay_token : in.u32();
    memcpy(d + 16, &token, 8);
    uint16_t port = in.u16() % 4;
    memcpy(d + 24, &port, 2);
    uint32_t latency = in.byte();
    memcpy(d + 26, &latency, 4);
    // Between 24 and 30 bytes, so the datagram always holds the token but may end before or inside
    // the port or the latency.
    size_t n = 24 + in.byte() % 7;
    handle_datagram(d, n, endpoint_of(i));
}

void op_data(int i, client_slot& s, script& in) {
    uint8_t d[64] = {};
    client_slot* to = slot_of(in.byte() % FAKES);
    relay_header h{RELAY_MAGIC, s.virtual_address, to ? to->virtual_address : in.u16(), 1, 2, 3,
                   RELAY_DATA,  RELAY_VERSION};
    wire_relay_pack(d, h);
    // At most 16 + 47 = 63 bytes, within d. One time in eight the datagram comes from the
    // neighbour's endpoint: fake 4 sends from port 40005.
    handle_datagram(d, 16 + in.byte() % 48, endpoint_of(i ^ (in.byte() % 8 == 0)));
}

void op_raw_datagram(int i, script& in) {
    const uint8_t* bytes;
    size_t n = in.take(in.byte(), &bytes);
    handle_datagram(bytes, n, endpoint_of(i));
}

void resume_waiting() {
    for (auto& c : S.clients)
        if (c.in_use && is_paused(c) && !must_wait_for_output(c)) resume_frames(c);
}

// The peer reads all, or a part; connections paused by this output go on,
// as the loop resumes them.
void op_read_output(client_slot& s, script& in) {
    size_t queued = s.tx_len - s.tx_head;
    // With 500 bytes queued, a draw of 200 leaves 300 waiting; three times in four everything is
    // read.
    size_t n = in.byte() % 4 ? queued : std::min<size_t>(queued, in.u16());
    mark_output_written(s, n);
    resume_waiting();
}

// Time passes, as between the loop's turns: timed work, and each connection
// whose output waits is judged as the loop judges it after a write.
void op_time_passes(script& in) {
    clock_seconds += in.byte() % 16;
    uint64_t now = on_monotonic_ms();
    close_silent_connections(now);
    core_tick(now);
    for (auto& c : S.clients) {
        if (!c.in_use || c.tx_head == c.tx_len) continue;
        net_link_info link{};
        link.known = in.byte() % 2;
        link.rto_ms = in.u16();
        link.bytes_acked = in.u16();
        core_after_write(c, NET_WOULD_BLOCK, now, &link);
    }
    // Dropping comes first, so resume_waiting does not run the held frames of a connection that is
    // about to go.
    drop_overflowed_clients();
    resume_waiting();
}

// Several datagrams in one turn, as a batch from the socket brings them.
void op_datagram_batch(int i, client_slot& s, script& in) {
    int n = 2 + in.byte() % 7;
    // A datagram may end the connection, so the slot is tested again before each one.
    for (int k = 0; k < n && s.in_use; ++k) {
        if (in.byte() % 4 == 0) {
            op_register(i, s, in);
        } else {
            op_data(i, s, in);
        }
    }
}

void run_op(script& in) {
    uint8_t op = in.byte() % 11;
    int i = in.byte() % FAKES;
    // These three operations need no live slot, so they run before the lookup; the others do
    // nothing when fake i is not connected.
    if (op == 0) return op_connect(i, in);
    if (op == 9) return op_time_passes(in);
    if (op == 7) return op_raw_datagram(i, in);
    client_slot* s = slot_of(i);
    if (!s) return;
    switch (op) {
        case 1:
            op_raw(*s, in);
            break;
        case 2:
            drop_client(*s, LEAVE_CONNECTION_LOST);
            break;
        case 3:
            op_hello(*s, in);
            break;
        case 4:
            op_request(*s, in);
            break;
        case 5:
            op_register(i, *s, in);
            break;
        case 6:
            op_data(i, *s, in);
            break;
        case 8:
            op_read_output(*s, in);
            break;
        case 10:
            op_datagram_batch(i, *s, in);
            break;
    }
    drop_overflowed_clients();
}

}  // namespace

// The core's state is global, so the core, the fakes, the count and the clock all return to the
// same start, and an input does not depend on those run before it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    core_reset(server_io{on_close, on_datagram, on_line, on_wall_seconds, nullptr, on_monotonic_ms,
                         fuzz_fixed_random});
    for (auto& f : fakes)
        f = fake{};
    accepted = 0;
    clock_seconds = 1700000000;
    script in{data, size};
    while (!in.empty()) {
        run_op(in);
        check_core();
    }
    core_reset(S.io);
    return 0;
}
