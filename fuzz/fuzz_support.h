// Shared by the decoder fuzz targets: encoding into a vector, the check that
// ends a run, and the record equality that the wire tests use.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/wire/same_records.h"
#include "wire/wire.h"

#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

template <class Put>
std::vector<uint8_t> fuzz_encode(Put put) {
    wire_buf w;
    wire_writer_init(w);
    put(w);
    FUZZ_CHECK(w.err == 0);
    std::vector<uint8_t> out(w.data, w.data + w.len);
    wire_free(w);
    return out;
}

// An encoding matches the input it came from byte for byte unless the decoder
// shortened something (a name cut to 16 bytes or ended early by a NUL); then
// it is strictly shorter.
inline void fuzz_check_reencoding(const std::vector<uint8_t>& out, const uint8_t* in, uint64_t consumed) {
    if (out.size() == consumed) {
        FUZZ_CHECK(consumed == 0 || std::memcmp(out.data(), in, consumed) == 0);
    } else {
        FUZZ_CHECK(out.size() < consumed);
    }
}
