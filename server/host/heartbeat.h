// Signs of life of the server's threads, for the liveness check (/healthz)
// of the metrics listener: the lobby's thread and each relay thread store the
// time of every turn in a word of their own (each word has exactly one
// writer, its thread); the listener only reads them, so asking costs the
// game nothing: no lock, no console line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "relay_view.h"

constexpr int HEARTBEAT_LOBBY = 0;
constexpr int HEARTBEAT_FIRST_RELAY = 1;
constexpr int HEARTBEAT_WORDS = HEARTBEAT_FIRST_RELAY + MAX_RELAY_THREADS;
// Every thread turns at least every 200 ms when idle, and a busy turn is
// far shorter than this: a thread silent for longer is stuck.
constexpr uint64_t HEARTBEAT_STALE_MS = 5000;

// Before the threads start: `relay_threads` words besides the lobby's are
// watched from now on, all counted as just turned.
void heartbeat_start(int relay_threads);
// After they have ended: nothing is alive any more.
void heartbeat_stop();
// On the word's own thread, once a turn.
void heartbeat_mark(int word);

// Whether every watched thread turned within HEARTBEAT_STALE_MS.
bool heartbeat_all_alive(uint64_t now_ms);

// What /healthz and /readyz answer: the status code and a one-line body.
// /healthz: every watched thread turned within HEARTBEAT_STALE_MS;
// /readyz: running and not draining (new rooms are welcome).
int health_probe(std::string_view path, uint64_t now_ms, std::string& body);
