// The host's random source, as the core draws relay tokens from it.
#include <gtest/gtest.h>

#include "core.h"
#include "platform.h"

namespace {

TEST(Random64, FromTheHostsSourceIsNeverZeroAndNotASequence) {
    server_io io{};
    io.fill_random = platform_fill_random;
    core_reset(io);
    uint64_t prev = random64();
    int same_xorshift_step = 0;
    for (int i = 0; i < 1000; ++i) {
        uint64_t v = random64();
        ASSERT_NE(v, 0u);
        uint64_t x = prev;
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        same_xorshift_step += x == v;
        prev = v;
    }
    EXPECT_EQ(same_xorshift_step, 0);
}

}  // namespace
