// The 16-byte header of every relay datagram. The server only unpacks it (and
// forwards datagrams unchanged); packing is the game client's side.
#include "wire/stream.h"
#include "wire/wire.h"

using namespace wire_detail;

void wire_relay_pack(uint8_t* dst, const relay_header& h) {
    store_u16(dst + 0, h.magic);
    store_u16(dst + 2, h.src_address);
    store_u16(dst + 4, h.dst_address);
    store_u16(dst + 6, h.aux1);
    store_u32(dst + 8, h.aux2);
    store_u16(dst + 12, h.aux3);
    dst[14] = h.kind;
    dst[15] = h.version;
}

int wire_relay_unpack(const uint8_t* src, uint64_t length, relay_header& h) {
    if (length < RELAY_HEADER_SIZE) return 0;
    h.magic = load_u16(src + 0);
    h.src_address = load_u16(src + 2);
    h.dst_address = load_u16(src + 4);
    h.aux1 = load_u16(src + 6);
    h.aux2 = load_u32(src + 8);
    h.aux3 = load_u16(src + 12);
    h.kind = src[14];
    h.version = src[15];
    return h.magic == RELAY_MAGIC && h.version == RELAY_VERSION ? 1 : 0;
}
