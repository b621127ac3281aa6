// Message buffers: the growable writer, the bounds-checked reader, the
// little-endian primitives, the 12-byte frame header and the frame cutter. All of them follow
// the sticky error rule: once `err` is set every put and get is a no-op.
#include <cstdlib>
#include <cstring>

#include "wire/stream.h"
#include "wire/wire.h"

using namespace wire_detail;

namespace {

// Sets `err` when n more bytes cannot be had; the buffer keeps what it holds.
bool reserve(wire_buf& w, uint64_t n) {
    // Refusing after an earlier failure keeps a smaller put from slipping in behind a lost one and
    // shifting the fields that follow.
    if (w.err) return false;
    if (try_reserve(w, n)) return true;
    w.err = 1;
    return false;
}

// The next n unread bytes, or null (with `err` set) when they are not there.
const uint8_t* take(wire_buf& r, uint64_t n) {
    return wire_read_stream{r}.take(n);
}

}  // namespace

bool wire_detail::try_reserve(wire_buf& w, uint64_t n) {
    // Compared by subtraction, because w.len + n could wrap for a huge n; the first test keeps the
    // subtraction from going below zero.
    if (w.len > WIRE_MAX_CAPACITY || n > WIRE_MAX_CAPACITY - w.len) return false;
    uint64_t needed = w.len + n;
    if (needed <= w.cap) return true;
    // Growing borrowed bytes would hand the caller's memory to realloc.
    if (!w.owned && w.data) return false;
    uint64_t next = w.cap == 0 ? WIRE_FIRST_CAPACITY : 2 * w.cap;
    while (next < needed)
        next *= 2;
    if (next > WIRE_MAX_CAPACITY) return false;
    // Held apart from w.data, since a failed realloc leaves the old block alive and the buffer
    // must still own it. The first growth passes null, which allocates.
    void* grown = std::realloc(w.data, next);
    if (!grown) return false;
    w.data = static_cast<uint8_t*>(grown);
    w.cap = next;
    w.owned = 1;
    return true;
}

void wire_writer_init(wire_buf& w) {
    // Overwrites the record without freeing, so a buffer that owns memory must go through
    // wire_free first.
    w = wire_buf{};
    w.owned = 1;
}

void wire_reader_init(wire_buf& r, const void* bytes, uint64_t n) {
    // The reader never writes through `data`; the cast only fits the shared record.
    r.data = static_cast<uint8_t*>(const_cast<void*>(bytes));
    r.len = n;
    r.cap = n;
    r.pos = 0;
    r.err = 0;
    r.owned = 0;
}

void wire_free(wire_buf& b) {
    if (b.owned) std::free(b.data);
    b = wire_buf{};
}

void wire_put_bytes(wire_buf& w, const void* src, uint64_t n) {
    if (!reserve(w, n)) return;
    // With n of 0 both pointers may be null, which memcpy must not be given.
    if (n) std::memcpy(w.data + w.len, src, n);
    w.len += n;
}

void wire_put_u8(wire_buf& w, uint8_t v) {
    wire_put_bytes(w, &v, 1);
}

void wire_put_u16(wire_buf& w, uint16_t v) {
    uint8_t b[2];
    store_u16(b, v);
    wire_put_bytes(w, b, sizeof b);
}

void wire_put_u32(wire_buf& w, uint32_t v) {
    uint8_t b[4];
    store_u32(b, v);
    wire_put_bytes(w, b, sizeof b);
}

void wire_put_u64(wire_buf& w, uint64_t v) {
    uint8_t b[8];
    store_u64(b, v);
    wire_put_bytes(w, b, sizeof b);
}

void wire_put_blob(wire_buf& w, const void* src, uint32_t n) {
    wire_put_u32(w, n);
    wire_put_bytes(w, src, n);
}

// Null is written as an empty string and long text is cut to WIRE_STRING_MAX without setting err;
// no closing zero is sent.
void wire_put_string(wire_buf& w, const char* text) {
    uint64_t n = text ? std::strlen(text) : 0;
    if (n > WIRE_STRING_MAX) n = WIRE_STRING_MAX;
    wire_put_u16(w, static_cast<uint16_t>(n));
    wire_put_bytes(w, text, n);
}

int wire_get_bytes(wire_buf& r, void* dst, uint64_t n) {
    const uint8_t* p = take(r, n);
    if (!p) {
        if (n) std::memset(dst, 0, n);
        return 0;
    }
    if (n) std::memcpy(dst, p, n);
    return 1;
}

// A 0 can be a real value or a failed read; r.err tells them apart. The wider integer getters
// below work the same way.
uint8_t wire_get_u8(wire_buf& r) {
    const uint8_t* p = take(r, 1);
    return p ? p[0] : 0;
}

uint16_t wire_get_u16(wire_buf& r) {
    const uint8_t* p = take(r, 2);
    return p ? load_u16(p) : 0;
}

uint32_t wire_get_u32(wire_buf& r) {
    const uint8_t* p = take(r, 4);
    return p ? load_u32(p) : 0;
}

uint64_t wire_get_u64(wire_buf& r) {
    const uint8_t* p = take(r, 8);
    return p ? load_u64(p) : 0;
}

uint32_t wire_get_blob(wire_buf& r, void* dst, uint32_t capacity) {
    uint32_t n = wire_get_u32(r);
    if (r.err) return 0;
    // A blob that does not fit is an error, not a cut, and dst is left as it was.
    if (n > capacity) {
        r.err = 1;
        return 0;
    }
    const uint8_t* p = take(r, n);
    if (!p || n == 0) return 0;
    std::memcpy(dst, p, n);
    return n;
}

void wire_get_string(wire_buf& r, char* dst, uint64_t capacity) {
    uint16_t n = wire_get_u16(r);
    if (r.err) {
        if (capacity > 0) dst[0] = 0;
        return;
    }
    if (capacity == 0) {
        r.err = 1;
        return;
    }
    const uint8_t* p = take(r, n);
    if (!p) {
        dst[0] = 0;
        return;
    }
    // The whole string has been consumed, so the next field is read from the right place even when
    // the copy is cut: capacity 4 keeps 3 of 6 bytes and the zero.
    uint64_t kept = n < capacity - 1 ? n : capacity - 1;
    if (kept) std::memcpy(dst, p, kept);
    dst[kept] = 0;
}

void wire_begin(wire_buf& w, uint16_t type, uint32_t request_id) {
    wire_put_u32(w, 0);
    wire_put_u16(w, type);
    wire_put_u16(w, 0);
    wire_put_u32(w, request_id);
}

void wire_finish(wire_buf& w) {
    if (w.err || w.len < WIRE_HEADER_SIZE) return;
    // Written at the buffer's start, so the buffer must hold a single frame; 20 bytes in total
    // give a length of 8.
    store_u32(w.data, static_cast<uint32_t>(w.len - WIRE_HEADER_SIZE));
}

// The caller must provide at least 12 readable bytes; on -1 neither output is written.
int64_t wire_parse_header(const uint8_t* bytes, uint16_t* type, uint32_t* request_id) {
    uint32_t length = load_u32(bytes);
    if (length > WIRE_MAX_PAYLOAD) return -1;
    if (type) *type = load_u16(bytes + 4);
    if (request_id) *request_id = load_u32(bytes + 8);
    return length;
}

int wire_cut_frame(const uint8_t* bytes, uint64_t n, wire_frame& f) {
    if (n < WIRE_HEADER_SIZE) return 0;
    int64_t len = wire_parse_header(bytes, &f.type, &f.request_id);
    if (len < 0) return -1;
    f.payload = bytes + WIRE_HEADER_SIZE;
    f.payload_len = static_cast<uint32_t>(len);
    f.size = WIRE_HEADER_SIZE + static_cast<uint64_t>(len);
    // On 0 after a full header, f already holds the size to wait for; f.payload points into the
    // caller's bytes.
    return n >= f.size ? 1 : 0;
}
