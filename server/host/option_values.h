// Strict reading of the values of command-line options: a value is taken
// only when it is exactly what the option documents, never read as something
// else ("1h" is not 1 second, "none" is not 0). Each option states its rule
// once; the same rule checks the value and words the error.
#pragma once

#include <cstddef>
#include <cstdint>

enum class option_value_kind {
    whole,    // a whole number in decimal digits
    seconds,  // a whole number of seconds, or with a unit: 90s, 15m, 2h, 1d
};

struct option_rule {
    option_value_kind kind;
    int64_t min;
    int64_t max;
    const char* note;  // what special values mean ("0: no cap"), or null
};

// True and `out` set when `text` is valid under the rule.
bool option_parse_value(const char* text, const option_rule& rule, int64_t& out);

// The one-line refusal: `--drain-timeout: "1x" is not ...`, naming the
// option, the value as given and what the rule takes.
void option_describe_refusal(char* out, size_t size, const char* option, const char* text,
                             const option_rule& rule);
