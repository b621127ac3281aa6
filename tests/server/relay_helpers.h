// Datagrams as game clients send them, for the tests of the relay and of the
// per-player figures: a relay header with a filler payload, a registration,
// and the endpoint that recvfrom would report.
#pragma once

#include <cstdint>
#include <vector>

#include "harness.h"

constexpr ipv4_endpoint udp_from(uint16_t port, uint32_t address = ipv4(127, 0, 0, 1)) {
    // network byte order, as recvfrom reports it on a little-endian machine
    return ipv4_endpoint{address, static_cast<uint16_t>((port >> 8) | (port << 8))};
}

inline std::vector<uint8_t> relay_bytes(uint16_t src, uint16_t dst, uint8_t kind,
                                        size_t total = RELAY_HEADER_SIZE) {
    std::vector<uint8_t> bytes(total < RELAY_HEADER_SIZE ? RELAY_HEADER_SIZE : total);
    relay_header h{RELAY_MAGIC, src, dst, 0x1111, 0x22222222, 0x3333, kind, RELAY_VERSION};
    wire_relay_pack(bytes.data(), h);
    for (size_t i = RELAY_HEADER_SIZE; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    bytes.resize(total);
    return bytes;
}

inline void store_le(std::vector<uint8_t>& bytes, size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i)
        bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A registration of `total` bytes; the latency field is written when it fits.
inline std::vector<uint8_t> registration(uint16_t src, uint64_t token, uint16_t port, uint32_t latency = 0,
                                         size_t total = 30) {
    std::vector<uint8_t> bytes = relay_bytes(src, 0, RELAY_REGISTER, total < 30 ? 30 : total);
    store_le(bytes, 16, token, 8);
    store_le(bytes, 24, port, 2);
    store_le(bytes, 26, latency, 4);
    bytes.resize(total);
    return bytes;
}
