// What matchctl top and matchctl health share: the metrics listener's
// address and interval, and why it did not answer.
#pragma once

#include <cstdint>
#include <string>

constexpr const char* TOP_DEFAULT_METRICS = "127.0.0.1:9188";
constexpr long long TOP_DEFAULT_INTERVAL_S = 2;

struct top_options {
    std::string host;
    uint16_t port = 0;
    int interval_s = TOP_DEFAULT_INTERVAL_S;
    long long count = 0;  // 0: until stopped
};

std::string metrics_failure(const top_options& t, const std::string& reason);
