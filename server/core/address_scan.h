// The scan of a compact array of the 256 slots' virtual addresses: the lobby
// scans its own copy (S.slot_addresses), the relay the copy in its published
// table. Both look up two addresses for every datagram.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The first index at or after `from` whose entry is `address`, or `count`
// when there is none. `count` is a multiple of 32.
inline int scan_addresses(const uint16_t* addresses, int count, uint16_t address, int from) {
    int i = from;
#if defined(__SSE2__)
    // Thirty-two addresses per step.
    const __m128i wanted = _mm_set1_epi16(static_cast<short>(address));
    auto hits_at = [&](int at) {
        __m128i group = _mm_loadu_si128(reinterpret_cast<const __m128i*>(addresses + at));
        return _mm_cmpeq_epi16(group, wanted);
    };
    for (; i % 32 != 0 && i < count; ++i)
        if (addresses[i] == address) return i;
    for (; i < count; i += 32) {
        __m128i any = _mm_or_si128(_mm_or_si128(hits_at(i), hits_at(i + 8)),
                                   _mm_or_si128(hits_at(i + 16), hits_at(i + 24)));
        if (!_mm_movemask_epi8(any)) continue;
        for (int at = i; at < i + 32; at += 8) {
            int hits = _mm_movemask_epi8(hits_at(at));
            if (hits) return at + __builtin_ctz(static_cast<unsigned>(hits)) / 2;
        }
    }
    return count;
#else
    for (; i < count; ++i)
        if (addresses[i] == address) return i;
    return count;
#endif
}
