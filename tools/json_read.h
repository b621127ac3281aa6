// A small JSON reader for matchctl: the whole text into a tree, with bounds
// on depth and size, strings decoded to UTF-8. Enough for a server's /status.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

constexpr int JSON_MAX_DEPTH = 32;

struct json_value {
    enum class kind { null, boolean, number, string, array, object };
    kind type = kind::null;
    bool flag = false;
    double number = 0;
    std::string text;
    std::vector<json_value> items;  // an array's items, an object's values
    std::vector<std::string> keys;  // an object's keys, beside its values

    // The member `key` of an object, or null.
    const json_value* get(std::string_view key) const;
    // A member's number, or `fallback` when it is missing or no number.
    double number_at(std::string_view key, double fallback = 0) const;
    // A member's string, or "" when it is missing or no string.
    std::string text_at(std::string_view key) const;
    bool flag_at(std::string_view key) const;
};

// False, with the place and the reason, when the text is not one JSON value.
bool json_read(std::string_view text, json_value& out, std::string& reason);
