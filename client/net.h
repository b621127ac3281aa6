// The client's thin socket layer: the few calls that differ between POSIX
// sockets and Winsock, behind one set of names. Sockets are non-blocking;
// every wait goes through net_wait with a time-out.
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

constexpr client_socket NET_INVALID = static_cast<client_socket>(~static_cast<client_socket>(0));

// Starts the socket library once per process (Winsock); a no-op elsewhere.
bool net_startup();
void net_close(client_socket s);
bool net_set_nonblocking(client_socket s);
// 1 when the socket is readable (or writable when `for_write`), 0 on time-out, -1 on error.
int net_wait(client_socket s, bool for_write, int timeout_ms);
// Resolves an IPv4 host name or dotted address; false with a reason on failure.
bool net_resolve_ipv4(const std::string& host, uint16_t port, sockaddr_in& out, std::string& reason);
// The last socket error as a number and as text.
int net_last_error();
std::string net_error_text(int code);
bool net_would_block(int code);
// send and recv with sizes clamped to what the platform calls take.
long net_send(client_socket s, const uint8_t* bytes, size_t n);
long net_recv(client_socket s, uint8_t* bytes, size_t n);
