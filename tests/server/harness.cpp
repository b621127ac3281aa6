// The in-process fixture: installs recording io hooks into the core and keeps
// one byte stream per fake connection, cut into frames on demand.
#include "harness.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>

namespace {

// Runs the core against memory instead of sockets. The hooks given to core_reset record closes,
// datagrams and log lines in the globals below, and the fixture feeds input straight into
// receive_bytes and handle_datagram. Output takes the other way: take_output copies a slot's
// queued bytes into the fake's inbox and tells the core they were written, and cut_frames later
// splits the inbox. Because this state is global, SetUp must clear it before each test. The steps
// that feed or drain the core end in expect_core_sound, so a broken invariant shows at the step
// that caused it.
struct fake_connection {
    std::vector<uint8_t> inbox;  // bytes the server queued for this connection
    bool closed = false;
    bool reading = true;  // false: its output stays queued, as behind a full socket
};

// Keyed by socket value. A subscript with an unknown value creates an open, reading connection,
// and entries outlive their slot, so a test can still read the inbox and closed flag of a dropped
// connection.
std::map<int, fake_connection> fakes;
std::vector<sent_datagram> datagrams;
std::vector<std::string> log_lines;
// Not reset between tests, so an id from one test is not handed out again in the next.
int next_socket = 100;

// The socket takes up to n of the queued bytes.
void take_output(client_slot& slot, size_t n = SIZE_MAX) {
    // Clamps to what is queued: with tx_head 200 and tx_len 500, the default n becomes 300.
    n = std::min(n, slot.tx_len - slot.tx_head);
    if (n > 0) {
        auto& inbox = fakes[slot.socket].inbox;
        inbox.insert(inbox.end(), slot.tx_data + slot.tx_head, slot.tx_data + slot.tx_head + n);
    }
    // Comes after the copy, since from here on the core counts these bytes as gone from its queue.
    mark_output_written(slot, n);
}

void fake_close(client_slot& slot) {
    // The last chance to collect final output, such as an error sent just before the close:
    // collect_all_output skips slots no longer in use. A connection that is not reading loses what
    // was queued.
    if (fakes[slot.socket].reading) take_output(slot);
    fakes[slot.socket].closed = true;
}

void fake_send_datagram(const ipv4_endpoint& to, const uint8_t* bytes, size_t n) {
    datagrams.push_back({to, std::vector<uint8_t>(bytes, bytes + n)});
}

void fake_write_line(const char* text, size_t n) {
    std::string line(text, n);
    // Strips one line break at most; the empty check is needed because back() on an empty string
    // is undefined.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    log_lines.push_back(line);
}

uint64_t fake_wall_seconds() {
    return CoreTest::wall_clock;
}

// Real randomness, different on each run, so no test can expect particular values from it.
bool test_random(void* dst, size_t n) {
    static std::random_device source;
    auto* p = static_cast<uint8_t*>(dst);
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(source());
    return true;
}

// Every step through the core leaves its invariants whole.
void expect_core_sound() {
    if (!CoreTest::core_checks) return;
    // Null means that no invariant is broken; otherwise the text names the fault and becomes the
    // failure message.
    const char* fault = core_check();
    EXPECT_EQ(fault, nullptr) << (fault ? fault : "");
}

void collect_all_output() {
    for (auto& slot : S.clients)
        if (slot.in_use && fakes[slot.socket].reading) take_output(slot);
}

}  // namespace

uint64_t CoreTest::wall_clock = 1700000000;
bool CoreTest::core_checks = true;

wire_buf frame::reader() const {
    wire_buf r;
    wire_reader_init(r, payload.data(), payload.size());
    return r;
}

std::vector<uint8_t> make_frame(uint16_t type, uint32_t request_id, const payload_writer& payload) {
    wire_buf w;
    wire_writer_init(w);
    wire_begin(w, type, request_id);
    // An empty payload_writer yields a frame without payload; calling it unchecked would throw.
    if (payload) payload(w);
    wire_finish(w);
    EXPECT_EQ(w.err, 0u) << "test frame does not encode";
    // Copied out before wire_free releases the writer's buffer.
    std::vector<uint8_t> bytes(w.data, w.data + w.len);
    wire_free(w);
    return bytes;
}

void CoreTest::SetUp() {
    fakes.clear();
    datagrams.clear();
    log_lines.clear();
    // Set again here because both statics survive a test that changed them.
    wall_clock = 1700000000;
    core_checks = true;
    core_reset(server_io{fake_close, fake_send_datagram, fake_write_line, fake_wall_seconds, nullptr, nullptr,
                         test_random});
}

void CoreTest::TearDown() {
    // Keeps the current hooks, including any the test replaced; the next SetUp installs the
    // standard set again.
    core_reset(S.io);
}

int CoreTest::connect(uint32_t peer_ipv4) {
    int sock = next_socket++;
    client_slot* slot = accept_client(sock, peer_ipv4);
    fakes[sock];
    // A null slot means the core refused the connection, which the test sees through closed().
    if (!slot) fakes[sock].closed = true;
    expect_core_sound();
    return sock;
}

void CoreTest::disconnect(int conn) {
    for (auto& s : S.clients) {
        if (s.in_use && s.socket == conn) {
            drop_client(s, LEAVE_CONNECTION_LOST);
            // Runs before the check, so connections whose queues overflowed during the drop are
            // gone by then.
            drop_overflowed_clients();
            expect_core_sound();
            return;
        }
    }
    ADD_FAILURE() << "connection " << conn << " holds no slot";
}

void CoreTest::send_raw(int conn, const std::vector<uint8_t>& bytes) {
    client_slot& s = slot(conn);
    receive_bytes(s, bytes.data(), bytes.size());
    expect_core_sound();
}

void CoreTest::send_request(int conn, uint16_t type, uint32_t request_id, const payload_writer& payload) {
    send_raw(conn, make_frame(type, request_id, payload));
}

int CoreTest::player(const char* name, uint64_t key, uint32_t peer_ipv4, uint16_t wish, uint16_t game_port) {
    int conn = connect(peer_ipv4);
    // The fields go out in the order the hello message is read; moving one shifts all that follow.
    send_request(conn, MSG_HELLO, 1, [&](wire_buf& w) {
        wire_put_u32(w, 1);
        wire_put_u64(w, key);
        wire_put_string(w, name);
        wire_put_u32(w, 0);
        wire_put_u16(w, wish);
        wire_put_u16(w, game_port);
    });
    auto frames = take_frames(conn);
    EXPECT_EQ(frames.size(), 1u);
    if (!frames.empty()) {
        EXPECT_EQ(frames[0].type, MSG_HELLO_REPLY);
    }
    take_log();
    return conn;
}

std::vector<frame> cut_frames(const std::vector<uint8_t>& bytes, size_t& used) {
    std::vector<frame> out;
    used = 0;
    wire_frame f;
    // Stops at the first incomplete frame. With frames of 40 and 60 bytes and then 10 bytes of a
    // third, two frames come out and used is 100.
    while (wire_cut_frame(bytes.data() + used, bytes.size() - used, f) > 0) {
        out.push_back({f.type, f.request_id, std::vector<uint8_t>(f.payload, f.payload + f.payload_len)});
        used += f.size;
    }
    return out;
}

std::vector<frame> CoreTest::take_frames(int conn) {
    // Collects for every reading connection, not only this one; the others' bytes wait in their
    // inboxes.
    collect_all_output();
    auto& inbox = fakes[conn].inbox;
    size_t at = 0;
    std::vector<frame> out = cut_frames(inbox, at);
    // A reading connection has had its whole queue taken, so leftover bytes mean a broken stream.
    // One fed by read_bytes may rightly stop in mid-frame, and the erase below keeps that tail.
    if (fakes[conn].reading) {
        EXPECT_EQ(at, inbox.size()) << "connection " << conn << " received a partial frame";
    }
    inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
}

void CoreTest::set_reading(int conn, bool reading) {
    fakes[conn].reading = reading;
}

void CoreTest::read_bytes(int conn, size_t n) {
    // Works whatever the reading flag says, which is how tests let a slow reader take a little at
    // a time.
    take_output(slot(conn), n);
    expect_core_sound();
}

frame CoreTest::take_one(int conn) {
    auto frames = take_frames(conn);
    EXPECT_EQ(frames.size(), 1u) << "connection " << conn;
    if (frames.empty()) return frame{0, 0, {}};
    return frames[0];
}

bool CoreTest::closed(int conn) const {
    // Uses find, because a subscript would create an entry for an unknown id.
    auto it = fakes.find(conn);
    return it != fakes.end() && it->second.closed;
}

client_slot& CoreTest::slot(int conn) {
    for (auto& s : S.clients)
        if (s.in_use && s.socket == conn) return s;
    ADD_FAILURE() << "connection " << conn << " holds no slot";
    // Static so that the returned reference stays valid, and zeroed on each miss so that nothing
    // written through it earlier carries over.
    static client_slot none;
    std::memset(&none, 0, sizeof none);
    return none;
}

void CoreTest::datagram(const ipv4_endpoint& from, const std::vector<uint8_t>& bytes) {
    handle_datagram(bytes.data(), bytes.size(), from);
    drop_overflowed_clients();
    expect_core_sound();
}

std::vector<sent_datagram> CoreTest::take_datagrams() {
    auto out = std::move(datagrams);
    // A moved-from vector has unspecified contents; clearing it makes the next call start from
    // empty.
    datagrams.clear();
    return out;
}

std::vector<std::string> CoreTest::take_log() {
    auto out = std::move(log_lines);
    log_lines.clear();
    return out;
}

void expect_error(const frame& f, uint32_t request_id, uint32_t code, const std::string& text) {
    // ASSERT leaves only this function: a payload of another type is not decoded, but the calling
    // test goes on.
    ASSERT_EQ(f.type, MSG_ERROR);
    EXPECT_EQ(f.request_id, request_id);
    wire_buf r = f.reader();
    EXPECT_EQ(wire_get_u32(r), code);
    char got[256];
    wire_get_string(r, got, sizeof got);
    // Checked after both reads, so it covers the code and the text together.
    EXPECT_EQ(r.err, 0u);
    EXPECT_EQ(std::string(got), text);
}

void expect_ok(const frame& f, uint32_t request_id) {
    EXPECT_EQ(f.type, MSG_OK);
    EXPECT_EQ(f.request_id, request_id);
    EXPECT_TRUE(f.payload.empty());
}
