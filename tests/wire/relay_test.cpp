// The relay datagram header: its bytes, and what unpack accepts and fills.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "wire/wire.h"

namespace {

// These tests hold the 16-byte relay header to one hand-written byte pattern and then to random
// values. The pattern and example_header describe the same record, so packing is checked against
// bytes and unpacking against fields, each without relying on the other. Multi-byte fields go low
// byte first: source 0x0102 is stored as 02 01 at offset 2. Kind sits at offset 14 and version at
// 15.
const uint8_t kExample[16] = {0x56, 0x52, 0x02, 0x01, 0x04, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01};

relay_header example_header() {
    return relay_header{RELAY_MAGIC, 0x0102, 0x0304, 0, 0, 0, RELAY_DATA, 1};
}

// Compares field by field, so a mismatch in a single field is enough to fail the calling test.
bool same_header(const relay_header& a, const relay_header& b) {
    return a.magic == b.magic && a.src_address == b.src_address && a.dst_address == b.dst_address &&
           a.aux1 == b.aux1 && a.aux2 == b.aux2 && a.aux3 == b.aux3 && a.kind == b.kind &&
           a.version == b.version;
}

TEST(WireRelay, PacksTheExampleBytes) {
    uint8_t out[16];
    wire_relay_pack(out, example_header());
    EXPECT_EQ(std::memcmp(out, kExample, 16), 0);
}

TEST(WireRelay, UnpacksTheExampleAndRefusesShortInput) {
    relay_header h{};
    EXPECT_EQ(wire_relay_unpack(kExample, 16, h), 1);
    EXPECT_TRUE(same_header(h, example_header()));

    // Eight distinct values, none left at zero, so a write to the record by a refused unpack would
    // show against the copy. Length 15 is one byte short of a header.
    relay_header untouched{1, 2, 3, 4, 5, 6, 7, 8};
    relay_header keep = untouched;
    EXPECT_EQ(wire_relay_unpack(kExample, 15, untouched), 0);
    EXPECT_TRUE(same_header(untouched, keep));
    EXPECT_EQ(wire_relay_unpack(kExample, 0, untouched), 0);
    EXPECT_TRUE(same_header(untouched, keep));
}

// Each case patches one byte of the good header. Only magic and version decide the result; kind
// and the aux fields accept other values. Offset 9 falls inside aux2, which covers bytes 8 to 11.
TEST(WireRelay, ValidityCases) {
    struct relay_case {
        const char* what;
        int at;
        uint8_t byte;
        int expected;
    };
    const relay_case cases[] = {
        {"version 2", 15, 0x02, 0},         {"version 0", 15, 0x00, 0}, {"magic low byte 00", 0, 0x00, 0},
        {"magic high byte 00", 1, 0x00, 0}, {"kind 7", 14, 0x07, 1},    {"kind register", 14, 0x01, 1},
        {"nonzero aux", 9, 0xFF, 1},
    };
    for (const relay_case& c : cases) {
        // Four bytes longer than the header, so the cases also show that a length above 16 is
        // accepted.
        uint8_t in[20];
        std::memcpy(in, kExample, 16);
        in[c.at] = c.byte;
        relay_header h{};
        EXPECT_EQ(wire_relay_unpack(in, sizeof in, h), c.expected) << c.what;
        // Unlike short input, a full-length header with a bad magic or version is still decoded,
        // even though the result is 0.
        EXPECT_EQ(h.src_address, 0x0102) << c.what << ": the header is filled either way";
        EXPECT_EQ(h.kind, in[14]) << c.what;
        EXPECT_EQ(h.version, in[15]) << c.what;
    }
}

TEST(WireRelay, EveryFieldSurvivesPackAndUnpack) {
    std::mt19937_64 rng(16);
    for (int round = 0; round < 200; ++round) {
        // Magic and version stay fixed because unpack returns 1 only for the right ones. Braced
        // initialisers run left to right, so the fixed seed yields the same headers on each run.
        relay_header h{RELAY_MAGIC,
                       static_cast<uint16_t>(rng()),
                       static_cast<uint16_t>(rng()),
                       static_cast<uint16_t>(rng()),
                       static_cast<uint32_t>(rng()),
                       static_cast<uint16_t>(rng()),
                       static_cast<uint8_t>(rng()),
                       RELAY_VERSION};
        uint8_t bytes[16];
        wire_relay_pack(bytes, h);
        relay_header back{};
        ASSERT_EQ(wire_relay_unpack(bytes, 16, back), 1);
        ASSERT_TRUE(same_header(h, back)) << round;
        // The in-memory record and the wire layout are the same on a little-endian host.
        ASSERT_EQ(std::memcmp(&h, bytes, 16), 0);
    }
}

}  // namespace
