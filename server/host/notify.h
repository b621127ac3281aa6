// Readiness and watchdog notifications for a service manager that passes a
// notification socket in NOTIFY_SOCKET (a datagram socket; names starting
// with '@' are abstract). Without that variable, and on Windows, every call
// does nothing.
#pragma once

#include <cstdint>

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID. True when there is a
// socket to notify.
bool notify_init();
// Sends one notification ("READY=1", "STATUS=...", "STOPPING=1").
void notify_send(const char* text);
// Called by the event loop once a turn: sends WATCHDOG=1 when half the
// watchdog interval has passed since the last one and every server thread
// still turns (heartbeat.h), so a loop or relay thread that stops turning
// is noticed.
void notify_watchdog_tick();
