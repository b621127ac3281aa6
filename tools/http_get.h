// A plain HTTP/1.1 GET (and a POST, for the admin channel) for matchctl, with one time-out over the whole
// exchange and a bound on the response, for reading a server's /status from
// its metrics listener.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t HTTP_GET_MAX_RESPONSE = 8 << 20;

// A POST of a JSON body with extra header lines (each ending in CRLF): the
// status and the body of whatever response comes; false with the reason when
// none comes.
bool http_post(const std::string& host, uint16_t port, const std::string& path, const std::string& headers,
               const std::string& body, int timeout_ms, int& status, std::string& response_body,
               std::string& reason);

// The body of a 200 response to GET `path`; false with the reason otherwise
// ("HTTP status 503: draining" names the body's first line).
bool http_get(const std::string& host, uint16_t port, const std::string& path, int timeout_ms,
              std::string& body, std::string& reason);
