// The streams that the message layouts (wire/messages.h) and the wire
// library's own record encoders run over. A layout names its fields once, in
// wire order; the same function then writes them through the checked write
// stream, reads them through the read stream with the sticky error rule, or
// counts their bytes through the size stream. An encoder whose size is known
// beforehand writes through the raw stream into one reservation instead
// (wire_detail::put_measured) and falls back to the checked stream when that
// reservation cannot be had, so it fails at exactly the field where a
// field-by-field writer would.
//
// Lists, records and the search query are layouts of the same kind: their
// field functions (wire_detail::bin_list_fields and the like, and those in
// records.cpp and search.cpp) run over these streams too. A fixed array with
// its count is one field, `counted`: the read stream refuses a count above
// the array's size, and the write streams fail on one, as the size stream
// notes, so that no record is ever sent other than it stands.
//
// The streams know the records of wire/wire.h. The field types of one side
// come in through free functions that a stream calls by argument-dependent
// lookup, each taking the stream first: wire_string, wire_blob, wire_member,
// wire_room (reading and writing) and wire_items (reading). The server's
// fixed fields have theirs in server/, the client's strings and vectors in
// client/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "wire/wire.h"

// ---------------------------------------------------------------- byte order and lists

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

// The valid bytes of a fixed value field; a larger length is written as the
// field's size, as wire_bin_set stores it.
template <size_t N>
uint32_t value_len(uint32_t len) {
    return len < N ? len : static_cast<uint32_t>(N);
}

// The attribute lists, in wire order; List is const when written.
template <class Stream, class List>
void bin_list_fields(Stream& s, List& list) {
    s.counted(list.count, list.entries, [](auto& in, auto& e) {
        in.u16(e.key);
        in.value(e.len, e.value);
    });
}

template <class Stream, class List>
void int_list_fields(Stream& s, List& list) {
    s.counted(list.count, list.entries, [](auto& in, auto& e) {
        in.u16(e.key);
        in.u32(e.value);
    });
}

}  // namespace wire_detail

// ---------------------------------------------------------------- streams

// Appends the fields to a writer, each put checked against the writer's
// bounds; the sticky error rule makes a failed put end the message.
struct wire_write_stream {
    wire_buf& w;

    void u8(uint8_t v) { wire_put_u8(w, v); }
    void u16(uint16_t v) { wire_put_u16(w, v); }
    void u32(uint32_t v) { wire_put_u32(w, v); }
    void u64(uint64_t v) { wire_put_u64(w, v); }
    // A field whose value the protocol fixes; readers skip it.
    void fixed_u8(uint8_t v) { u8(v); }
    void fixed_u16(uint16_t v) { u16(v); }
    void fixed_u32(uint32_t v) { u32(v); }
    void fixed_u64(uint64_t v) { u64(v); }
    // A u32 that only some senders add at the very end.
    void trailing_u32(const std::optional<uint32_t>& v) {
        if (v) u32(*v);
    }
    // A C string, cut to WIRE_STRING_MAX bytes; null is empty.
    void string(const char* text) { wire_put_string(w, text); }
    // A string whose length the caller has already bounded.
    void string(const void* src, uint16_t n) {
        wire_put_u16(w, n);
        wire_put_bytes(w, src, n);
    }
    void blob(const void* src, uint32_t n) { wire_put_blob(w, src, n); }
    // Anything with data() and size().
    template <class Bytes>
    void blob(const Bytes& b) {
        if (!count_fits(b.size(), UINT32_MAX)) return;
        wire_put_blob(w, b.data(), static_cast<uint32_t>(b.size()));
    }
    // The empty blob that closes several events.
    void empty_blob() { wire_put_blob(w, nullptr, 0); }
    void list(const bin_list& l) { wire_put_bin_list(w, l); }
    void ints(const int_list& l) { wire_put_int_list(w, l); }
    void member(const member_info& m) { wire_put_member(w, m); }
    void room(const room_info& r) { wire_put_room(w, r); }
    void search(const room_search& q) { wire_put_search(w, q); }
    void relay(const relay_header& h) {
        uint8_t b[RELAY_HEADER_SIZE];
        wire_relay_pack(b, h);
        wire_put_bytes(w, b, sizeof b);
    }
    // A u16 count and the first `count` entries of a fixed array. A count
    // above the array's size fails the write, as the read stream refuses it.
    template <class T, size_t N, class Item>
    void counted(uint16_t count, const std::array<T, N>& items, Item item) {
        if (!count_fits(count, N)) return;
        u16(count);
        for (uint16_t i = 0; i < count; ++i)
            item(*this, items[i]);
    }
    // A blob of the first `len` bytes of a fixed value field.
    template <size_t N>
    void value(uint32_t len, const std::array<uint8_t, N>& bytes) {
        blob(bytes.data(), wire_detail::value_len<N>(len));
    }
    // A u16 or u32 count, then the items (anything with size() and []). A
    // count beyond `most`, or beyond what its field carries, fails the write
    // as the read stream would refuse it.
    template <class Items, class Item>
    void items16(const Items& items, Item item) {
        if (!count_fits(items.size(), UINT16_MAX)) return;
        u16(static_cast<uint16_t>(items.size()));
        for (size_t i = 0; i < items.size(); ++i)
            item(*this, items[i]);
    }
    template <class Items, class Item>
    void items32(const Items& items, uint32_t most, Item item) {
        if (!count_fits(items.size(), most)) return;
        u32(static_cast<uint32_t>(items.size()));
        for (size_t i = 0; i < items.size(); ++i)
            item(*this, items[i]);
    }
    // The field types of one side.
    template <class T>
    void string(const T& v) {
        wire_string(*this, v);
    }
    template <class T>
    void member(const T& v) {
        wire_member(*this, v);
    }
    template <class T>
    void room(const T& v) {
        wire_room(*this, v);
    }

  private:
    bool count_fits(uint64_t n, uint64_t most) {
        if (n <= most) return true;
        w.err = 1;
        return false;
    }
};

// Writes into space reserved beforehand; never checks a bound. Takes the
// fields that the record encoders write.
struct wire_raw_stream {
    uint8_t* p;

    void u8(uint8_t v) { *p++ = v; }
    void u16(uint16_t v) {
        wire_detail::store_u16(p, v);
        p += 2;
    }
    void u32(uint32_t v) {
        wire_detail::store_u32(p, v);
        p += 4;
    }
    void u64(uint64_t v) {
        wire_detail::store_u64(p, v);
        p += 8;
    }
    void string(const void* src, uint16_t n) {
        u16(n);
        if (n) std::memcpy(p, src, n);
        p += n;
    }
    void blob(const void* src, uint32_t n) {
        u32(n);
        if (n) std::memcpy(p, src, n);
        p += n;
    }
    void list(const bin_list& l) { wire_detail::bin_list_fields(*this, l); }
    void ints(const int_list& l) { wire_detail::int_list_fields(*this, l); }
    // Only after the size stream has found every count within its array.
    template <class T, size_t N, class Item>
    void counted(uint16_t count, const std::array<T, N>& items, Item item) {
        u16(count);
        for (uint16_t i = 0; i < count; ++i)
            item(*this, items[i]);
    }
    template <size_t N>
    void value(uint32_t len, const std::array<uint8_t, N>& bytes) {
        blob(bytes.data(), wire_detail::value_len<N>(len));
    }
};

// Counts the bytes that the write stream (or the raw one) would append, so
// that every size follows from its encoder. A count above its array's size
// sets `over`: that record cannot be written, and `size` then counts only the
// bytes in front of that count's items.
struct wire_size_stream {
    uint64_t size = 0;
    bool over = false;

    constexpr void u8(uint8_t) { size += 1; }
    constexpr void u16(uint16_t) { size += 2; }
    constexpr void u32(uint32_t) { size += 4; }
    constexpr void u64(uint64_t) { size += 8; }
    constexpr void fixed_u8(uint8_t) { size += 1; }
    constexpr void fixed_u16(uint16_t) { size += 2; }
    constexpr void fixed_u32(uint32_t) { size += 4; }
    constexpr void fixed_u64(uint64_t) { size += 8; }
    constexpr void trailing_u32(const std::optional<uint32_t>& v) { size += v ? 4u : 0u; }
    void string(const char* text) {
        size_t n = text ? std::strlen(text) : 0;
        size += 2 + (n < WIRE_STRING_MAX ? n : WIRE_STRING_MAX);
    }
    constexpr void string(const void*, uint16_t n) { size += 2 + uint64_t{n}; }
    constexpr void blob(const void*, uint32_t n) { size += 4 + uint64_t{n}; }
    template <class Bytes>
    constexpr void blob(const Bytes& b) {
        size += 4 + static_cast<uint64_t>(b.size());
    }
    constexpr void empty_blob() { size += 4; }
    void list(const bin_list& l) { wire_detail::bin_list_fields(*this, l); }
    void ints(const int_list& l) { wire_detail::int_list_fields(*this, l); }
    template <class T, size_t N, class Item>
    constexpr void counted(uint16_t count, const std::array<T, N>& items, Item item) {
        size += 2;
        if (count > N || over) {
            over = true;
            return;
        }
        for (uint16_t i = 0; i < count; ++i)
            item(*this, items[i]);
    }
    template <size_t N>
    constexpr void value(uint32_t len, const std::array<uint8_t, N>&) {
        size += 4 + uint64_t{wire_detail::value_len<N>(len)};
    }
    void member(const member_info& m) { size += wire_member_size(m); }
    void room(const room_info& r) { size += wire_room_size(r); }
    void search(const room_search& q) { size += wire_search_size(q); }
    constexpr void relay(const relay_header&) { size += RELAY_HEADER_SIZE; }
    template <class Items, class Item>
    constexpr void items16(const Items& items, Item item) {
        size += 2;
        for (size_t i = 0; i < items.size(); ++i)
            item(*this, items[i]);
    }
    template <class Items, class Item>
    constexpr void items32(const Items& items, uint32_t, Item item) {
        size += 4;
        for (size_t i = 0; i < items.size(); ++i)
            item(*this, items[i]);
    }
    template <class T>
    void string(const T& v) {
        wire_string(*this, v);
    }
    template <class T>
    void member(const T& v) {
        wire_member(*this, v);
    }
    template <class T>
    void room(const T& v) {
        wire_room(*this, v);
    }
};

// Reads the fields from a reader. Once `err` is set every field reads as 0
// or empty, so a record is always filled whole.
struct wire_read_stream {
    wire_buf& r;

    void u8(uint8_t& v) { v = wire_get_u8(r); }
    void u16(uint16_t& v) { v = wire_get_u16(r); }
    void u32(uint32_t& v) { v = wire_get_u32(r); }
    void u64(uint64_t& v) { v = wire_get_u64(r); }
    void fixed_u8(uint8_t) { wire_get_u8(r); }
    void fixed_u16(uint16_t) { wire_get_u16(r); }
    void fixed_u32(uint32_t) { wire_get_u32(r); }
    void fixed_u64(uint64_t) { wire_get_u64(r); }
    void trailing_u32(std::optional<uint32_t>& v) {
        v.reset();
        if (!r.err && r.len - r.pos >= 4) v = wire_get_u32(r);
    }
    // Read so that a payload cut short counts as malformed.
    void empty_blob() {
        uint32_t n = wire_get_u32(r);
        if (n) take(n);
    }
    void list(bin_list& l) { wire_get_bin_list(r, l); }
    void ints(int_list& l) { wire_get_int_list(r, l); }
    // The count, then that many entries; a count above the array's size is
    // refused before any entry is read. `count` is set only once every entry
    // has read, so a failed array shows no entries.
    template <class T, size_t N, class Item>
    void counted(uint16_t& count, std::array<T, N>& items, Item item) {
        count = 0;
        uint16_t n = wire_get_u16(r);
        if (n > N) r.err = 1;
        for (uint16_t i = 0; i < n && !r.err; ++i)
            item(*this, items[i]);
        if (!r.err) count = n;
    }
    // A blob into a fixed value field; one above its size is refused, never cut.
    template <size_t N>
    void value(uint32_t& len, std::array<uint8_t, N>& bytes) {
        len = wire_get_blob(r, bytes.data(), static_cast<uint32_t>(N));
    }
    void member(member_info& m) { wire_get_member(r, m); }
    void room(room_info& room) { wire_get_room(r, room); }
    void search(room_search& q) { wire_get_search(r, q); }
    // Filled whenever the 16 bytes are there; magic and version are the caller's.
    void relay(relay_header& h) {
        const uint8_t* p = take(RELAY_HEADER_SIZE);
        if (p) wire_relay_unpack(p, RELAY_HEADER_SIZE, h);
    }
    // The count, then the items: wire_items(stream, items, count, item) reads
    // them. A count beyond `most` is refused before any item is read.
    template <class Items, class Item>
    void items16(Items& items, Item item) {
        counted(items, wire_get_u16(r), UINT16_MAX, item);
    }
    template <class Items, class Item>
    void items32(Items& items, uint32_t most, Item item) {
        counted(items, wire_get_u32(r), most, item);
    }
    template <class T>
    void string(T& v) {
        wire_string(*this, v);
    }
    template <class T>
    void blob(T& v) {
        wire_blob(*this, v);
    }
    template <class T>
    void member(T& v) {
        wire_member(*this, v);
    }
    template <class T>
    void room(T& v) {
        wire_room(*this, v);
    }

    // The next n bytes where they stand, or null (with `err` set) when they
    // are not all there.
    const uint8_t* take(uint64_t n) {
        if (r.err || r.pos > r.len || n > r.len - r.pos) {
            r.err = 1;
            return nullptr;
        }
        const uint8_t* p = r.data + r.pos;
        r.pos += n;
        return p;
    }

  private:
    template <class Items, class Item>
    void counted(Items& items, uint32_t n, uint32_t most, Item item) {
        if (n > most) r.err = 1;
        wire_items(*this, items, r.err ? 0 : n, item);
    }
};

// ---------------------------------------------------------------- fast paths

namespace wire_detail {

template <class Encode>
wire_size_stream measure_stream(Encode encode) {
    wire_size_stream s;
    encode(s);
    return s;
}

template <class Encode>
uint64_t measure(Encode encode) {
    return measure_stream(encode).size;
}

// Appends what `encode(stream)` writes: measured first, then written into one
// reservation. A record that cannot be had in one (too large, or a count above
// its array) goes through the checked stream, which fails at that field.
template <class Encode>
void put_measured(wire_buf& w, Encode encode) {
    if (w.err) return;
    wire_size_stream size = measure_stream(encode);
    if (!size.over && try_reserve(w, size.size)) {
        wire_raw_stream s{w.data + w.len};
        encode(s);
        w.len += size.size;
        return;
    }
    wire_write_stream s{w};
    encode(s);
}

}  // namespace wire_detail

// ---------------------------------------------------------------- running a layout

// Msg names the message (a layout of wire/messages.h); Record is whatever
// holds fields of the names its layout uses.
template <class Msg, class Record>
void wire_put_payload(wire_buf& w, const Record& m) {
    wire_write_stream s{w};
    Msg::fields(s, m);
}

template <class Msg, class Record>
void wire_get_payload(wire_buf& r, Record& m) {
    wire_read_stream s{r};
    Msg::fields(s, m);
}

template <class Msg, class Record>
constexpr uint64_t wire_payload_size(const Record& m) {
    wire_size_stream s;
    Msg::fields(s, m);
    return s.size;
}

// A whole frame: header, payload, length. `type` is for the layouts that
// more than one message type shares.
template <class Msg, class Record>
void wire_put_frame(wire_buf& w, uint16_t type, uint32_t request_id, const Record& m) {
    wire_begin(w, type, request_id);
    wire_put_payload<Msg>(w, m);
    wire_finish(w);
}

template <class Msg, class Record>
void wire_put_message(wire_buf& w, uint32_t request_id, const Record& m) {
    wire_put_frame<Msg>(w, Msg::TYPE, request_id, m);
}
