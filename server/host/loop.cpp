// The lobby's network thread: one readiness wait per turn, then, under the
// server mutex, a bounded batch of accepts, the effects the relay threads
// queued (relay_threads.cpp; datagrams never come here), and one receive for
// each ready connection, in slot order. Queued output is written as it grows
// and at the end of the turn; connections paused by backpressure are resumed
// once the output that paused them has drained; what the relay reads of the
// lobby is published before the turn ends. The loop knows nothing of the
// protocol: it hands bytes to the core and carries out the core's sends and
// closes.
#include "loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "admin.h"
#include "console.h"
#include "core.h"
#include "heartbeat.h"
#include "metrics.h"
#include "notify.h"
#include "platform.h"
#include "relay_threads.h"
#include "relay_view.h"

namespace {

constexpr int WAIT_TIMEOUT_MS = 200;
// While a room is held back by a member that is behind, a turn comes this
// often even when no socket is ready: the room goes on once its hold budget
// is spent, not at the next time-out.
constexpr int PAUSED_WAIT_MS = 10;
constexpr size_t RECEIVE_CHUNK = 16384;
constexpr int ACCEPTS_PER_TURN = 16;
constexpr size_t SEND_CHUNK = 65536;
constexpr uint32_t TAG_LISTENER = MAX_CLIENTS;
constexpr uint32_t TAG_RELAY = MAX_CLIENTS + 1;
constexpr uint32_t TAG_ADMIN = MAX_CLIENTS + 2;
constexpr int MAX_EVENTS = MAX_CLIENTS + 3;
constexpr uint64_t STOP_DRAIN_MS = 500;
constexpr uint64_t LINK_READ_MS = 250;
constexpr uint64_t HOUSEKEEPING_MS = 500;
// Interfaces come and go (DHCP, a VPN); the relay's list of the host's own
// addresses follows them this often.
constexpr uint64_t OWN_ADDRESSES_MS = 10000;
constexpr int FAILED_WAITS_BEFORE_STOP = 50;

// The server's silence limit for a peer whose output waits comes before the
// kernel's, so the server decides and names the cause.
static_assert(TX_PEER_SILENT_LIMIT_MS < NET_USER_TIMEOUT_MS);

net_poller* poller = nullptr;
uint8_t receive_buffer[RECEIVE_CHUNK];

// Set while a live upgrade holds the lobby still; the thread ends its turn
// and returns, and loop_resume starts it again.
std::atomic<bool> pausing{false};

uint64_t last_housekeeping_ms = 0;
uint64_t last_address_refresh_ms = 0;

uint32_t tag_of(const client_slot& slot) {
    return static_cast<uint32_t>(slot_index(slot));
}

void watch(client_slot& slot, bool read, bool write) {
    readiness_interest& w = slot.watch;
    if ((w.read == read && w.write == write) || !poller) return;
    w.read = read;
    w.write = write;
    net_poller_watch(poller, slot.socket, tag_of(slot), read, write);
}

// What the kernel may hold unsent, as the core wants it.
void fit_unsent_limit(client_slot& slot) {
    bool small = keeps_little_unsent(slot);
    if (slot.watch.unsent_small == small) return;
    slot.watch.unsent_small = small;
    net_keep_unsent_small(slot.socket, small);
}

// Writes queued output without blocking: the bytes written, or
// NET_WOULD_BLOCK when the socket took no more, or the failure.
long write_queued(client_slot& slot) {
    long written = 0;
    while (slot.tx_head < slot.tx_len) {
        size_t n = std::min(slot.tx_len - slot.tx_head, SEND_CHUNK);
        long sent = net_send(slot.socket, slot.tx_data + slot.tx_head, n);
        if (sent == NET_WOULD_BLOCK) return sent;
        if (sent <= 0) return sent < 0 ? sent : NET_FAILED;
        mark_output_written(slot, static_cast<size_t>(sent));
        written += sent;
    }
    return written;
}

// The core's early write: a failure is found again, and acted on, by the
// flush at the end of the turn.
void write_output(client_slot& slot) {
    write_queued(slot);
}

// The kernel's view of a link whose output waits, read at most every
// LINK_READ_MS: what the peer acknowledged tells a slow link from a dead one.
const net_link_info* link_of(client_slot& slot, uint64_t now) {
    readiness_interest& w = slot.watch;
    if (w.link_read_ms == 0 || now - w.link_read_ms >= LINK_READ_MS) {
        w.link_read_ms = now;
        net_read_link_info(slot.socket, w.link);
    }
    return w.link.known ? &w.link : nullptr;
}

// Flushes one connection's queue and carries out what the core decides;
// true when output is left waiting for the socket. At the server's stop
// nothing is judged: every drop is left to the stop itself.
bool flush_slot(client_slot& slot, uint64_t now, bool may_drop) {
    long result = write_queued(slot);
    if (!may_drop) return slot.tx_head < slot.tx_len;
    const net_link_info* link = slot.tx_head < slot.tx_len ? link_of(slot, now) : nullptr;
    switch (core_after_write(slot, result, now, link)) {
        case WRITE_DROPPED:
            return false;
        case WRITE_IDLE:
            fit_unsent_limit(slot);
            watch(slot, !is_paused(slot), false);
            return false;
        case WRITE_WAITING:
            break;
    }
    fit_unsent_limit(slot);
    watch(slot, !is_paused(slot), true);
    return true;
}

// Writes queued output as far as each socket takes it. A drop during a pass
// sends departure events to room-mates the pass may have gone by, so passes
// repeat while output is queued that is not merely waiting for a full socket;
// only drops queue new output here and each frees a slot, so the passes end.
void flush_outputs(bool may_drop = true) {
    if (S.tx_pending.none()) return;  // most turns: nothing to write
    uint64_t now = net_monotonic_ms();
    std::bitset<MAX_CLIENTS> waiting;
    for (int pass = 0; pass <= MAX_CLIENTS && (S.tx_pending & ~waiting).any(); ++pass) {
        std::bitset<MAX_CLIENTS> todo = S.tx_pending & ~waiting;
        for (size_t i = 0; i < MAX_CLIENTS; ++i) {
            if (!todo[i]) continue;
            if (flush_slot(S.clients[i], now, may_drop)) waiting[i] = true;
        }
        if (may_drop) drop_overflowed_clients();
    }
}

// Connections whose requests waited for output, served again by the core
// once it has drained; each is read again once it no longer waits.
void resume_paused() {
    resume_cursor cursor = core_resume_order();
    while (client_slot* slot = core_next_to_resume(cursor))
        watch(*slot, !is_paused(*slot), slot->watch.write);
}

void accept_some(uint64_t now, std::bitset<MAX_CLIENTS>& accepted) {
    for (int i = 0; i < ACCEPTS_PER_TURN; ++i) {
        uint32_t peer = 0;
        socket_handle s = net_accept(S.tcp_socket, &peer);
        if (s == INVALID_SOCKET_HANDLE) return;
        client_slot* slot = accept_client(s, peer, now);
        if (!slot) {
            net_close(s);
            continue;
        }
        size_t index = static_cast<size_t>(slot_index(*slot));
        slot->watch = readiness_interest{true, false, 0, {}, false};  // as the poller was told
        accepted[index] = true;
        if (!net_poller_add(poller, s, tag_of(*slot))) drop_client(*slot, LEAVE_CONNECTION_LOST);
    }
}

// What registrations on the relay threads left for the lobby; their
// announcements may overflow queues.
void take_relay_effects() {
    relay_threads_take_effects();
    drop_overflowed_clients();
}

void receive_from(client_slot& slot) {
    long n = net_recv(slot.socket, receive_buffer, sizeof receive_buffer);
    if (n == NET_WOULD_BLOCK) return;
    if (n <= 0) {
        core_transfer_failed(slot, n);
        drop_overflowed_clients();
        return;
    }
    receive_bytes(slot, receive_buffer, static_cast<size_t>(n));
    if (slot.in_use && is_paused(slot)) watch(slot, false, slot.watch.write);
}

void refresh_own_addresses(uint64_t now) {
    last_address_refresh_ms = now;
    relay_set_own_addresses(net_local_addresses());
}

// Every connection's link, also an idle one's: the kernel's own time-out
// restarts whenever new output goes out to a host that is already gone.
void drop_vanished_peers(uint64_t now) {
    for (auto& slot : S.clients) {
        if (!slot.in_use) continue;
        slot.watch.link_read_ms = now;
        if (!net_read_link_info(slot.socket, slot.watch.link) || !peer_is_gone(slot.watch.link)) continue;
        drop_client(slot, LEAVE_CONNECTION_LOST, DROP_DEAD_PEER);
        drop_overflowed_clients();
    }
}

void keep_house(uint64_t now) {
    if (now - last_housekeeping_ms < HOUSEKEEPING_MS) return;
    last_housekeeping_ms = now;
    if (now - last_address_refresh_ms >= OWN_ADDRESSES_MS) refresh_own_addresses(now);
    close_silent_connections(now);
    drop_vanished_peers(now);
    platform_release_memory();
}

// Ready connections are served in slot order, whatever order the wait
// reported; writable ones are served by the flush at the end of the turn.
void run_turn(const net_event* events, int n) {
    bool listener = false;
    bool relay = false;
    bool admin = false;
    std::array<uint16_t, MAX_EVENTS> ready;
    int ready_count = 0;
    for (int i = 0; i < n; ++i) {
        const net_event& e = events[i];
        if (e.tag == TAG_LISTENER) {
            listener = e.readable;
        } else if (e.tag == TAG_RELAY) {
            relay = e.readable;
        } else if (e.tag == TAG_ADMIN) {
            admin = e.readable;
        } else if (e.tag < MAX_CLIENTS && e.readable) {
            ready[ready_count++] = static_cast<uint16_t>(e.tag);
        }
    }
    std::sort(ready.begin(), ready.begin() + ready_count);
    uint64_t now = net_monotonic_ms();
    std::bitset<MAX_CLIENTS> accepted;
    if (listener) accept_some(now, accepted);
    // Before the requests: a client that has its registration's echo and then
    // asks the lobby finds the registration applied.
    if (relay) take_relay_effects();
    // The host's actions (kicks, bans, the end of a room) at this safe point.
    if (admin) admin_apply_pending();
    for (int i = 0; i < ready_count; ++i) {
        client_slot& slot = S.clients[ready[i]];
        // A slot taken over in this turn's accepts is read from the next turn on.
        if (!slot.in_use || accepted[ready[i]]) continue;
        receive_from(slot);
    }
    core_tick(net_monotonic_ms());
    flush_outputs();
    resume_paused();
    flush_outputs();
    keep_house(now);
    relay_view_publish();
#ifdef MATCHSERVER_CHECKS
    if (const char* fault = core_check()) {
        fprintf(stderr, "matchserver: broken invariant after a turn: %s\n", fault);
        abort();
    }
#endif
}

void server_thread() {
    net_event events[MAX_EVENTS];
    int failed_waits = 0;
    while (S.running.load() && !pausing.load()) {
        // Only this thread writes what this reads.
        int timeout = rooms_wait_for_members(net_monotonic_ms()) ? PAUSED_WAIT_MS : WAIT_TIMEOUT_MS;
        int n = net_poller_wait(poller, events, MAX_EVENTS, timeout);
        if (n < 0) {
            // One failure skips the turn; a wait that keeps failing would
            // spin a core while serving nobody, so the server stops instead.
            if (++failed_waits < FAILED_WAITS_BEFORE_STOP) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            console_print("Server: the readiness wait keeps failing; stopping\n");
            S.loop_failed.store(1);
            return;
        }
        failed_waits = 0;
        std::lock_guard<std::mutex> lock(S.mutex);
        uint64_t started = metrics_clock_ns();
        run_turn(events, n);
        // Operators' hooks: the turn's duration, and the watchdog's sign of life.
        if (n > 0) metrics_observe_turn(metrics_clock_ns() - started);
        notify_watchdog_tick();
        heartbeat_mark(HEARTBEAT_LOBBY);
    }
}

void close_connection(client_slot& slot) {
    // Whatever the socket takes now reaches the peer; the rest is lost with it.
    write_queued(slot);
    if (poller) net_poller_remove(poller, slot.socket);
    net_close(slot.socket);
}

}  // namespace

// The relay threads send from their own sockets; nothing here sends a datagram.
server_io loop_io() {
    return server_io{close_connection, nullptr,          console_write,       system_wall_seconds,
                     write_output,     net_monotonic_ms, platform_fill_random};
}

namespace {

// Connections already in the slots (taken over from an upgrade's old
// process) are watched as their slots say.
bool watch_connections() {
    for (auto& slot : S.clients) {
        if (!slot.in_use) continue;
        readiness_interest wanted = slot.watch;
        if (!net_poller_add(poller, slot.socket, tag_of(slot))) return false;
        slot.watch.read = true;  // as the poller was told
        slot.watch.write = false;
        watch(slot, wanted.read, wanted.write);
    }
    return true;
}

bool start_thread() {
    pausing.store(false);
    try {
        S.thread = std::thread(server_thread);
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace

bool loop_start() {
    if (!poller) poller = net_poller_create(MAX_EVENTS);
    if (!poller) return false;
    refresh_own_addresses(net_monotonic_ms());
    platform_tune_memory();
    if (!net_poller_add(poller, S.tcp_socket, TAG_LISTENER) ||
        !net_poller_add(poller, relay_threads_wake_handle(), TAG_RELAY))
        return false;
    if (admin_wake_handle() != INVALID_SOCKET_HANDLE &&
        !net_poller_add(poller, admin_wake_handle(), TAG_ADMIN))
        return false;
    if (!watch_connections()) return false;
    return start_thread();
}

void loop_pause() {
    pausing.store(true);
    relay_threads_wake_lobby();
    loop_join();
}

bool loop_resume() {
    return start_thread();
}

void loop_join() {
    if (S.thread.joinable()) S.thread.join();
}

void loop_drain_outputs() {
    uint64_t deadline = net_monotonic_ms() + STOP_DRAIN_MS;
    while (S.tx_pending.any() && net_monotonic_ms() < deadline) {
        flush_outputs(false);
        if (S.tx_pending.any()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void loop_release() {
    net_poller_destroy(poller);
    poller = nullptr;
}
