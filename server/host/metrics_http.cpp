// The metrics listener: one thread, one readiness wait over the listening
// socket and at most HTTP_MAX_CONNECTIONS connections, at most
// HTTP_MAX_PER_ADDRESS of them from one peer address. Each connection sends
// one request head within its time and size, gets one response that it must
// keep reading, and is closed; a connection over any bound is closed at once. Snapshots are taken under the
// server mutex for a copy of the counts only, and reused for a short while, so
// a flood of requests costs the game next to nothing.
#include "metrics_http.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "admin.h"
#include "core.h"
#include "heartbeat.h"
#include "metrics.h"
#include "platform.h"
#include "status_page.h"

namespace {

constexpr uint32_t TAG_HTTP_LISTENER = HTTP_MAX_CONNECTIONS;
constexpr int HTTP_BACKLOG = 64;
constexpr int HTTP_WAIT_MS = 100;
// A live upgrade gives the requests open on the listener this long to be
// answered before the listener changes hands (the lobby serves meanwhile);
// they are looked at this often.
constexpr uint64_t HTTP_HAND_OVER_MS = 300;
constexpr int HTTP_HAND_OVER_STEP_MS = 5;
constexpr int HTTP_ACCEPTS_PER_TURN = 64;
constexpr size_t HTTP_READ_CHUNK = 2048;
constexpr uint64_t SNAPSHOT_REUSE_MS = 100;

struct http_connection {
    socket_handle socket = INVALID_SOCKET_HANDLE;
    uint32_t peer_ipv4 = 0;
    uint64_t accepted_ms = 0;
    uint64_t deadline_ms = 0;
    uint64_t progress_ms = 0;  // the response was last taken by the socket
    uint64_t batch = 0;        // the accept batch it came in
    std::string received;
    std::string response;
    size_t sent = 0;
    // An admin request waiting for its answer (admin.h); a queued one that
    // passed the token is never given up for a newcomer.
    uint64_t admin_ticket = 0;
    bool admin_queued = false;
};

struct http_server {
    socket_handle listener = INVALID_SOCKET_HANDLE;
    net_poller* poller = nullptr;
    std::array<http_connection, HTTP_MAX_CONNECTIONS> connections;
    std::thread thread;
    std::atomic<bool> stop{false};
    // Set when the listener is handed to a live upgrade's new process: by
    // then (net_monotonic_ms) the connections open are done with; 0: not.
    std::atomic<uint64_t> hand_over_by_ms{0};
    uint64_t batch = 0;  // accept batches so far
};

std::unique_ptr<http_server> server;

bool parse_decimal_part(const char*& p, uint32_t max, uint32_t& out) {
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (++digits > 5 || v > max) return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

const char* reason_phrase(int code) {
    switch (code) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 503:
            return "Service Unavailable";
        default:
            return "Request Header Fields Too Large";
    }
}

std::string respond(int code, const char* content_type, const std::string& body, bool with_body,
                    const char* extra_header = "") {
    char head[1024];  // room for the status page's policy
    snprintf(head, sizeof head,
             "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n%s"
             "Connection: close\r\n\r\n",
             code, reason_phrase(code), content_type, body.size(), extra_header);
    return with_body ? head + body : std::string(head);
}

// The status page, with a nonce of its own in the page and in its policy.
std::string status_page_response(bool with_body) {
    std::string nonce = status_page_nonce();
    std::string body = status_page_with_nonce(nonce);
    return respond(200, "text/html; charset=utf-8", body, with_body, status_page_headers(nonce).c_str());
}

// The counts for a response; a snapshot younger than SNAPSHOT_REUSE_MS serves
// again, which bounds how often a flood of scrapes takes the server mutex.
const metrics_snapshot& current_snapshot() {
    static metrics_snapshot cached;
    static uint64_t taken_ms = 0;
    static bool taken = false;
    uint64_t now = net_monotonic_ms();
    if (!taken || now - taken_ms >= SNAPSHOT_REUSE_MS) {
        metrics_take_snapshot(cached);
        taken_ms = now;
        taken = true;
    }
    return cached;
}

void close_connection(http_connection& c) {
    if (c.admin_ticket) admin_forget(c.admin_ticket);
    net_poller_remove(server->poller, c.socket);
    net_close(c.socket);
    c = http_connection{};
}

// Reads and drops what the peer sent beyond its request head, so that the
// close that follows is a plain close and not a reset, which could cost the
// peer the response it has not read yet.
void discard_pending_input(http_connection& c) {
    char sink[HTTP_READ_CHUNK];
    for (size_t total = 0; total < HTTP_REQUEST_MAX; total += sizeof sink)
        if (net_recv(c.socket, reinterpret_cast<uint8_t*>(sink), sizeof sink) <= 0) return;
}

// Writes what the socket takes; false when the connection is done with,
// which a whole response also is.
bool write_response(http_connection& c) {
    while (c.sent < c.response.size()) {
        long n = net_send(c.socket, reinterpret_cast<const uint8_t*>(c.response.data()) + c.sent,
                          c.response.size() - c.sent);
        if (n == NET_WOULD_BLOCK) return true;
        if (n <= 0) return false;
        c.sent += static_cast<size_t>(n);
        c.progress_ms = net_monotonic_ms();
    }
    discard_pending_input(c);
    return false;
}

void answer(http_connection& c, http_parse parsed, std::string_view method, std::string_view target) {
    int code = 0;
    c.response = http_response(parsed, method, target, code);
    c.received = std::string();
    c.progress_ms = net_monotonic_ms();
    c.deadline_ms = c.progress_ms + HTTP_RESPONSE_TIMEOUT_MS;
    net_poller_watch(server->poller, c.socket, static_cast<uint32_t>(&c - server->connections.data()), true,
                     true);
}

void send_prepared(http_connection& c, std::string response) {
    c.response = std::move(response);
    c.received = std::string();
    c.admin_ticket = 0;
    c.deadline_ms = net_monotonic_ms() + HTTP_RESPONSE_TIMEOUT_MS;
    net_poller_watch(server->poller, c.socket, static_cast<uint32_t>(&c - server->connections.data()), true,
                     true);
}

// An admin request: answered now, or later through its ticket; its body
// must arrive within the time of the head.
bool take_admin(http_connection& c) {
    std::string response;
    uint64_t now = net_monotonic_ms();
    switch (admin_take(c.received, c.peer_ipv4, now, c.admin_ticket, response)) {
        case admin_intake::incomplete:
            return true;
        case admin_intake::answered:
            send_prepared(c, std::move(response));
            return write_response(c);
        case admin_intake::queued:
            c.admin_queued = true;
            c.deadline_ms = now + HTTP_RESPONSE_TIMEOUT_MS;
            return true;
        case admin_intake::delayed:
            c.deadline_ms = now + HTTP_RESPONSE_TIMEOUT_MS;
            return true;
    }
    return true;
}

void poll_admin(uint64_t now) {
    admin_tick(now);
    for (auto& c : server->connections) {
        std::string response;
        if (c.socket == INVALID_SOCKET_HANDLE || !c.admin_ticket ||
            !admin_poll(c.admin_ticket, now, response))
            continue;
        send_prepared(c, std::move(response));
        if (!write_response(c)) close_connection(c);
    }
}

// Reads once; false when the connection is done with.
bool read_request(http_connection& c) {
    char chunk[HTTP_READ_CHUNK];
    long n = net_recv(c.socket, reinterpret_cast<uint8_t*>(chunk), sizeof chunk);
    if (n == NET_WOULD_BLOCK) return true;
    if (n <= 0) return false;
    // Bytes after the request head are read and ignored.
    if (!c.response.empty() || c.admin_ticket) return true;
    size_t keep = std::min(static_cast<size_t>(n), HTTP_REQUEST_MAX + 1 - c.received.size());
    c.received.append(chunk, keep);
    std::string_view method, target;
    http_parse parsed = parse_http_request(c.received, method, target);
    if (parsed == http_parse::incomplete) return true;
    if (parsed == http_parse::complete && admin_route(target)) return take_admin(c);
    answer(c, parsed, method, target);
    return write_response(c);
}

bool is_waiting_for_head(const http_connection& c) {
    return c.socket != INVALID_SOCKET_HANDLE && c.response.empty();
}

// A response still in a connection waits for its peer to read: a whole one
// is closed at once.
bool is_answered(const http_connection& c) {
    return c.socket != INVALID_SOCKET_HANDLE && !c.response.empty();
}

// Of the connections `in` admits, the one that gives way to a newcomer: the
// one idle longest, a head waited for since its accept or a response whose
// peer has read nothing since. A scraper whose head is on its way, or that
// reads, is younger than any reader that stopped, so it is never the one
// while such readers hold slots. One accepted in this batch stays: its head
// cannot have been read yet; so does an authorised admin request, which
// waits for the lobby's answer, not for its head. Null when there is none.
template <class Admits>
http_connection* victim(Admits in) {
    http_connection* idlest = nullptr;
    uint64_t idle_since = 0;
    for (auto& c : server->connections) {
        if (!in(c) || c.batch == server->batch) continue;
        if (!is_waiting_for_head(c) && !is_answered(c)) continue;
        if (is_waiting_for_head(c) && c.admin_queued) continue;
        uint64_t since = is_answered(c) ? c.progress_ms : c.accepted_ms;
        if (!idlest || since < idle_since) {
            idlest = &c;
            idle_since = since;
        }
    }
    return idlest;
}

// A slot for a newcomer from `peer`: a free one, unless its address holds
// its share; else one that gives way, among the address's own when it holds
// its share, so a crowd that trickles heads or reads nothing keeps no
// scraper out (one on the crowd's own address included, as through an SSH
// tunnel).
http_connection* slot_for_newcomer(uint32_t peer) {
    int held = 0;
    http_connection* free = nullptr;
    for (auto& c : server->connections) {
        if (c.socket == INVALID_SOCKET_HANDLE) {
            if (!free) free = &c;
        } else {
            held += c.peer_ipv4 == peer;
        }
    }
    http_connection* slot = nullptr;
    if (held >= HTTP_MAX_PER_ADDRESS && !is_host_itself(peer)) {
        slot = victim([&](const http_connection& c) { return c.peer_ipv4 == peer; });
    } else {
        slot = free ? free : victim([](const http_connection&) { return true; });
    }
    if (slot && slot->socket != INVALID_SOCKET_HANDLE) close_connection(*slot);
    return slot;
}

void accept_connections() {
    ++server->batch;
    for (int i = 0; i < HTTP_ACCEPTS_PER_TURN; ++i) {
        uint32_t peer = 0;
        socket_handle s = net_accept(server->listener, &peer);
        if (s == INVALID_SOCKET_HANDLE) return;
        http_connection* slot = slot_for_newcomer(peer);
        uint32_t tag = slot ? static_cast<uint32_t>(slot - server->connections.data()) : 0;
        if (!slot || !net_poller_add(server->poller, s, tag)) {
            net_close(s);  // over the bound: no queue of waiting connections builds up
            continue;
        }
        slot->socket = s;
        slot->peer_ipv4 = peer;
        slot->batch = server->batch;
        slot->accepted_ms = net_monotonic_ms();
        slot->deadline_ms = slot->accepted_ms + HTTP_REQUEST_TIMEOUT_MS;
    }
}

void serve_event(const net_event& e) {
    if (e.tag >= HTTP_MAX_CONNECTIONS) return;
    http_connection& c = server->connections[e.tag];
    if (c.socket == INVALID_SOCKET_HANDLE) return;
    bool keep = true;
    if (e.readable) keep = read_request(c);
    if (keep && e.writable && !c.response.empty()) keep = write_response(c);
    if (!keep) close_connection(c);
}

void close_expired(uint64_t now) {
    for (auto& c : server->connections) {
        if (c.socket == INVALID_SOCKET_HANDLE) continue;
        bool stalled = !c.response.empty() && now - c.progress_ms >= HTTP_STALL_MS;
        if (now >= c.deadline_ms || stalled) close_connection(c);
    }
}

// While the listener is being handed over, no newcomer is taken (the new
// process takes them from the same socket) and the connections open get
// their answers, until none is left or the time is up.
bool handed_over(bool& listening) {
    uint64_t by = server->hand_over_by_ms.load();
    if (by == 0) return false;
    if (listening) {
        net_poller_remove(server->poller, server->listener);
        listening = false;
    }
    if (net_monotonic_ms() >= by) return true;
    for (const auto& c : server->connections)
        if (c.socket != INVALID_SOCKET_HANDLE) return false;
    return true;
}

void serve() {
    std::array<net_event, HTTP_MAX_CONNECTIONS + 1> events;
    bool listening = true;
    while (!server->stop.load() && !handed_over(listening)) {
        int wait = listening ? HTTP_WAIT_MS : HTTP_HAND_OVER_STEP_MS;
        int n = net_poller_wait(server->poller, events.data(), static_cast<int>(events.size()), wait);
        // The connections first: a head that has come is read before any
        // newcomer can push its connection out.
        bool listener = false;
        for (int i = 0; i < n; ++i) {
            const net_event& e = events[static_cast<size_t>(i)];
            listener = listener || e.tag == TAG_HTTP_LISTENER;
            serve_event(e);
        }
        if (listener && listening) accept_connections();
        poll_admin(net_monotonic_ms());
        close_expired(net_monotonic_ms());
    }
    // Answers that are ready still go out as far as the sockets take them:
    // the admin channel's answer to the request that asked for the stop (a
    // live upgrade) among them.
    poll_admin(net_monotonic_ms());
    for (auto& c : server->connections) {
        if (c.socket == INVALID_SOCKET_HANDLE) continue;
        if (!c.response.empty()) write_response(c);
        close_connection(c);
    }
}

}  // namespace

bool parse_listen_address(const char* text, uint32_t& ipv4, uint16_t& port) {
    const char* p = text;
    uint32_t octets[4];
    for (int i = 0; i < 4; ++i) {
        if (!parse_decimal_part(p, 255, octets[i])) return false;
        if (*p++ != (i < 3 ? '.' : ':')) return false;
    }
    uint32_t value = 0;
    if (!parse_decimal_part(p, 65535, value) || *p != '\0' || value == 0) return false;
    port = static_cast<uint16_t>(value);
    // Network byte order: the first octet comes first in memory.
    uint8_t bytes[4] = {static_cast<uint8_t>(octets[0]), static_cast<uint8_t>(octets[1]),
                        static_cast<uint8_t>(octets[2]), static_cast<uint8_t>(octets[3])};
    memcpy(&ipv4, bytes, sizeof ipv4);
    return true;
}

http_parse parse_http_request(std::string_view received, std::string_view& method, std::string_view& target) {
    size_t end = received.find("\r\n\r\n");
    if (end == std::string_view::npos) end = received.find("\n\n");
    if (end == std::string_view::npos)
        return received.size() > HTTP_REQUEST_MAX ? http_parse::too_large : http_parse::incomplete;
    if (end > HTTP_REQUEST_MAX) return http_parse::too_large;
    std::string_view line = received.substr(0, received.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t first = line.find(' ');
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (first == 0 || second == std::string_view::npos || second == first + 1) return http_parse::bad;
    std::string_view version = line.substr(second + 1);
    if (version != "HTTP/1.0" && version != "HTTP/1.1") return http_parse::bad;
    method = line.substr(0, first);
    target = line.substr(first + 1, second - first - 1);
    for (char ch : line)
        if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) == 0x7f)
            return http_parse::bad;
    return http_parse::complete;
}

namespace {

// The value of `key` in a query string ("a=1&b=2"); false when absent.
bool query_value(std::string_view query, std::string_view key, std::string_view& value) {
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        size_t eq = pair.find('=');
        if (pair.substr(0, eq) != key) continue;
        value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        return true;
    }
    return false;
}

bool parse_switch(std::string_view query, std::string_view key, bool& out) {
    std::string_view v;
    if (!query_value(query, key, v)) return true;
    if (v != "0" && v != "1") return false;
    out = v == "1";
    return true;
}

bool parse_page(std::string_view query, int64_t& page) {
    std::string_view v;
    if (!query_value(query, "page", v)) return true;
    if (v.empty() || v.size() > 5) return false;
    page = 0;
    for (char ch : v) {
        if (ch < '0' || ch > '9') return false;
        page = page * 10 + (ch - '0');
    }
    return true;
}

const char* const TEXT_PLAIN = "text/plain; charset=utf-8";

std::string serve_page(std::string_view, bool with_body, int& status_code) {
    status_code = 200;
    return status_page_response(with_body);
}

std::string serve_status(std::string_view query, bool with_body, int& status_code) {
    status_parts parts;
    parts.page_size = STATUS_PAGE_SIZE;
    if (!parse_switch(query, "players", parts.players) || !parse_switch(query, "rooms", parts.rooms) ||
        !parse_page(query, parts.page))
        return respond(status_code = 400, TEXT_PLAIN, "bad query: players=0|1, rooms=0|1, page=N\n", true);
    status_code = 200;
    return respond(200, "application/json", metrics_status_json(current_snapshot(), parts), with_body);
}

// Liveness and readiness: no lock, no console line.
std::string serve_probe(std::string_view path, bool with_body, int& status_code) {
    std::string body;
    status_code = health_probe(path, net_monotonic_ms(), body);
    return respond(status_code, TEXT_PLAIN, body, with_body);
}

std::string serve_healthz(std::string_view, bool with_body, int& status_code) {
    return serve_probe("/healthz", with_body, status_code);
}

std::string serve_readyz(std::string_view, bool with_body, int& status_code) {
    return serve_probe("/readyz", with_body, status_code);
}

std::string serve_metrics(std::string_view, bool with_body, int& status_code) {
    status_code = 200;
    return respond(200, "text/plain; version=0.0.4; charset=utf-8",
                   metrics_prometheus_text(current_snapshot(), read_process_figures()), with_body);
}

// The paths served, each with its handler of GET and HEAD.
struct http_route {
    std::string_view path;
    std::string (*serve)(std::string_view query, bool with_body, int& status_code);
};

constexpr http_route ROUTES[] = {
    {"/", serve_page},           {"/status", serve_status}, {"/metrics", serve_metrics},
    {"/healthz", serve_healthz}, {"/readyz", serve_readyz},
};

}  // namespace

std::string http_response(http_parse parsed, std::string_view method, std::string_view target,
                          int& status_code) {
    if (parsed == http_parse::too_large)
        return respond(status_code = 431, TEXT_PLAIN, "request too large\n", true);
    if (parsed != http_parse::complete) return respond(status_code = 400, TEXT_PLAIN, "bad request\n", true);
    // Query parameters a route does not know change nothing: scrapers may add some.
    size_t mark = target.find('?');
    std::string_view path = target.substr(0, mark);
    std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    for (const http_route& route : ROUTES) {
        if (route.path != path) continue;
        if (method != "GET" && method != "HEAD")
            return respond(status_code = 405, TEXT_PLAIN, "only GET\n", true, "Allow: GET, HEAD\r\n");
        return route.serve(query, method == "GET", status_code);
    }
    return respond(status_code = 404, TEXT_PLAIN, "not found\n", true);
}

bool metrics_http_start(uint32_t ipv4, uint16_t port, std::string* failure) {
    if (server) return true;
    net_init();
    socket_handle listener = net_tcp_listen_at(ipv4, port, HTTP_BACKLOG);
    if (listener == INVALID_SOCKET_HANDLE) {
        if (failure) *failure = net_error_text();
        return false;
    }
    return metrics_http_adopt(listener, failure);
}

bool metrics_http_adopt(socket_handle listener, std::string* failure) {
    if (server) return true;
    auto s = std::make_unique<http_server>();
    s->listener = listener;
    s->poller = net_poller_create(HTTP_MAX_CONNECTIONS + 1);
    if (!s->poller || !net_poller_add(s->poller, s->listener, TAG_HTTP_LISTENER)) {
        if (failure) *failure = net_error_text();
        net_poller_destroy(s->poller);
        net_close(s->listener);
        return false;
    }
    server = std::move(s);
    try {
        server->thread = std::thread(serve);
    } catch (...) {
        if (failure) *failure = "no thread for the listener";
        net_poller_destroy(server->poller);
        net_close(server->listener);
        server.reset();
        return false;
    }
    return true;
}

socket_handle metrics_http_pause() {
    if (!server) return INVALID_SOCKET_HANDLE;
    server->hand_over_by_ms.store(net_monotonic_ms() + HTTP_HAND_OVER_MS);
    if (server->thread.joinable()) server->thread.join();
    net_poller_destroy(server->poller);
    socket_handle listener = server->listener;
    server.reset();
    return listener;
}

void metrics_http_stop() {
    if (!server) return;
    server->stop.store(true);
    if (server->thread.joinable()) server->thread.join();
    net_poller_destroy(server->poller);
    net_close(server->listener);
    server.reset();
}
