// The network thread: one readiness wait per turn, then, under the server
// mutex, at most one accept, at most one datagram, and one receive for each
// ready connection, in slot order; at the end of the turn queued output is
// written as far as each socket takes it. The loop knows nothing of the
// protocol: it hands bytes to the core and carries out the core's sends and
// closes.
#include "loop.h"

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core.h"
#include "metrics.h"
#include "notify.h"

namespace {

constexpr int WAIT_TIMEOUT_MS = 200;
constexpr size_t RECEIVE_CHUNK = 16384;
constexpr size_t DATAGRAM_MAX = 65536;
constexpr size_t SEND_CHUNK = 65536;
constexpr uint32_t TAG_LISTENER = MAX_CLIENTS;
constexpr uint32_t TAG_UDP = MAX_CLIENTS + 1;
constexpr int MAX_EVENTS = MAX_CLIENTS + 2;
constexpr uint64_t STOP_DRAIN_MS = 500;
constexpr size_t TX_KEEP_CAPACITY = 64 * 1024;

net_poller* poller = nullptr;
std::array<bool, MAX_CLIENTS> watching_writes{};
uint8_t receive_buffer[RECEIVE_CHUNK];
uint8_t datagram_buffer[DATAGRAM_MAX];

uint32_t tag_of(const client_slot& slot) {
    return static_cast<uint32_t>(slot_index(slot));
}

void watch_writes(client_slot& slot, bool want) {
    int i = slot_index(slot);
    if (watching_writes[i] == want || !poller) return;
    watching_writes[i] = want;
    net_poller_want_write(poller, slot.socket, tag_of(slot), want);
}

// Writes queued output without blocking; false when the socket failed.
bool write_queued(client_slot& slot) {
    while (slot.tx_head < slot.tx_len) {
        size_t n = std::min(slot.tx_len - slot.tx_head, SEND_CHUNK);
        long sent = net_send(slot.socket, slot.tx_data + slot.tx_head, n);
        if (sent == NET_WOULD_BLOCK) return true;
        if (sent <= 0) return false;
        slot.tx_head += static_cast<size_t>(sent);
        slot.tx_stalled_since_ms = 0;
    }
    slot.tx_head = slot.tx_len = 0;
    // A burst (a page of large rooms, say) must not pin its memory for the
    // rest of a connection that may last for days.
    if (slot.tx_cap > TX_KEEP_CAPACITY) {
        free(slot.tx_data);
        slot.tx_data = nullptr;
        slot.tx_cap = 0;
    }
    return true;
}

// Flushes one connection's queue; true when output is left waiting for the
// socket. When drops are allowed, a connection whose socket failed, or whose
// output made no progress for the send time-out, is dropped; at the server's
// stop every drop is left to the stop itself.
bool flush_slot(client_slot& slot, uint64_t now, bool may_drop) {
    if (!write_queued(slot)) {
        if (may_drop) drop_client(slot, LEAVE_CONNECTION_LOST);
        return !may_drop;
    }
    if (slot.tx_head == slot.tx_len) {
        S.tx_pending.reset(static_cast<size_t>(slot_index(slot)));
        watch_writes(slot, false);
        return false;
    }
    if (slot.tx_stalled_since_ms == 0) slot.tx_stalled_since_ms = now;
    if (may_drop && now - slot.tx_stalled_since_ms > SEND_TIMEOUT_MS) {
        ++S.slow_client_drops;
        drop_client(slot, LEAVE_CONNECTION_LOST);
        return false;
    }
    watch_writes(slot, true);
    return true;
}

// Writes queued output as far as each socket takes it. A drop during a pass
// sends departure events to room-mates the pass may have gone by, so passes
// repeat while output is queued that is not merely waiting for a full socket;
// only drops queue new output here and each frees a slot, so the passes end.
void flush_outputs(bool may_drop = true) {
    if (S.tx_pending.none()) return;  // the relay's turns: nothing to write
    uint64_t now = net_monotonic_ms();
    std::bitset<MAX_CLIENTS> waiting;
    for (int pass = 0; pass <= MAX_CLIENTS && (S.tx_pending & ~waiting).any(); ++pass) {
        std::bitset<MAX_CLIENTS> todo = S.tx_pending & ~waiting;
        for (size_t i = todo._Find_first(); i < MAX_CLIENTS; i = todo._Find_next(i)) {
            client_slot& slot = S.clients[i];
            if (!slot.in_use) {
                S.tx_pending.reset(i);
                continue;
            }
            if (flush_slot(slot, now, may_drop)) waiting.set(i);
        }
        if (may_drop) drop_overflowed_clients();
    }
}

void accept_one() {
    uint32_t peer = 0;
    socket_handle s = net_accept(S.tcp_socket, &peer);
    if (s == INVALID_SOCKET_HANDLE) return;
    client_slot* slot = accept_client(s, peer);
    if (!slot) {
        net_close(s);
        return;
    }
    watching_writes[slot_index(*slot)] = false;
    if (!net_poller_add(poller, s, tag_of(*slot))) drop_client(*slot, LEAVE_CONNECTION_LOST);
}

void receive_one_datagram() {
    ipv4_endpoint from{};
    long n = net_recvfrom(S.udp_socket, datagram_buffer, sizeof datagram_buffer, &from);
    if (n < 0) return;
    handle_datagram(datagram_buffer, static_cast<size_t>(n), from);
    drop_overflowed_clients();
}

void receive_from(client_slot& slot) {
    long n = net_recv(slot.socket, receive_buffer, sizeof receive_buffer);
    if (n == NET_WOULD_BLOCK) return;
    if (n <= 0) {
        drop_client(slot, LEAVE_CONNECTION_LOST);
        drop_overflowed_clients();
        return;
    }
    receive_bytes(slot, receive_buffer, static_cast<size_t>(n));
}

// Ready connections are served in slot order, whatever order the wait
// reported; writable ones are served by the flush at the end of the turn.
void run_turn(const net_event* events, int n) {
    bool listener = false;
    bool udp = false;
    std::array<uint16_t, MAX_EVENTS> ready;
    int ready_count = 0;
    for (int i = 0; i < n; ++i) {
        const net_event& e = events[i];
        if (e.tag == TAG_LISTENER) {
            listener = e.readable;
        } else if (e.tag == TAG_UDP) {
            udp = e.readable;
        } else if (e.tag < MAX_CLIENTS && e.readable) {
            ready[ready_count++] = static_cast<uint16_t>(e.tag);
        }
    }
    std::sort(ready.begin(), ready.begin() + ready_count);
    if (listener) accept_one();
    if (udp) receive_one_datagram();
    for (int i = 0; i < ready_count; ++i) {
        client_slot& slot = S.clients[ready[i]];
        if (slot.in_use) receive_from(slot);
    }
    flush_outputs();
}

void server_thread() {
    net_event events[MAX_EVENTS];
    while (S.running.load()) {
        int n = net_poller_wait(poller, events, MAX_EVENTS, WAIT_TIMEOUT_MS);
        if (n < 0) continue;
        std::lock_guard<std::mutex> lock(S.mutex);
        uint64_t started = metrics_clock_ns();
        run_turn(events, n);
        // Operators' hooks: the turn's duration, and the watchdog's sign of life.
        if (n > 0) metrics_observe_turn(metrics_clock_ns() - started);
        notify_watchdog_tick();
    }
}

void close_connection(client_slot& slot) {
    // Whatever the socket takes now reaches the peer; the rest is lost with it.
    write_queued(slot);
    if (poller) net_poller_remove(poller, slot.socket);
    watching_writes[slot_index(slot)] = false;
    net_close(slot.socket);
}

void send_datagram(const ipv4_endpoint& to, const uint8_t* bytes, size_t n) {
    net_sendto(S.udp_socket, bytes, n, to);
}

}  // namespace

server_io loop_io() {
    return server_io{close_connection, send_datagram, write_console_line, system_wall_seconds};
}

bool loop_start() {
    if (!poller) poller = net_poller_create();
    if (!poller) return false;
    watching_writes.fill(false);
    if (!net_poller_add(poller, S.tcp_socket, TAG_LISTENER) || !net_poller_add(poller, S.udp_socket, TAG_UDP))
        return false;
    try {
        S.thread = std::thread(server_thread);
    } catch (...) {
        return false;
    }
    return true;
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
