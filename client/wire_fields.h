// The client's field types on the message streams (wire/stream.h): strings,
// byte vectors, growing lists and records held by unique_ptr, so that the
// client library reads the layouts of wire/messages.h into records that
// allocate what a reply carries, and writes its requests from them. Reading
// refuses a length or count beyond what the payload can hold before anything
// is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "wire/messages.h"
#include "wire/stream.h"
#include "wire/wire.h"

// Written as its C string would be: up to a NUL, at most WIRE_STRING_MAX bytes.
template <class Stream>
void wire_string(Stream& s, const std::string& text) {
    s.string(text.c_str());
}

// Into a std::string: up to the first NUL, as a C string would hold it.
inline void wire_string(wire_read_stream& s, std::string& text) {
    text.clear();
    uint16_t n = wire_get_u16(s.r);
    const uint8_t* p = s.take(n);
    if (s.r.err) return;
    const void* nul = std::memchr(p, 0, n);
    text.assign(reinterpret_cast<const char*>(p),
                nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : n);
}

// Into a vector: as long as the payload can hold.
inline void wire_blob(wire_read_stream& s, std::vector<uint8_t>& b) {
    b.clear();
    uint32_t n = wire_get_u32(s.r);
    const uint8_t* p = s.take(n);
    if (!s.r.err) b.assign(p, p + n);
}

// Every item takes a byte at least: a count beyond what is left is refused
// before anything is allocated.
template <class T, class Item>
void wire_items(wire_read_stream& s, std::vector<T>& items, uint32_t n, Item item) {
    items.clear();
    if (s.r.err) return;
    if (n > s.r.len - s.r.pos) {
        s.r.err = 1;
        return;
    }
    for (uint32_t i = 0; i < n && !s.r.err; ++i)
        item(s, items.emplace_back());
}

template <class Stream>
void wire_member(Stream& s, const std::unique_ptr<member_info>& m) {
    s.member(*m);
}

inline void wire_member(wire_read_stream& s, std::unique_ptr<member_info>& m) {
    m = std::make_unique<member_info>();
    wire_get_member(s.r, *m);
}

template <class Stream>
void wire_room(Stream& s, const std::unique_ptr<room_info>& r) {
    s.room(*r);
}

inline void wire_room(wire_read_stream& s, std::unique_ptr<room_info>& r) {
    r = std::make_unique<room_info>();
    wire_get_room(s.r, *r);
}
