// The relay threads. Each one waits on its own socket, takes a batch of up to
// 64 waiting datagrams, handles them in arrival order over the table it holds
// for the batch, and sends what they produced with one call at the end. On
// Linux the sockets share the game port (SO_REUSEPORT): the kernel keeps each
// sender on one socket, so each sender's datagrams stay in order, and every
// reply leaves from the game port as before.
#include "relay_threads.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <thread>

#include "core.h"
#include "heartbeat.h"
#include "relay_view.h"

namespace {

constexpr int RELAY_BATCH = 64;
constexpr size_t DATAGRAM_MAX = 65536;  // above the largest IPv4 payload
constexpr int RELAY_THREADS_DEFAULT_MAX = 4;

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
};

// Owner: the lobby's start and stop (under S.mutex); between them each
// thread owns its element.
std::array<std::unique_ptr<relay_thread>, MAX_RELAY_THREADS> threads;
int thread_count = 0;
net_waker* waker = nullptr;
std::atomic<bool> running{false};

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

void run_relay(relay_thread& t) {
    while (running.load(std::memory_order_relaxed)) {
        int n = net_recv_batch_wait(t.socket, t.received.data(), RELAY_BATCH, DATAGRAM_MAX);
        heartbeat_mark(t.heartbeat_word);
        if (n <= 0) continue;
        // Taken after the receive, so that a datagram sent after the lobby
        // published something is handled with what it published.
        const relay_table& view = relay_view_enter(t.ctx);
        for (int i = 0; i < n; ++i) {
            const net_datagram& d = t.received[static_cast<size_t>(i)];
            relay_datagram(t.ctx, view, d.data, d.len, d.peer);
        }
        relay_view_leave(t.ctx);
        flush_sends(t);
    }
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

bool open_thread(int i, uint16_t port, bool shared) {
    auto t = std::unique_ptr<relay_thread>(new (std::nothrow) relay_thread);
    if (!t) return false;
    t->buffers.reset(new (std::nothrow) uint8_t[RELAY_BATCH * DATAGRAM_MAX]);
    if (!t->buffers) return false;
    for (size_t k = 0; k < RELAY_BATCH; ++k)
        t->received[k].data = t->buffers.get() + k * DATAGRAM_MAX;
    t->socket = net_udp_bind_relay(port, shared);
    if (t->socket == INVALID_SOCKET_HANDLE) return false;
    t->ctx.send = queue_send;
    t->ctx.send_at_once = send_at_once;
    t->ctx.wake_lobby = wake_lobby;
    t->ctx.host = t.get();
    t->heartbeat_word = HEARTBEAT_FIRST_RELAY + i;
    threads[static_cast<size_t>(i)] = std::move(t);
    return true;
}

}  // namespace

int relay_threads_for_cores(unsigned cores) {
    return std::clamp(static_cast<int>(cores / 2), 1, RELAY_THREADS_DEFAULT_MAX);
}

bool relay_threads_open(uint16_t port, int count) {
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
    waker = net_waker_create();
    if (!waker) {
        close_all();
        return false;
    }
    return true;
}

int relay_threads_count() {
    return thread_count;
}

bool relay_threads_start() {
    // A thread's first batch needs a table.
    relay_view_publish();
    running.store(true);
    for (int i = 0; i < thread_count; ++i) {
        relay_thread& t = *threads[static_cast<size_t>(i)];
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

socket_handle relay_threads_wake_handle() {
    return net_waker_handle(waker);
}

void relay_threads_take_effects() {
    net_waker_clear(waker);
    for (int i = 0; i < thread_count; ++i)
        apply_relay_effects(threads[static_cast<size_t>(i)]->ctx);
}

void relay_threads_stop() {
    running.store(false);
    for (int i = 0; i < thread_count; ++i) {
        relay_thread& t = *threads[static_cast<size_t>(i)];
        if (t.thread.joinable()) t.thread.join();
        relay_view_detach(t.ctx);
    }
    close_all();
}
