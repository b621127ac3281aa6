// A plain HTTP/1.1 GET for matchctl, with one time-out over the whole
// exchange and a bound on the response, for reading a server's /status from
// its metrics listener.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t HTTP_GET_MAX_RESPONSE = 8 << 20;

// The body of a 200 response to GET `path`; false with the reason otherwise
// ("HTTP status 503: draining" names the body's first line).
bool http_get(const std::string& host, uint16_t port, const std::string& path, int timeout_ms,
              std::string& body, std::string& reason);
