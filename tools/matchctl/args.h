// matchctl's command line: the options every command shares, and the
// readers of a command's own options and numbers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

constexpr uint16_t CTL_DEFAULT_PORT = 7788;
constexpr int CTL_DEFAULT_TIMEOUT_MS = 3000;
constexpr const char* CTL_READY_SWITCH = "--ready";

struct ctl_options {
    std::string host = "127.0.0.1";
    uint16_t port = CTL_DEFAULT_PORT;
    int timeout_ms = CTL_DEFAULT_TIMEOUT_MS;
    bool json = false;
    bool help = false;
    std::string command;
    std::vector<std::string> args;
};

bool parse_number(const std::string& text, long long lo, long long hi, long long& out);
bool parse_args(int argc, char** argv, ctl_options& o, std::string& problem);
// Reads "--name VALUE" pairs of a command; other words go to `words`.
bool command_options(const ctl_options& o, const std::vector<std::string>& allowed,
                     std::vector<std::pair<std::string, std::string>>& opts, std::vector<std::string>& words,
                     std::string& problem);
// A metrics listener's HOST:PORT.
bool parse_metrics_address(const std::string& text, std::string& host, uint16_t& port);
