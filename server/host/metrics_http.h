// The metrics listener: a small HTTP/1.x server on a thread of its own that
// answers GET /metrics and GET /status from a snapshot of the server's counts.
// Everything about it is bounded (connections, request size, time per
// request), and it reaches the game only through the brief snapshot copy, so a
// slow, huge or malformed request can neither stall the event loop nor grow
// memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net_types.h"

constexpr int HTTP_MAX_CONNECTIONS = 16;
// Connections one peer address may hold at once, so others keep the rest;
// 127.0.0.1, the host itself or a tunnel on it (where every scraper may come
// from), has no share, as it has no cap on game connections.
constexpr int HTTP_MAX_PER_ADDRESS = HTTP_MAX_CONNECTIONS / 2;
constexpr size_t HTTP_REQUEST_MAX = 8192;           // request line and headers
constexpr uint64_t HTTP_REQUEST_TIMEOUT_MS = 2000;  // from accept to the end of the headers
constexpr uint64_t HTTP_RESPONSE_TIMEOUT_MS = 5000;
// A response the peer has not read a byte of for this long is given up:
// a peer that does not read must not keep its slot for the whole timeout.
constexpr uint64_t HTTP_STALL_MS = 1000;
// Players (and rooms) in one page of /status?page=N.
constexpr uint32_t STATUS_PAGE_SIZE = 64;

// "ADDRESS:PORT" with a dotted IPv4 address and a port 1..65535; the address
// in network byte order.
bool parse_listen_address(const char* text, uint32_t& ipv4, uint16_t& port);

enum class http_parse { incomplete, complete, bad, too_large };

// Looks for a whole request head in the bytes received so far and takes its
// method and target.
http_parse parse_http_request(std::string_view received, std::string_view& method, std::string_view& target);

// The whole response (status line, headers, body) to a request head;
// `status_code` tells which status it carries. /status takes `players=0`
// (no players array), `rooms=0` (no rooms array) and `page=N` (players and
// rooms N*STATUS_PAGE_SIZE onward, at most STATUS_PAGE_SIZE of each);
// other query parameters are ignored.
std::string http_response(http_parse parsed, std::string_view method, std::string_view target,
                          int& status_code);

// Opens the listener and starts its thread; false when the address cannot be
// listened on, with the system's reason in `failure` when given.
bool metrics_http_start(uint32_t ipv4, uint16_t port, std::string* failure = nullptr);
// The same on a listening socket opened before (a live upgrade's); it owns it.
bool metrics_http_adopt(socket_handle listener, std::string* failure = nullptr);
void metrics_http_stop();
// For a live upgrade: takes no newcomer from now on, answers the requests
// open (for up to a moment), ends the thread and hands back the listening
// socket (invalid when the listener is off), for metrics_http_adopt.
socket_handle metrics_http_pause();
