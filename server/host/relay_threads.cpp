// The relay threads. Each one waits on its own socket, takes a batch of up to
// 64 waiting datagrams, handles them in arrival order over the table it holds
// for the batch, and sends what they produced with one call at the end. On
// Linux the sockets share the game port (SO_REUSEPORT), and a steering
// program picks the socket by the sender's virtual address (src_address mod
// the threads in use): each player's datagrams reach one socket, so they stay
// in order, players are spread evenly (addresses are given out in turn), and
// every reply leaves from the game port as before. The first thread decides
// how many threads are in use from the load (relay_steering.h): one for a
// light game, whose round trips would otherwise wait for the wake-up of
// threads that had gone idle; all of them once the load passes one thread's
// share, with every player's datagrams kept in order across the change.
// Where steering is not available the kernel's own spreading by address and
// port stays, over every thread.
#include "relay_threads.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <thread>

#include "core.h"
#include "handover_channel.h"
#include "heartbeat.h"
#include "relay_steering.h"
#include "relay_view.h"

namespace {

constexpr int RELAY_BATCH = 64;
constexpr size_t DATAGRAM_MAX = 65536;  // above the largest IPv4 payload
constexpr int RELAY_THREADS_DEFAULT_MAX = 4;
// Where src_address sits in the relay header: after the magic.
constexpr uint32_t RELAY_SRC_ADDRESS_AT = 2;
// At a change of the threads in use, the earlier datagrams of a socket are
// handled within this many batches at most; a socket that never empties
// does not hold the others back for longer.
constexpr int RELAY_DRAIN_BATCHES_MAX = 256;
// At a spread, the first thread sends this to its own port after the change:
// shorter than any key, it lands in the first socket behind every datagram
// that reached it before, so it marks where the earlier ones end.
constexpr uint8_t RELAY_SPREAD_MARK[2] = {'M', 'S'};
// At a gather, a thread that has not reported by then and holds nothing,
// its socket empty, is waiting for datagrams that no longer come to it: the
// first thread goes on without waiting out its receive time-out.
constexpr uint64_t RELAY_GATHER_PATIENCE_MS = 2;

struct relay_thread {
    relay_context ctx;
    socket_handle socket = INVALID_SOCKET_HANDLE;
    std::thread thread;
    // A buffer of DATAGRAM_MAX for each datagram of a batch; the sends of a
    // batch point into them.
    std::unique_ptr<uint8_t[]> buffers;
    std::array<net_datagram, RELAY_BATCH> received;
    std::array<net_datagram, RELAY_BATCH> outgoing;
    int outgoing_count = 0;
    int heartbeat_word = 0;
    // Datagrams received; written by the thread, read by the first thread.
    std::atomic<uint64_t> received_total{0};
    // The last change of the threads in use for which it has handled all it
    // had received, and whether it holds received datagrams not yet handled;
    // written by the thread, read by the first thread.
    std::atomic<uint64_t> drained_generation{0};
    std::atomic<bool> busy{false};
    // Set as the thread's last act, so a stop can tell it has left its receive.
    std::atomic<bool> ended{false};
};

// Owner: the lobby's start and stop (under S.mutex); between them each
// thread owns its element.
std::array<std::unique_ptr<relay_thread>, MAX_RELAY_THREADS> threads;
int thread_count = 0;
net_waker* waker = nullptr;
std::atomic<bool> running{false};
// Owner: the first relay thread while they run (the start sets it up).
relay_steering steering;
bool steered = false;  // the platform steers by address
// Written by the first thread only: a change of the threads in use begins
// (and whether it spreads or gathers), and it is done. They differ while
// the change waits for the earlier datagrams to be handled.
std::atomic<uint64_t> steer_generation{0};
std::atomic<uint64_t> released_generation{0};
std::atomic<bool> spreading{false};
// The marks come from here (127.0.0.1 and the game port, network byte order).
ipv4_endpoint own_loopback{};

void flush_sends(relay_thread& t) {
    net_send_batch(t.socket, t.outgoing.data(), t.outgoing_count);
    t.outgoing_count = 0;
}

// Every send is of a datagram of the batch, one at most for each, so the
// list is flushed early only as a safeguard.
void queue_send(relay_context& ctx, const ipv4_endpoint& to, const uint8_t* bytes, size_t n) {
    relay_thread& t = *static_cast<relay_thread*>(ctx.host);
    if (t.outgoing_count == RELAY_BATCH) flush_sends(t);
    t.outgoing[static_cast<size_t>(t.outgoing_count++)] = net_datagram{const_cast<uint8_t*>(bytes), n, to};
}

void send_at_once(relay_context& ctx, const ipv4_endpoint& to, const uint8_t* bytes, size_t n) {
    relay_thread& t = *static_cast<relay_thread*>(ctx.host);
    flush_sends(t);
    net_sendto(t.socket, bytes, n, to);
}

// Before the echo leaves: a client that has its echo and asks the lobby
// something finds the registration applied.
void wake_lobby(relay_context&) {
    net_waker_signal(waker);
}

uint64_t received_by_all() {
    uint64_t n = 0;
    for (int i = 0; i < thread_count; ++i)
        n += threads[static_cast<size_t>(i)]->received_total.load(std::memory_order_relaxed);
    return n;
}

bool is_spread_mark(const net_datagram& d) {
    return d.len == sizeof RELAY_SPREAD_MARK && d.peer == own_loopback &&
           std::memcmp(d.data, RELAY_SPREAD_MARK, sizeof RELAY_SPREAD_MARK) == 0;
}

// True when the batch held a spread mark, which is not handed on.
bool handle_batch(relay_thread& t, int n) {
    t.received_total.store(t.received_total.load(std::memory_order_relaxed) + static_cast<uint64_t>(n),
                           std::memory_order_relaxed);
    bool marked = false;
    // Taken after the receive, so that a datagram sent after the lobby
    // published something is handled with what it published.
    const relay_table& view = relay_view_enter(t.ctx);
    for (int i = 0; i < n; ++i) {
        const net_datagram& d = t.received[static_cast<size_t>(i)];
        if (is_spread_mark(d)) {
            marked = true;
            continue;
        }
        relay_datagram(t.ctx, view, d.data, d.len, d.peer);
    }
    relay_view_leave(t.ctx);
    flush_sends(t);
    return marked;
}

// Handles what waits in the socket, up to the spread mark when one was sent.
void drain_socket(relay_thread& t, bool marked) {
    for (int k = 0; k < RELAY_DRAIN_BATCHES_MAX; ++k) {
        int n = net_recv_batch(t.socket, t.received.data(), RELAY_BATCH, DATAGRAM_MAX);
        if (n <= 0 && !marked) return;
        if (n > 0 && handle_batch(t, n)) return;
    }
}

// At a gather: until every other thread has handled what it had received.
void wait_for_the_others(uint64_t generation) {
    uint64_t patient_until = net_monotonic_ms() + RELAY_GATHER_PATIENCE_MS;
    for (int i = 1; i < thread_count; ++i) {
        const relay_thread& other = *threads[static_cast<size_t>(i)];
        while (other.drained_generation.load(std::memory_order_acquire) != generation &&
               running.load(std::memory_order_relaxed)) {
            bool idle = !other.busy.load(std::memory_order_acquire) && !net_udp_pending(other.socket);
            if (idle && net_monotonic_ms() >= patient_until) break;
            std::this_thread::yield();
        }
    }
}

bool switching(uint64_t generation) {
    return released_generation.load(std::memory_order_acquire) != generation;
}

// On the first thread, after each batch or wait: one thread or all of them,
// as the load needs. Every player's datagrams stay in order across the
// change: when the load spreads from this thread, the datagrams that reached
// its socket before are handled before any other thread handles one (the
// others' sockets were empty until then); when it is gathered onto this
// thread, the others handle what reached their sockets before this one goes
// on (nothing reaches theirs afterwards).
void steer_by_load(relay_thread& t) {
    int active = steering.active;
    int wanted = relay_steering_update(steering, net_monotonic_ms(), received_by_all(), thread_count);
    if (wanted == active) return;
    uint64_t generation = steer_generation.load(std::memory_order_relaxed) + 1;
    spreading.store(wanted > active, std::memory_order_relaxed);
    steer_generation.store(generation, std::memory_order_release);
    net_udp_steer(t.socket, wanted, RELAY_SRC_ADDRESS_AT);
    if (wanted > active) {
        net_sendto(t.socket, RELAY_SPREAD_MARK, sizeof RELAY_SPREAD_MARK, own_loopback);
        drain_socket(t, true);
    } else {
        wait_for_the_others(generation);
    }
    released_generation.store(generation, std::memory_order_release);
}

// On the other threads, after each batch or wait, while a change is under
// way: wait for the first thread's earlier datagrams, or hand over ours.
// True when the `n` datagrams just received were handled here.
bool follow_steering(relay_thread& t, int n) {
    uint64_t generation = steer_generation.load(std::memory_order_acquire);
    if (!switching(generation)) return false;
    if (spreading.load(std::memory_order_relaxed)) {
        while (switching(generation) && running.load(std::memory_order_relaxed))
            std::this_thread::yield();
        return false;
    }
    if (n > 0) handle_batch(t, n);
    drain_socket(t, false);
    t.drained_generation.store(generation, std::memory_order_release);
    return true;
}

void run_relay(relay_thread& t) {
    bool steers = steered && &t == threads[0].get();
    while (running.load(std::memory_order_relaxed)) {
        int n = net_recv_batch_wait(t.socket, t.received.data(), RELAY_BATCH, DATAGRAM_MAX);
        heartbeat_mark(t.heartbeat_word);
        if (n > 0) t.busy.store(true, std::memory_order_release);
        if (!steers && steered && follow_steering(t, n)) {
            t.busy.store(false, std::memory_order_release);
            continue;
        }
        if (n > 0) handle_batch(t, n);
        t.busy.store(false, std::memory_order_release);
        if (steers) steer_by_load(t);
    }
    t.ended.store(true, std::memory_order_release);
}

void close_all() {
    for (auto& t : threads) {
        if (t) net_close(t->socket);
        t.reset();
    }
    thread_count = 0;
    net_waker_destroy(waker);
    waker = nullptr;
}

// Shared sockets join any that another program of this user has on the port
// with the same option: a plain socket bound first proves the port free.
bool port_is_free(uint16_t port) {
    socket_handle probe = net_udp_bind(port);
    if (probe == INVALID_SOCKET_HANDLE) return false;
    net_close(probe);
    return true;
}

// A thread's place for the socket, which it owns from now on.
bool make_thread(int i, socket_handle socket) {
    auto t = std::unique_ptr<relay_thread>(new (std::nothrow) relay_thread);
    if (!t) return false;
    t->buffers.reset(new (std::nothrow) uint8_t[RELAY_BATCH * DATAGRAM_MAX]);
    if (!t->buffers) return false;
    for (size_t k = 0; k < RELAY_BATCH; ++k)
        t->received[k].data = t->buffers.get() + k * DATAGRAM_MAX;
    t->socket = socket;
    t->ctx.send = queue_send;
    t->ctx.send_at_once = send_at_once;
    t->ctx.wake_lobby = wake_lobby;
    t->ctx.host = t.get();
    t->heartbeat_word = HEARTBEAT_FIRST_RELAY + i;
    threads[static_cast<size_t>(i)] = std::move(t);
    return true;
}

bool open_thread(int i, uint16_t port, bool shared) {
    socket_handle s = net_udp_bind_relay(port, shared);
    if (s == INVALID_SOCKET_HANDLE) return false;
    if (make_thread(i, s)) return true;
    net_close(s);
    return false;
}

void set_own_loopback(uint16_t port) {
    const uint8_t loopback[4] = {127, 0, 0, 1};
    std::memcpy(&own_loopback.address, loopback, 4);
    own_loopback.port = net_order16(port);
}

bool open_waker() {
    waker = net_waker_create();
    if (waker) return true;
    close_all();
    return false;
}

// Ends every thread and takes its contexts out of the view; the sockets stay.
void end_threads() {
    running.store(false);
    for (int i = 0; i < thread_count; ++i) {
        relay_thread& t = *threads[static_cast<size_t>(i)];
        if (t.thread.joinable()) t.thread.join();
        relay_view_detach(t.ctx);
    }
}

}  // namespace

int relay_threads_for_cores(unsigned cores) {
    return std::clamp(static_cast<int>(cores / 2), 1, RELAY_THREADS_DEFAULT_MAX);
}

bool relay_threads_open(uint16_t port, int count) {
    set_own_loopback(port);
    count = std::clamp(count, 1, std::min(MAX_RELAY_THREADS, NET_UDP_SHARED_SOCKETS_MAX));
    bool shared = count > 1;
    if (shared && !port_is_free(port)) return false;
    for (int i = 0; i < count; ++i) {
        if (!open_thread(i, port, shared)) {
            close_all();
            return false;
        }
        thread_count = i + 1;
    }
    return open_waker();
}

bool relay_threads_adopt(uint16_t port, const std::vector<socket_handle>& sockets) {
    set_own_loopback(port);
    if (sockets.empty() || sockets.size() > static_cast<size_t>(MAX_RELAY_THREADS)) return false;
    for (size_t i = 0; i < sockets.size(); ++i) {
        if (!make_thread(static_cast<int>(i), sockets[i])) {
            for (size_t k = i; k < sockets.size(); ++k)
                net_close(sockets[k]);
            close_all();
            return false;
        }
        thread_count = static_cast<int>(i) + 1;
    }
    return open_waker();
}

std::vector<socket_handle> relay_threads_sockets() {
    std::vector<socket_handle> out;
    for (int i = 0; i < thread_count; ++i)
        out.push_back(threads[static_cast<size_t>(i)]->socket);
    return out;
}

int relay_threads_active() {
    return steering.active;
}

int relay_threads_count() {
    return thread_count;
}

bool relay_threads_start(int active) {
    // A thread's first batch needs a table.
    relay_view_publish();
    // One thread in use until the load asks for more, unless the threads go
    // on from where a pause left them: then each player's datagrams keep
    // their socket, and so their order.
    relay_steering_start(steering, net_monotonic_ms(), 0);
    active = std::clamp(active, 1, std::max(thread_count, 1));
    steering.active = active;
    steer_generation.store(0);
    released_generation.store(0);
    steered = thread_count > 1 && net_udp_steer(threads[0]->socket, active, RELAY_SRC_ADDRESS_AT);
    running.store(true);
    for (int i = 0; i < thread_count; ++i) {
        relay_thread& t = *threads[static_cast<size_t>(i)];
        t.ended.store(false);
        if (!relay_view_attach(t.ctx)) {
            relay_threads_stop();
            return false;
        }
        try {
            t.thread = std::thread(run_relay, std::ref(t));
        } catch (...) {
            relay_threads_stop();
            return false;
        }
    }
    return true;
}

void relay_threads_wake_lobby() {
    net_waker_signal(waker);
}

socket_handle relay_threads_wake_handle() {
    return net_waker_handle(waker);
}

void relay_threads_take_effects() {
    net_waker_clear(waker);
    for (int i = 0; i < thread_count; ++i)
        apply_relay_effects(threads[static_cast<size_t>(i)]->ctx);
}

void relay_threads_stop() {
    end_threads();
    close_all();
}

void relay_threads_pause() {
    platform_install_interrupt();
    running.store(false);
    // A thread waits in its receive for up to NET_RELAY_WAIT_MS; woken, it
    // sees the stop at once. A wake that came just before it entered the
    // receive is missed, so it is repeated until the thread has left.
    for (int i = 0; i < thread_count; ++i) {
        relay_thread& t = *threads[static_cast<size_t>(i)];
        while (t.thread.joinable() && !t.ended.load(std::memory_order_acquire)) {
            platform_interrupt_thread(t.thread);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    end_threads();
}
