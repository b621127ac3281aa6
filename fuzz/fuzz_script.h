// Shared by the request-path fuzz targets: the input read as a script of
// bytes (reads past its end give 0), and the fixed random sequence that
// makes a crash replay with the same tokens.
#pragma once

#include <cstddef>
#include <cstdint>

struct fuzz_script {
    const uint8_t* p;
    size_t n;
    bool empty() const { return n == 0; }
    uint8_t byte() {
        if (!n) return 0;
        n--;
        return *p++;
    }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t u32() { return static_cast<uint32_t>(u16() | static_cast<uint32_t>(u16()) << 16); }
    // Up to `want` bytes where they stand.
    size_t take(size_t want, const uint8_t** out) {
        size_t k = want < n ? want : n;
        *out = p;
        p += k;
        n -= k;
        return k;
    }
};

inline bool fuzz_fixed_random(void* dst, size_t n) {
    static uint64_t state = 0x9e3779b97f4a7c15;
    auto* p = static_cast<uint8_t*>(dst);
    for (size_t i = 0; i < n; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        p[i] = static_cast<uint8_t>(state >> 56);
    }
    return true;
}
