// Internal to the wire library: the two byte sinks the encoders are written
// against, and the helper that picks one. A record whose whole size fits is
// written in one reservation through raw stores; one that does not fit goes
// through the checked puts, so it fails at exactly the field where a
// field-by-field writer would.
#pragma once

#include <cstring>

#include "wire/wire.h"

namespace wire_detail {

// Grows `w` so that n more bytes fit, by the writer's doubling rule. Returns
// false (and leaves `err` alone) when that is impossible.
bool try_reserve(wire_buf& w, uint64_t n);

inline void store_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void store_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void store_u64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint16_t load_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t load_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t load_u64(const uint8_t* p) {
    return static_cast<uint64_t>(load_u32(p)) | (static_cast<uint64_t>(load_u32(p + 4)) << 32);
}

// The messages' write stream, with the blob and string forms the encoders use.
struct checked_sink : wire_write_stream {
    void blob(const void* src, uint32_t n) { wire_put_blob(w, src, n); }
    // A string whose length the caller has already bounded to 65,535.
    void string(const void* src, uint16_t n) {
        wire_put_u16(w, n);
        wire_put_bytes(w, src, n);
    }
};

// Writes into space reserved beforehand; never checks a bound.
struct raw_sink {
    uint8_t* p;
    void u8(uint8_t v) { *p++ = v; }
    void u16(uint16_t v) {
        store_u16(p, v);
        p += 2;
    }
    void u32(uint32_t v) {
        store_u32(p, v);
        p += 4;
    }
    void u64(uint64_t v) {
        store_u64(p, v);
        p += 8;
    }
    void blob(const void* src, uint32_t n) {
        u32(n);
        if (n) std::memcpy(p, src, n);
        p += n;
    }
    void string(const void* src, uint16_t n) {
        u16(n);
        if (n) std::memcpy(p, src, n);
        p += n;
    }
};

// Counts what an encoder writes, so that every size follows from its encoder.
struct size_sink {
    uint64_t size = 0;
    void u8(uint8_t) { size += 1; }
    void u16(uint16_t) { size += 2; }
    void u32(uint32_t) { size += 4; }
    void u64(uint64_t) { size += 8; }
    void blob(const void*, uint32_t n) { size += 4 + uint64_t{n}; }
    void string(const void*, uint16_t n) { size += 2 + uint64_t{n}; }
};

template <class Encode>
uint64_t measure(Encode encode) {
    size_sink sink;
    encode(sink);
    return sink.size;
}

// Appends `size` bytes produced by `encode(sink)`; `size` must be exactly what
// the encoder writes.
template <class Encode>
void put_sized(wire_buf& w, uint64_t size, Encode encode) {
    if (w.err) return;
    if (try_reserve(w, size)) {
        raw_sink sink{w.data + w.len};
        encode(sink);
        w.len += size;
        return;
    }
    checked_sink sink{{w}};
    encode(sink);
}

inline uint32_t entry_len(const bin_entry& e) {
    return e.len < ATTR_VALUE_MAX ? e.len : ATTR_VALUE_MAX;
}

inline uint16_t list_count(uint16_t count) {
    return count < LIST_MAX_ENTRIES ? count : static_cast<uint16_t>(LIST_MAX_ENTRIES);
}

template <class Sink>
void encode_bin_list(Sink& s, const bin_list& list) {
    uint16_t n = list_count(list.count);
    s.u16(n);
    for (uint16_t i = 0; i < n; ++i) {
        const bin_entry& e = list.entries[i];
        s.u16(e.key);
        s.blob(e.value.data(), entry_len(e));
    }
}

template <class Sink>
void encode_int_list(Sink& s, const int_list& list) {
    uint16_t n = list_count(list.count);
    s.u16(n);
    for (uint16_t i = 0; i < n; ++i) {
        s.u16(list.entries[i].key);
        s.u32(list.entries[i].value);
    }
}

inline uint64_t bin_list_size(const bin_list& list) {
    return measure([&](auto& sink) { encode_bin_list(sink, list); });
}

inline uint64_t int_list_size(const int_list& list) {
    return measure([&](auto& sink) { encode_int_list(sink, list); });
}

}  // namespace wire_detail
