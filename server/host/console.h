// The console: every line the server prints goes through a bounded queue that
// a writer thread of its own empties, so a console that stops reading (a
// paused pipe, Ctrl+S in a terminal, text being selected in a console window)
// never holds up the game or the stop.
#pragma once

#include <cstddef>
#include <cstdint>

// Starts the writer thread; until then lines are written at once.
void console_start();
// Gives queued lines up to wait_ms to reach the console, then lets the writer
// go (it may be blocked on a console that does not read).
void console_stop(int wait_ms);
// Queues one finished line, line break included. When the queue is full the
// line is dropped and counted; the next line that fits is preceded by one
// that says how many were dropped.
void console_write(const char* text, size_t n);
// A line printed by the host itself (start-up, counts), through the same queue.
void console_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
