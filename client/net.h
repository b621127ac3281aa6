// The client's thin socket layer: the few calls that differ between POSIX
// sockets and Winsock, behind one set of names. Sockets are non-blocking;
// every wait goes through cnet_wait with a time-out.
#pragma once

#include <cstdint>
#include <string>

#include "client/client.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

constexpr client_socket CNET_INVALID = static_cast<client_socket>(~static_cast<client_socket>(0));

// Starts the socket library once per process (Winsock); a no-op elsewhere.
bool cnet_startup();
void cnet_close(client_socket s);
bool cnet_set_nonblocking(client_socket s);
// 1 when the socket is readable (or writable when `for_write`), 0 on time-out, -1 on error.
int cnet_wait(client_socket s, bool for_write, int timeout_ms);
// Resolves an IPv4 host name or dotted address; false with a reason on failure.
bool cnet_resolve_ipv4(const std::string& host, uint16_t port, sockaddr_in& out, std::string& reason);
// The last socket error as a number and as text.
int cnet_last_error();
std::string cnet_error_text(int code);
bool cnet_would_block(int code);
// send and recv with sizes clamped to what the platform calls take.
long cnet_send(client_socket s, const uint8_t* bytes, size_t n);
long cnet_recv(client_socket s, uint8_t* bytes, size_t n);
