// Fuzzes the relay header: unpack leaves short input alone, accepts exactly
// magic 0x5256 with version 1, and pack reproduces the 16 bytes it read.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const relay_header sentinel{0x1111, 0x2222, 0x3333, 0x4444, 0x55555555, 0x6666, 0x77, 0x88};
    relay_header h = sentinel;
    int valid = wire_relay_unpack(data, size, h);
    if (size < RELAY_HEADER_SIZE) {
        FUZZ_CHECK(valid == 0 && std::memcmp(&h, &sentinel, sizeof h) == 0);
        return 0;
    }
    FUZZ_CHECK(valid == (data[0] == 0x56 && data[1] == 0x52 && data[15] == 1 ? 1 : 0));
    uint8_t out[RELAY_HEADER_SIZE];
    wire_relay_pack(out, h);
    FUZZ_CHECK(std::memcmp(out, data, RELAY_HEADER_SIZE) == 0);
    return 0;
}
