// In-process test fixture for the protocol core: fake connections with their
// own socket values, the frames each one receives, the datagrams the core
// sends and the console lines it writes. Nothing touches a real socket.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core.h"

struct frame {
    uint16_t type;
    uint32_t request_id;
    std::vector<uint8_t> payload;

    // A reader over the payload; valid while the frame lives.
    wire_buf reader() const;
};

struct sent_datagram {
    ipv4_endpoint to;
    std::vector<uint8_t> bytes;
};

using payload_writer = std::function<void(wire_buf&)>;

// Builds a whole frame as a client would send it.
std::vector<uint8_t> make_frame(uint16_t type, uint32_t request_id, const payload_writer& payload = {});
// The whole frames at the front of a byte stream; `used`: the bytes they take.
std::vector<frame> cut_frames(const std::vector<uint8_t>& bytes, size_t& used);
constexpr uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    // network byte order, as accept reports it on a little-endian machine
    return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

class CoreTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A new fake connection; returns its id (the fake socket value).
    int connect(uint32_t peer_ipv4 = ipv4(127, 0, 0, 1));
    // The peer closes its side: the loop's answer is drop_client with LEAVE_CONNECTION_LOST.
    void disconnect(int conn);
    void send_raw(int conn, const std::vector<uint8_t>& bytes);
    void send_request(int conn, uint16_t type, uint32_t request_id, const payload_writer& payload = {});

    // A connection that said hello: returns its id; the reply and log line are consumed.
    int player(const char* name, uint64_t key, uint32_t peer_ipv4 = ipv4(127, 0, 0, 1), uint16_t wish = 0,
               uint16_t game_port = 0);

    // Frames the connection received since the last call (whole frames; a
    // partly read one waits for the rest).
    std::vector<frame> take_frames(int conn);
    // A connection that does not read keeps its output queued, as behind a
    // full socket; read_bytes lets its socket take n bytes of it.
    void set_reading(int conn, bool reading);
    void read_bytes(int conn, size_t n);
    // Exactly one frame is expected.
    frame take_one(int conn);
    bool closed(int conn) const;
    // The slot the connection holds; fails the test when it holds none.
    client_slot& slot(int conn);

    void datagram(const ipv4_endpoint& from, const std::vector<uint8_t>& bytes);
    std::vector<sent_datagram> take_datagrams();
    // Console lines since the last call, each without its line break.
    std::vector<std::string> take_log();

  public:
    // The wall clock the core reads for join_time, in Unix seconds.
    static uint64_t wall_clock;
    // Off in tests that plant rooms straight into S, which the core's
    // invariants do not describe.
    static bool core_checks;
};

// Decoders for the common replies, failing the test on a wrong type.
void expect_error(const frame& f, uint32_t request_id, uint32_t code, const std::string& text);
void expect_ok(const frame& f, uint32_t request_id);
