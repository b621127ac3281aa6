// Fuzzes the frame header and the reader primitives: the header parse against
// a re-encoded header, then the payload read by a sequence of gets that the
// input chooses, checking the sticky error rule after every one.
#include "fuzz_support.h"

namespace {

void check_header(const uint8_t* data) {
    uint16_t type = 0;
    uint32_t request_id = 0;
    uint32_t raw = static_cast<uint32_t>(data[0] | data[1] << 8 | data[2] << 16) | uint32_t{data[3]} << 24;
    int64_t length = wire_parse_header(data, &type, &request_id);
    FUZZ_CHECK((length < 0) == (raw > WIRE_MAX_PAYLOAD));
    if (length < 0) return;
    FUZZ_CHECK(length == raw);

    wire_buf w;
    wire_writer_init(w);
    wire_begin(w, type, request_id);
    static const std::vector<uint8_t> zeros(WIRE_MAX_PAYLOAD, 0);
    wire_put_bytes(w, zeros.data(), static_cast<uint64_t>(length));
    wire_finish(w);
    // The largest writer is 262,144 bytes, so the largest payloads cannot be built.
    if (WIRE_HEADER_SIZE + static_cast<uint64_t>(length) > WIRE_MAX_MESSAGE) {
        FUZZ_CHECK(w.err == 1);
    } else {
        FUZZ_CHECK(w.err == 0);
        // Bytes 6 and 7 are reserved: written as 0, ignored when read.
        FUZZ_CHECK(std::memcmp(w.data, data, 6) == 0 && w.data[6] == 0 && w.data[7] == 0);
        FUZZ_CHECK(std::memcmp(w.data + 8, data + 8, 4) == 0);
    }
    wire_free(w);
}

void read_one(wire_buf& r, uint8_t op, uint8_t arg) {
    static uint8_t sink[70000];
    switch (op % 7) {
        case 0:
            wire_get_u8(r);
            break;
        case 1:
            wire_get_u16(r);
            break;
        case 2:
            wire_get_u32(r);
            break;
        case 3:
            wire_get_u64(r);
            break;
        case 4:
            wire_get_bytes(r, sink, arg);
            break;
        case 5:
            wire_get_blob(r, sink, uint32_t{arg} * 16);
            break;
        default: {
            char* text = reinterpret_cast<char*>(sink);
            wire_get_string(r, text, arg);
            if (arg > 0) FUZZ_CHECK(std::strlen(text) < arg);
            if (r.err && arg > 0) FUZZ_CHECK(text[0] == 0);
        }
    }
}

void check_reads(const uint8_t* data, size_t size) {
    // The first bytes are the script, the rest the payload it reads.
    size_t script = size < 32 ? size / 2 : 16;
    wire_buf r;
    wire_reader_init(r, data + script, size - script);
    for (size_t i = 0; i + 1 < script; i += 2) {
        uint32_t was_err = r.err;
        uint64_t was_pos = r.pos;
        read_one(r, data[i], data[i + 1]);
        FUZZ_CHECK(r.pos <= r.len);
        if (was_err) FUZZ_CHECK(r.err == 1 && r.pos == was_pos);
    }
    wire_free(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= WIRE_HEADER_SIZE) check_header(data);
    check_reads(data, size);
    return 0;
}
