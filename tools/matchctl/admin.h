// What matchctl's admin commands share (admin.cpp, upgrade.cpp): the
// metrics listener's address, the host's token, the record's "by" and the
// command's own options; the body of a request and the request itself.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "json_read.h"

constexpr int EXIT_NOT_AUTHORISED = 5;
constexpr const char* ADMIN_DEFAULT_METRICS = "127.0.0.1:9188";

struct admin_options {
    std::string host;
    uint16_t port = 0;
    std::string token;
    std::string by;
    std::vector<std::pair<std::string, std::string>> opts;
    std::vector<std::string> words;
};

std::string option_value(const admin_options& a, const std::string& name);
// --metrics, --token-file (or $MATCHCTL_TOKEN_FILE) and --by, and the
// command's own options in `allowed`. An exit code; the reason in `problem`.
int parse_admin_options(const ctl_options& o, const std::vector<std::string>& allowed, admin_options& a,
                        std::string& problem);
// A JSON object of `fields` (values already JSON) with "by" and "reason".
std::string admin_body(const admin_options& a, std::vector<std::pair<std::string, std::string>> fields);
// One POST to the admin channel: the HTTP status and the answer as a JSON
// object. EXIT_UNREACHABLE when nothing answers, EXIT_FAILED when the
// answer is no JSON object, else EXIT_HEALTHY whatever the status.
int admin_request(const ctl_options& o, const admin_options& a, const std::string& path,
                  const std::string& body, int& status, json_value& reply, std::string& problem);
