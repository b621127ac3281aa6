// Fuzzes the attribute list decoders: a bin_list, then an int_list from the
// bytes behind it. A decoded list re-encodes to exactly the bytes it was read
// from; a failed one shows no entries.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bin_list bins, bins_again;
    int_list ints, ints_again;
    wire_buf r;
    wire_reader_init(r, data, size);

    wire_get_bin_list(r, bins);
    if (r.err) {
        FUZZ_CHECK(bins.count == 0);
        return 0;
    }
    uint64_t bins_end = r.pos;
    auto out = fuzz_encode([&](wire_buf& w) { wire_put_bin_list(w, bins); });
    FUZZ_CHECK(out.size() == bins_end && std::memcmp(out.data(), data, bins_end) == 0);
    wire_buf again;
    wire_reader_init(again, out.data(), out.size());
    wire_get_bin_list(again, bins_again);
    FUZZ_CHECK(again.err == 0 && same_list(bins, bins_again));

    wire_get_int_list(r, ints);
    if (r.err) {
        FUZZ_CHECK(ints.count == 0);
        return 0;
    }
    out = fuzz_encode([&](wire_buf& w) { wire_put_int_list(w, ints); });
    FUZZ_CHECK(out.size() == r.pos - bins_end && std::memcmp(out.data(), data + bins_end, out.size()) == 0);
    wire_reader_init(again, out.data(), out.size());
    wire_get_int_list(again, ints_again);
    FUZZ_CHECK(again.err == 0 && same_list(ints, ints_again));
    return 0;
}
