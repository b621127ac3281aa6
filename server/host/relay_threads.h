// The relay threads: the host side of the UDP relay. Each thread drains a
// socket of its own on the game port and hands every datagram to the core's
// relay_datagram; the lobby's thread never touches a datagram. The lobby
// watches a waker that the threads signal when registrations left effects
// for it.
#pragma once

#include <cstdint>
#include <vector>

#include "platform.h"

// The thread count a machine with this many processor cores gets by
// default: half of them, at least one and at most four.
int relay_threads_for_cores(unsigned cores);
// Opens the relay's sockets on the port (one per thread, at most the
// platform's NET_UDP_SHARED_SOCKETS_MAX) and the lobby's waker. False when
// the port cannot be had; net_error_text() then tells why.
bool relay_threads_open(uint16_t port, int threads);
// The same with sockets opened before (a live upgrade's), one thread each,
// in the order they joined the port; it owns them from now on.
bool relay_threads_adopt(uint16_t port, const std::vector<socket_handle>& sockets);
// The sockets, in the order they joined the port.
std::vector<socket_handle> relay_threads_sockets();
// How many threads the datagrams are spread over now (after a pause).
int relay_threads_active();
// How many relay threads relay_threads_open settled on.
int relay_threads_count();
// `active`: the threads to spread over from the start (1 for a new server).
bool relay_threads_start(int active = 1);
// The handle the lobby's readiness wait watches.
socket_handle relay_threads_wake_handle();
// Any thread: the lobby's wait returns (it then takes what effects wait).
void relay_threads_wake_lobby();
// On the lobby's thread once the waker was readable: clears it and applies
// every effect the threads queued.
void relay_threads_take_effects();
// Ends the threads (they see S.running at 0 within NET_RELAY_WAIT_MS), adds
// their counts to S's totals and closes the sockets.
void relay_threads_stop();
// Ends the threads at once (each woken from its receive), with their counts
// added to S's totals, and keeps the sockets for relay_threads_start.
void relay_threads_pause();
