// matchctl's text and JSON: every byte from the server reaches the
// operator's terminal or a script only through these helpers, escaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/client.h"

struct ctl_options;

std::string display_text(const uint8_t* p, size_t n);
std::string display_text(const std::string& s);
std::string pad_columns(const std::string& shown, size_t width);
std::string json_string(const uint8_t* p, size_t n);
std::string json_string(const std::string& s);
std::string json_bytes(const uint8_t* p, size_t n);
std::string show_value(const uint8_t* p, size_t n);
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int report_failure(const ctl_options& o, int exit_code, const std::string& reason);
std::string flag_names(uint32_t flags);
std::string member_name(const member_info& m);
std::string json_name_fields(const char* key, const std::string& name);
const member_info* find_owner(const room_info& room);
