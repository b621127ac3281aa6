// Strict option values: digits only (no sign, no blanks, no trailing text),
// a range checked without overflow, and for durations one optional unit.
#include "option_values.h"

#include <cstdio>
#include <cstring>

namespace {

struct option_unit {
    const char* suffix;
    int64_t seconds;
};

constexpr option_unit OPTION_UNITS[] = {{"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}};

// The digits at the start of `text`; false when there are none or the value
// passes `max` (which also keeps it from overflowing).
bool read_digits(const char*& p, int64_t max, int64_t& out) {
    if (*p < '0' || *p > '9') return false;
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > max) return false;
    }
    out = value;
    return true;
}

int64_t unit_seconds(const char* suffix) {
    if (*suffix == '\0') return 1;
    for (const auto& u : OPTION_UNITS)
        if (strcmp(suffix, u.suffix) == 0) return u.seconds;
    return 0;
}

}  // namespace

bool option_parse_value(const char* text, const option_rule& rule, int64_t& out) {
    const char* p = text;
    int64_t value = 0;
    if (!read_digits(p, rule.max, value)) return false;
    int64_t scale = rule.kind == option_value_kind::seconds ? unit_seconds(p) : (*p == '\0' ? 1 : 0);
    if (scale == 0 || value > rule.max / scale) return false;
    value *= scale;
    if (value < rule.min || value > rule.max) return false;
    out = value;
    return true;
}

void option_describe_refusal(char* out, size_t size, const char* option, const char* text,
                             const option_rule& rule) {
    const char* what = rule.kind == option_value_kind::seconds
                           ? "a whole number of seconds, or with a unit (90s, 15m, 2h, 1d),"
                           : "a whole number";
    snprintf(out, size, "%s: \"%s\" is not %s from %lld to %lld%s%s%s", option, text, what,
             static_cast<long long>(rule.min), static_cast<long long>(rule.max),
             rule.kind == option_value_kind::seconds ? " seconds" : "", rule.note ? "; " : "",
             rule.note ? rule.note : "");
}
