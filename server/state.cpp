// The state record S and the server API that the console host calls: start,
// stop, stats, quiet. Also the two services every handler uses: the console
// event line writer and the token source.
#include "state.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core.h"
#include "loop.h"

#ifdef _WIN32
// windows.h first: bcrypt.h needs its types.
#include <windows.h>

#include <bcrypt.h>
#else
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#endif

server_state S;

namespace {

// Control bytes in a line (player names are outside input) become \xNN, so a
// name can neither forge console lines nor drive the operator's terminal.
size_t escape_controls(const char* in, char* out, size_t cap) {
    static const char HEX[] = "0123456789abcdef";
    size_t n = 0;
    // The longest step writes four bytes, so n + 4 < cap leaves room for it and the closing zero.
    // Input that does not fit is cut off.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p && n + 4 < cap; ++p) {
        if (*p < 0x20 || *p == 0x7f) {
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = HEX[*p >> 4];
            out[n++] = HEX[*p & 15];
        } else {
            out[n++] = static_cast<char>(*p);
        }
    }
    out[n] = 0;
    return n;
}

// True once all n bytes are filled. getrandom may hand over fewer bytes than asked, so that branch
// moves p forward and asks for the rest, and a signal (EINTR) just repeats the call.
bool fill_random(void* dst, size_t n) {
#ifdef _WIN32
    return BCryptGenRandom(nullptr, static_cast<PUCHAR>(dst), static_cast<ULONG>(n),
                           BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#else
    uint8_t* p = static_cast<uint8_t*>(dst);
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
#endif
}

// Leaves the freed pointers in the slot, so the caller must overwrite them at once, as core_reset
// does. Null buffers are fine for free.
void free_slot_buffers(client_slot& slot) {
    free(slot.rx_data);
    free(slot.tx_data);
}

}  // namespace

void write_console_line(const char* text, size_t n) {
    fwrite(text, 1, n, stdout);
    // Flushed per line, so that a line also shows at once when stdout is a pipe or a file.
    fflush(stdout);
}

uint64_t system_wall_seconds() {
    return static_cast<uint64_t>(time(nullptr));
}

void logline(const char* format, ...) {
    if (S.quiet.load(std::memory_order_relaxed)) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);

    // Sized for the worst case: 1023 characters that each grow to four bytes, plus the eight-byte
    // prefix and the line break.
    char line[sizeof text * 4 + 16];
    memcpy(line, "Server: ", 8);
    size_t n = 8 + escape_controls(text, line + 8, sizeof line - 8 - 1);
    // Added after the escaping, which would have turned it into \x0a. It replaces the closing
    // zero, so the line is passed on by length.
    line[n++] = '\n';
    (S.io.write_line ? S.io.write_line : write_console_line)(line, n);
}

uint64_t random64() {
    // Relay tokens guard players' UDP endpoints, so they come from the
    // operating system's cryptographic source, never from a guessable sequence.
    for (;;) {
        uint64_t v = 0;
        // Without system randomness the process ends rather than hand out a weak token.
        if (!fill_random(&v, sizeof v)) abort();
        if (v != 0) return v;
    }
}

uint64_t join_time_now() {
    uint64_t seconds = S.io.wall_seconds ? S.io.wall_seconds() : system_wall_seconds();
    // Seconds become microseconds, then move by a fixed offset: a clock of 1 gives
    // 62135596801000000.
    return seconds * 1000000ull + 62135596800000000ull;
}

// A call while the server runs returns 0 and changes nothing, even if it asks for another port.
int runtime_matchserver_start(uint16_t port) {
    if (S.running.load()) return 0;
    if (port == 0) port = DEFAULT_PORT;
    net_init();

    socket_handle tcp = net_tcp_listen(port, 16);
    // UDP is bound only once TCP listens, so on failure TCP is the one socket that may need
    // closing.
    socket_handle udp = tcp == INVALID_SOCKET_HANDLE ? INVALID_SOCKET_HANDLE : net_udp_bind(port);
    if (tcp == INVALID_SOCKET_HANDLE || udp == INVALID_SOCKET_HANDLE) {
        if (tcp != INVALID_SOCKET_HANDLE) net_close(tcp);
        printf("Server: cannot listen on port %u\n", port);
        fflush(stdout);
        return -1;
    }

    std::lock_guard<std::mutex> lock(S.mutex);
    S.tcp_socket = tcp;
    S.udp_socket = udp;
    S.port = port;
    // S starts zeroed and 0 can be a real descriptor, so free slots need the explicit mark.
    for (auto& slot : S.clients)
        slot.socket = INVALID_SOCKET_HANDLE;
    snprintf(S.server_name, sizeof S.server_name, "%s", SERVER_NAME);
    S.io = loop_io();

    // Raised before loop_start so the loop finds it set, and lowered on failure, or the next start
    // would return 0 without starting anything.
    S.running.store(1);
    if (!loop_start()) {
        S.running.store(0);
        net_close(tcp);
        net_close(udp);
        return -1;
    }
    printf("Server: listening on TCP and UDP port %u\n", port);
    fflush(stdout);
    return 0;
}

void runtime_matchserver_stop() {
    if (!S.running.load()) return;
    S.running.store(0);
    // Joined before the mutex is taken: a loop waiting for that mutex could not end while this
    // thread held it.
    loop_join();

    std::lock_guard<std::mutex> lock(S.mutex);
    loop_drain_outputs();
    for (auto& slot : S.clients)
        if (slot.in_use) drop_client(slot, LEAVE_SERVER_STOP);
    net_close(S.tcp_socket);
    net_close(S.udp_socket);
    S.tcp_socket = S.udp_socket = INVALID_SOCKET_HANDLE;
    // Comes last, because dropping the clients above still goes through the hooks that loop_io
    // supplied.
    loop_release();
}

// Reads everything under one lock, so the numbers belong to the same moment. A null pointer skips
// its value; connections that have not said hello are not counted as players.
void runtime_matchserver_stats(uint64_t* accepted, uint64_t* created, uint64_t* relayed, uint32_t* players,
                               uint32_t* rooms) {
    std::lock_guard<std::mutex> lock(S.mutex);
    if (accepted) *accepted = S.connections_accepted;
    if (created) *created = S.rooms_created;
    if (relayed) *relayed = S.datagrams_relayed;
    if (players) {
        uint32_t n = 0;
        for (const auto& slot : S.clients)
            n += slot.in_use && slot.said_hello;
        *players = n;
    }
    if (rooms) {
        uint32_t n = 0;
        for (const auto& room : S.rooms)
            n += room.in_use != 0;
        *rooms = n;
    }
}

void runtime_matchserver_set_quiet(int quiet) {
    S.quiet.store(quiet ? 1 : 0);
}

void core_reset(const server_io& io) {
    for (auto& slot : S.clients) {
        // Must come before the memset, which wipes the only pointers to the buffers.
        free_slot_buffers(slot);
        memset(&slot, 0, sizeof slot);
        slot.socket = INVALID_SOCKET_HANDLE;
    }
    // A free room slot is never read, and creation clears it, so only the flag matters.
    for (auto& room : S.rooms)
        room.in_use = 0;
    S.next_room_id = FIRST_ROOM_ID;
    S.connections_accepted = S.rooms_created = S.datagrams_relayed = 0;
    S.slot_addresses.fill(0);
    S.tx_pending.reset();
    S.drops_pending = 0;
    S.dead_peer_drops = 0;
    S.quiet.store(0);
    S.port = DEFAULT_PORT;
    snprintf(S.server_name, sizeof S.server_name, "%s", SERVER_NAME);
    S.io = io;
}
