// Writer growth and limits, the primitives' byte order, the sticky error rule
// of the reader, strings and blobs, and the frame header.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "wire_test_util.h"

namespace {

// With nothing written between begin and finish the length stays 0, and only the header is left:
// u32 payload length, u16 type 3, two zero bytes, u32 request id 7, low bytes first.
TEST(WireFrame, EmptyFrameIsTwelveBytes) {
    bytes out = encode_with([](wire_buf& w) {
        wire_begin(w, 3, 7);
        wire_finish(w);
    });
    EXPECT_EQ(out, (bytes{0, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0}));
}

// The length counts only what follows the 12 header bytes, so a u32 and a u8 give 5 although the
// frame is 17 bytes long. Every byte of the type and the id is different, so a wrong byte order
// would show.
TEST(WireFrame, FinishPatchesPayloadLength) {
    bytes out = encode_with([](wire_buf& w) {
        wire_begin(w, 0x0102, 0xA1B2C3D4);
        wire_put_u32(w, 0xDEADBEEF);
        wire_put_u8(w, 9);
        wire_finish(w);
    });
    EXPECT_EQ(out, (bytes{5, 0, 0, 0, 2, 1, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1, 0xEF, 0xBE, 0xAD, 0xDE, 9}));
}

TEST(WireFrame, ParseHeaderLimitsAndOutputs) {
    struct header_case {
        uint32_t length;
        uint16_t reserved;
        // Signed and 64 bits wide, so that one type holds both an accepted u32 length and the -1
        // of a refusal.
        int64_t expected;
    };
    // The boundary is 0x40000 (262,144): that length is accepted and one more is refused. The rows
    // with a nonzero reserved field expect the same result as if it were 0, so the parser has to
    // ignore those two bytes.
    const header_case cases[] = {
        {0, 0, 0},        {12, 0, 12},         {0x40000, 0, 0x40000}, {0x40000, 0xFFFF, 0x40000},
        {0x40001, 0, -1}, {0xFFFFFFFF, 0, -1}, {77, 0x1234, 77},
    };
    for (const header_case& c : cases) {
        // The header is put together by hand, low byte first, so the check rests neither on the
        // writer nor on the host's byte order. Bytes 4 and 5 make type 0x010B, bytes 8 to 11 make
        // id 0x11223344.
        uint8_t b[12] = {static_cast<uint8_t>(c.length),
                         static_cast<uint8_t>(c.length >> 8),
                         static_cast<uint8_t>(c.length >> 16),
                         static_cast<uint8_t>(c.length >> 24),
                         0x0B,
                         0x01,
                         static_cast<uint8_t>(c.reserved),
                         static_cast<uint8_t>(c.reserved >> 8),
                         0x44,
                         0x33,
                         0x22,
                         0x11};
        // Marker values that differ from what the header holds: a parser that filled its outputs
        // before refusing the length would be caught below.
        uint16_t type = 0xEEEE;
        uint32_t request_id = 0xEEEEEEEE;
        EXPECT_EQ(wire_parse_header(b, &type, &request_id), c.expected) << c.length;
        if (c.expected < 0) {
            EXPECT_EQ(type, 0xEEEE);
            EXPECT_EQ(request_id, 0xEEEEEEEEu);
        } else {
            EXPECT_EQ(type, 0x010B);
            EXPECT_EQ(request_id, 0x11223344u);
        }
        // Both outputs are optional, and leaving them out must not change the result.
        EXPECT_EQ(wire_parse_header(b, nullptr, nullptr), c.expected);
    }
}

TEST(WireWriter, InitAllocatesNothingAndFreeIsRepeatable) {
    wire_buf w;
    wire_writer_init(w);
    EXPECT_EQ(w.data, nullptr);
    EXPECT_EQ(w.cap, 0u);
    EXPECT_EQ(w.owned, 1u);
    // The first put has to allocate, so the free that follows has real memory to release. That
    // free also clears the pointer and the owned mark, which leaves the second free nothing to do.
    wire_put_u8(w, 1);
    wire_free(w);
    EXPECT_EQ(w.data, nullptr);
    EXPECT_EQ(w.owned, 0u);
    wire_free(w);
    EXPECT_EQ(w.len, 0u);
}

// Puts of every size, small ones across many growths and one far larger than
// the buffer so far, leave exactly the bytes written, in order.
TEST(WireWriter, GrowthKeepsEveryByteWritten) {
    wire_buf w;
    wire_writer_init(w);
    wire_begin(w, 1, 1);
    bytes expected = {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};  // the length is patched by wire_finish
    // The value wraps at 256 (i = 37 gives 259, stored as 3), and neighbouring bytes always
    // differ, so a byte lost or moved during a growth breaks the comparison at the end.
    for (int i = 0; i < 5000; ++i) {
        wire_put_u8(w, static_cast<uint8_t>(i * 7));
        expected.push_back(static_cast<uint8_t>(i * 7));
    }
    // Only 5,012 bytes have been written by now, so this one put has to grow the buffer to at
    // least 45,012 bytes in a single call.
    bytes big(40000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 13 + 5);
    wire_put_bytes(w, big.data(), big.size());
    expected.insert(expected.end(), big.begin(), big.end());
    wire_put_u32(w, 0xA1B2C3D4);
    expected.insert(expected.end(), {0xD4, 0xC3, 0xB2, 0xA1});
    // These two must stop the test on failure: the comparison after them reads expected.size()
    // bytes from w.data and would run past a shorter buffer.
    ASSERT_EQ(w.err, 0u);
    ASSERT_EQ(w.len, expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), w.data));
    wire_free(w);
}

// The 12 header bytes and the chunk together fill the message exactly to WIRE_MAX_MESSAGE, which
// is still allowed.
TEST(WireWriter, CeilingIs262144Bytes) {
    std::string chunk(WIRE_MAX_MESSAGE - 12, 'z');
    wire_buf w;
    wire_writer_init(w);
    wire_begin(w, 12, 5);
    wire_put_bytes(w, chunk.data(), WIRE_MAX_MESSAGE - 12);
    ASSERT_EQ(w.err, 0u);
    EXPECT_EQ(w.len, WIRE_MAX_MESSAGE);

    // The first byte over the limit sets the error and is not counted, so the length stays at the
    // limit.
    wire_put_u8(w, 1);
    EXPECT_EQ(w.err, 1u);
    EXPECT_EQ(w.len, WIRE_MAX_MESSAGE);
    // Finish is called on the failed writer on purpose. If it patched the length as usual, the
    // header would announce a complete frame although a byte was dropped.
    wire_finish(w);
    EXPECT_EQ(wire_parse_header(w.data, nullptr, nullptr), 0)
        << "a failed writer keeps its length field at 0";
    wire_free(w);
}

// A put is stored whole or not at all. The large one starts at offset 2, so it asks for
// WIRE_MAX_CAPACITY bytes in total; it is refused without a partial copy, and the two bytes of
// 0xABCD stay as they were.
TEST(WireWriter, OversizedWriteKeepsOldContentsAndSticks) {
    std::string big(WIRE_MAX_CAPACITY, 'q');
    wire_buf w;
    wire_writer_init(w);
    wire_put_u16(w, 0xABCD);
    wire_put_bytes(w, big.data(), big.size() - 2);  // 262,156 would need a 524,288 capacity
    EXPECT_EQ(w.err, 1u);
    EXPECT_EQ(w.len, 2u);
    EXPECT_EQ(w.data[0], 0xCD);
    EXPECT_EQ(w.data[1], 0xAB);
    // These would fit by themselves. If they were accepted, they would land right after the lost
    // block and give a message with a gap that its reader could not notice.
    wire_put_u8(w, 1);
    wire_put_string(w, "abc");
    wire_begin(w, 1, 1);
    EXPECT_EQ(w.len, 2u) << "every put after a failure is a no-op";
    wire_free(w);
}

// The bytes of each value count upwards from its low end (0x0302 is written as 2, 3), so the whole
// output must read 1 to 15. That also shows there is no padding between the 1, 2, 4 and 8 byte
// fields.
TEST(WireWriter, PrimitivesAreLittleEndian) {
    bytes out = encode_with([](wire_buf& w) {
        wire_put_u8(w, 0x01);
        wire_put_u16(w, 0x0302);
        wire_put_u32(w, 0x07060504);
        wire_put_u64(w, 0x0F0E0D0C0B0A0908);
    });
    bytes expected;
    for (uint8_t i = 1; i <= 15; ++i)
        expected.push_back(i);
    EXPECT_EQ(out, expected);
}

// The length prefix is a u16, so 70,000 characters are cut to 65,535 and the prefix reads FF FF.
// The prefix has to carry the cut length, or a reader would look for bytes that were never
// written. A null pointer gives the same two zero bytes as an empty string.
TEST(WireWriter, StringsAreCutAndNullIsEmpty) {
    std::string long_text(70000, 's');
    bytes out = encode_with([&](wire_buf& w) { wire_put_string(w, long_text.c_str()); });
    ASSERT_EQ(out.size(), 2u + 65535u);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out.back(), 's');

    EXPECT_EQ(encode_with([](wire_buf& w) { wire_put_string(w, nullptr); }), (bytes{0, 0}));
    EXPECT_EQ(encode_with([](wire_buf& w) { wire_put_string(w, ""); }), (bytes{0, 0}));
    EXPECT_EQ(encode_with([](wire_buf& w) { wire_put_string(w, "hi"); }), (bytes{2, 0, 'h', 'i'}));
}

// The prefix is four bytes wide here, against two for strings. A null pointer is accepted together
// with size 0.
TEST(WireWriter, BlobsCarryU32Length) {
    EXPECT_EQ(encode_with([](wire_buf& w) { wire_put_blob(w, nullptr, 0); }), (bytes{0, 0, 0, 0}));
    EXPECT_EQ(encode_with([](wire_buf& w) { wire_put_blob(w, "xyz", 3); }),
              (bytes{3, 0, 0, 0, 'x', 'y', 'z'}));
}

TEST(WireReader, PrimitivesReadBackAndAdvance) {
    bytes in = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    wire_buf r = reader_over(in);
    EXPECT_EQ(wire_get_u8(r), 0x01);
    EXPECT_EQ(wire_get_u16(r), 0x0302);
    EXPECT_EQ(wire_get_u32(r), 0x07060504u);
    EXPECT_EQ(wire_get_u64(r), 0x0F0E0D0C0B0A0908u);
    EXPECT_EQ(r.pos, 15u);
    EXPECT_EQ(r.err, 0u);
    wire_free(r);
    EXPECT_EQ(in[0], 0x01) << "freeing a reader leaves the caller's bytes alone";
}

// A u32 needs four bytes and three are left, so the read gives 0 and the position does not move.
TEST(WireReader, ShortFixedReadConsumesNothingAndSticks) {
    bytes in = {1, 2, 3};
    wire_buf r = reader_over(in);
    EXPECT_EQ(wire_get_u32(r), 0u);
    EXPECT_EQ(r.err, 1u);
    EXPECT_EQ(r.pos, 0u);
    EXPECT_EQ(wire_get_u8(r), 0u) << "a byte remains, but the error is sticky";
    EXPECT_EQ(r.pos, 0u);
}

TEST(WireReader, FailedGetBytesZeroFills) {
    bytes in = {9, 9};
    wire_buf r = reader_over(in);
    // Filled with 7s so that the zeros can only come from the failed call. The two bytes that were
    // available are not handed over either.
    uint8_t dst[4] = {7, 7, 7, 7};
    EXPECT_EQ(wire_get_bytes(r, dst, 4), 0);
    EXPECT_EQ(r.err, 1u);
    EXPECT_EQ(dst[0] | dst[1] | dst[2] | dst[3], 0);
}

// The name field takes 16 characters and the terminator. The other four are dropped but still
// skipped: the position goes to 2 + 20 = 22, so the next read meets the 0x5A marker and not the
// letter Q.
TEST(WireReader, StringLongerThanCapacityIsCutAndSkipped) {
    bytes in = {20, 0};
    for (int i = 0; i < 20; ++i)
        in.push_back(static_cast<uint8_t>('A' + i));
    in.push_back(0x5A);
    wire_buf r = reader_over(in);
    char name[NAME_FIELD_SIZE];
    wire_get_string(r, name, sizeof name);
    EXPECT_EQ(std::string(name), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(r.pos, 22u);
    EXPECT_EQ(wire_get_u8(r), 0x5A);
    EXPECT_EQ(r.err, 0u);
}

// A failed read leaves an empty string when the destination has room for the terminator. With
// capacity 0 not even that fits, so nothing may be written.
TEST(WireReader, StringFailures) {
    {  // prefix says 10, only 4 bytes follow
        bytes in = {10, 0, 'a', 'b', 'c', 'd'};
        wire_buf r = reader_over(in);
        char dst[32] = "stale";
        wire_get_string(r, dst, sizeof dst);
        EXPECT_EQ(r.err, 1u);
        EXPECT_EQ(dst[0], 0);
    }
    {  // zero capacity: error, destination untouched, prefix consumed
        bytes in = {1, 0, 'a'};
        wire_buf r = reader_over(in);
        char dst[4] = "xyz";
        wire_get_string(r, dst, 0);
        EXPECT_EQ(r.err, 1u);
        EXPECT_EQ(std::string(dst), "xyz");
        EXPECT_EQ(r.pos, 2u);
    }
    {  // no prefix at all
        bytes in = {1};
        wire_buf r = reader_over(in);
        char dst[4] = "xyz";
        wire_get_string(r, dst, sizeof dst);
        EXPECT_EQ(r.err, 1u);
        EXPECT_EQ(dst[0], 0);
    }
}

// Unlike a string, a blob is not cut to fit: 9,000 bytes for a capacity of 8,192 is an error. Only
// the prefix is consumed, and the destination keeps its old contents at both ends.
TEST(WireReader, BlobAboveCapacityFailsEvenWhenBytesFollow) {
    bytes in = {0x28, 0x23, 0, 0};  // 9,000
    in.resize(4 + 9000, 0xAB);
    wire_buf r = reader_over(in);
    std::vector<uint8_t> dst(8192, 0x11);
    EXPECT_EQ(wire_get_blob(r, dst.data(), 8192), 0u);
    EXPECT_EQ(r.err, 1u);
    EXPECT_EQ(r.pos, 4u);
    EXPECT_EQ(dst[0], 0x11);
    EXPECT_EQ(dst[8191], 0x11);
}

TEST(WireReader, BlobCases) {
    {
        bytes in = {0, 0, 0, 0, 0x77};
        wire_buf r = reader_over(in);
        uint8_t dst[4] = {};
        EXPECT_EQ(wire_get_blob(r, dst, sizeof dst), 0u);
        EXPECT_EQ(r.err, 0u) << "an empty blob is no error";
        EXPECT_EQ(wire_get_u8(r), 0x77);
    }
    {
        // The blob fills the destination exactly, so the capacity check has to include the limit
        // itself.
        bytes in = {3, 0, 0, 0, 'a', 'b', 'c'};
        wire_buf r = reader_over(in);
        uint8_t dst[3] = {};
        EXPECT_EQ(wire_get_blob(r, dst, sizeof dst), 3u);
        EXPECT_EQ(dst[2], 'c');
        EXPECT_EQ(r.pos, 7u);
    }
    {
        // The length fits the capacity but one byte is missing. The first byte of the destination
        // stays 5, whereas a failed wire_get_bytes would have zeroed it.
        bytes in = {3, 0, 0, 0, 'a', 'b'};
        wire_buf r = reader_over(in);
        uint8_t dst[8] = {5, 5};
        EXPECT_EQ(wire_get_blob(r, dst, sizeof dst), 0u);
        EXPECT_EQ(r.err, 1u);
        EXPECT_EQ(dst[0], 5);
    }
}

// A reader works directly on the caller's memory: same pointer, owned 0, and a capacity equal to
// the length.
TEST(WireReader, ReaderInitBorrows) {
    bytes in = {1, 2, 3};
    wire_buf r = reader_over(in);
    EXPECT_EQ(r.data, in.data());
    EXPECT_EQ(r.len, 3u);
    EXPECT_EQ(r.cap, 3u);
    EXPECT_EQ(r.owned, 0u);
    // Writing into a reader must not hand the caller's bytes to the allocator.
    wire_put_bytes(r, "abcd", 4);
    EXPECT_EQ(r.err, 1u);
    EXPECT_EQ(r.data, in.data());
}

}  // namespace
