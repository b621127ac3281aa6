// The console queue and its writer thread: every line the server prints goes
// through a bounded queue that a thread of its own writes to standard output,
// so a console that stops reading holds up neither the game nor the stop.
#include "console.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform.h"

namespace {

constexpr size_t QUEUE_BYTES = 256 * 1024;  // some 4,000 lines
constexpr size_t WRITE_CHUNK = 64 * 1024;

// Never destroyed: a writer blocked on a console that does not read may
// outlive main, and must not find its queue gone.
struct console_queue {
    std::mutex mutex;
    std::condition_variable wake;     // lines queued, or stop
    std::condition_variable drained;  // the queue emptied
    char ring[QUEUE_BYTES];
    size_t head = 0;  // next byte to write
    size_t len = 0;   // bytes queued
    bool writing = false;
    bool started = false;
    uint64_t dropped = 0;
};

console_queue& queue() {
    static console_queue* q = new console_queue;
    return *q;
}

// Caller holds the mutex and has checked that n bytes fit.
void push_locked(console_queue& q, const char* text, size_t n) {
    size_t tail = (q.head + q.len) % QUEUE_BYTES;
    size_t first = std::min(n, QUEUE_BYTES - tail);
    memcpy(q.ring + tail, text, first);
    memcpy(q.ring, text + first, n - first);
    q.len += n;
}

// The line that says how many lines a full queue dropped, queued ahead of
// the next line; false when it does not fit either.
bool push_drop_note_locked(console_queue& q) {
    char note[96];
    int n = snprintf(note, sizeof note, "Server: %llu console lines dropped (console not reading)\n",
                     static_cast<unsigned long long>(q.dropped));
    if (n <= 0 || q.len + static_cast<size_t>(n) > QUEUE_BYTES) return false;
    push_locked(q, note, static_cast<size_t>(n));
    q.dropped = 0;
    return true;
}

void run_writer() {
    console_queue& q = queue();
    static char chunk[WRITE_CHUNK];
    std::unique_lock<std::mutex> lock(q.mutex);
    for (;;) {
        q.wake.wait(lock, [&] { return q.len > 0; });
        size_t n = std::min({q.len, QUEUE_BYTES - q.head, WRITE_CHUNK});
        memcpy(chunk, q.ring + q.head, n);
        q.head = (q.head + n) % QUEUE_BYTES;
        q.len -= n;
        q.writing = true;
        lock.unlock();
        platform_write_stdout(chunk, n);
        lock.lock();
        q.writing = false;
        if (q.len == 0 && q.dropped > 0) push_drop_note_locked(q);
        if (q.len == 0) q.drained.notify_all();
    }
}

}  // namespace

void console_start() {
    console_queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.started) return;
    try {
        std::thread(run_writer).detach();
        q.started = true;
    } catch (...) {
        // No thread: lines are written at once, as before the start.
    }
}

void console_stop(int wait_ms) {
    console_queue& q = queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    if (!q.started) return;
    q.drained.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return q.len == 0 && !q.writing; });
}

void console_write(const char* text, size_t n) {
    console_queue& q = queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    if (!q.started) {
        lock.unlock();
        platform_write_stdout(text, n);
        return;
    }
    if ((q.dropped > 0 && !push_drop_note_locked(q)) || q.len + n > QUEUE_BYTES) {
        ++q.dropped;
        return;
    }
    push_locked(q, text, n);
    q.wake.notify_one();
}

void console_print(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0) console_write(line, std::min(static_cast<size_t>(n), sizeof line - 1));
}
