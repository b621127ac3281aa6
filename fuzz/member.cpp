// Fuzzes the member decoder: a decoded member survives encode and decode
// unchanged, and re-encodes to its input unless its name was shortened.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static member_info m, again;
    wire_buf r;
    wire_reader_init(r, data, size);
    wire_get_member(r, m);
    if (r.err) {
        FUZZ_CHECK(m.member_attrs.count == 0);
        return 0;
    }
    FUZZ_CHECK(std::strlen(m.name) < NAME_FIELD_SIZE);
    auto out = fuzz_encode([&](wire_buf& w) { wire_put_member(w, m); });
    fuzz_check_reencoding(out, data, r.pos);

    wire_buf back;
    wire_reader_init(back, out.data(), out.size());
    wire_get_member(back, again);
    FUZZ_CHECK(back.err == 0 && back.pos == out.size());
    FUZZ_CHECK(same_member(m, again));
    return 0;
}
