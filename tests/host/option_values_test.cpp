// The strict option values: what each kind takes, and the refusal's words.
#include <gtest/gtest.h>

#include "option_values.h"

namespace {

// Both bounds are accepted values: 0 and 604800 (7 * 86400) parse under this rule. The last member
// is the note a refusal appends after a semicolon.
constexpr option_rule SECONDS{option_value_kind::seconds, 0, 7 * 86400, "0: never"};
// Without a note, the refusal ends right after the range.
constexpr option_rule WHOLE{option_value_kind::whole, 1, 16, nullptr};

TEST(OptionValues, DurationsTakeWholeSecondsOrOneUnit) {
    const std::pair<const char*, int64_t> accepted[] = {
        {"0", 0},      {"90", 90},     {"90s", 90},        {"15m", 900},       {"2h", 7200},
        {"1d", 86400}, {"7d", 604800}, {"604800", 604800}, {"10080m", 604800}, {"007", 7},
    };
    for (const auto& [text, seconds] : accepted) {
        // -1 lies outside the rule's range, so a parse that returns true without writing its
        // result still fails the comparison.
        int64_t out = -1;
        EXPECT_TRUE(option_parse_value(text, SECONDS, out)) << text;
        EXPECT_EQ(out, seconds) << text;
    }
    // The upper bound holds after the unit is applied: 8d is 691200 and 10081m is 604860, both
    // above 604800. The last two texts test overflow: the first does not fit 64 bits at all, the
    // second is the largest int64_t and overflows only once multiplied by 86400.
    for (const char* text : {"", "s", "1x", "1H", "1 h", "1h30m", "1.5h", "-1", "+1", " 1", "1 ", "8d",
                             "604801", "10081m", "99999999999999999999", "9223372036854775807d"}) {
        int64_t out = -1;
        EXPECT_FALSE(option_parse_value(text, SECONDS, out)) << text;
        EXPECT_EQ(out, -1) << "a refused value leaves the option as it was: " << text;
    }
}

TEST(OptionValues, WholeNumbersTakeDigitsInTheRangeOnly) {
    int64_t out = 0;
    EXPECT_TRUE(option_parse_value("16", WHOLE, out));
    EXPECT_EQ(out, 16);
    EXPECT_TRUE(option_parse_value("1", WHOLE, out));
    EXPECT_EQ(out, 1);
    for (const char* text : {"0", "17", "1s", "none", "", "0x2", "2.0", "-2", "2 "})
        EXPECT_FALSE(option_parse_value(text, WHOLE, out)) << text;
}

TEST(OptionValues, TheRefusalNamesTheOptionTheValueAndTheRange) {
    char text[256];
    option_describe_refusal(text, sizeof text, "--drain-timeout", "1x", SECONDS);
    EXPECT_STREQ(
        text,
        "--drain-timeout: \"1x\" is not a whole number of seconds, or with a unit (90s, 15m, 2h, 1d), "
        "from 0 to 604800 seconds; 0: never");
    option_describe_refusal(text, sizeof text, "--relay-threads", "two", WHOLE);
    EXPECT_STREQ(text, "--relay-threads: \"two\" is not a whole number from 1 to 16");
}

}  // namespace
