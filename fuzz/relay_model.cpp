// Model-based fuzz target of the relay's view of the lobby. Several readers
// (as relay threads) hold tables of different ages while the lobby accepts
// players, drops them and gives their slots and addresses to new ones; the
// readers' effects reach the lobby late and in any order of readers. A model
// keeps who holds which slot, address, token and registered endpoint, and
// judges every datagram: whether it is echoed or relayed, and to where, and
// afterwards the game ports and latencies the lobby kept and the per-player
// counters. Any disagreement aborts.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "core.h"
#include "player_stats.h"
#include "relay_view.h"

namespace {

constexpr int READERS = 3;
constexpr int MAX_CONNECTIONS = 48;  // made in one input, live or gone
constexpr int SLOTS_USED = 6;        // few slots, so they change hands often
constexpr uint16_t WISHES[] = {0x0101, 0x0102, 0x0103, 0};
constexpr uint32_t PEERS[] = {0x0100007f, 0x0200000a};  // 127.0.0.1, 10.0.0.2

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "relay model: %s\n", what);
    abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

struct script {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (!n) return 0;
        n--;
        return *p++;
    }
};

struct registration_record {
    uint32_t order;  // acceptance order over the whole input
    uint16_t game_port;
    uint32_t latency;
    bool applied;
};

// One connection as the model knows it.
struct connection {
    int socket;
    int slot;
    uint32_t generation;
    uint16_t address;
    uint64_t token;
    uint32_t peer;
    uint16_t hello_port;
    bool live;        // still in its slot for the lobby
    bool superseded;  // its slot was taken by a newer connection
    std::optional<ipv4_endpoint> endpoint;
    uint32_t accepted;  // registrations accepted, against the budget
    std::vector<registration_record> registrations;
    // The per-player counters it should show.
    uint64_t relayed_from, relayed_to, named_drops;
};

struct reader {
    std::unique_ptr<relay_context> ctx;
    const relay_table* held = nullptr;
    std::vector<std::pair<ipv4_endpoint, size_t>> sent;
    std::vector<std::pair<int, size_t>> effects;  // connection, registration, waiting for the lobby
};

std::vector<connection> conns;
std::array<reader, READERS> readers;
std::vector<std::pair<ipv4_endpoint, size_t>> lobby_sent;
uint32_t acceptance = 0;
int next_socket = 100;
uint64_t random_state = 0;

bool on_random(void* dst, size_t n) {
    auto* p = static_cast<uint8_t*>(dst);
    for (size_t i = 0; i < n; ++i) {
        random_state = random_state * 6364136223846793005ull + 1442695040888963407ull;
        p[i] = static_cast<uint8_t>(random_state >> 56);
    }
    return true;
}

void on_close(client_slot&) {}
void on_line(const char*, size_t) {}
uint64_t on_wall_seconds() {
    return 1700000000;
}
void on_lobby_datagram(const ipv4_endpoint& to, const uint8_t*, size_t n) {
    lobby_sent.push_back({to, n});
}

void record_send(relay_context& ctx, const ipv4_endpoint& to, const uint8_t*, size_t n) {
    static_cast<reader*>(ctx.host)->sent.push_back({to, n});
}

client_slot* slot_of(const connection& c) {
    client_slot& s = S.clients[static_cast<size_t>(c.slot)];
    return c.live && s.in_use && s.socket == c.socket ? &s : nullptr;
}

void say_hello(client_slot& s, uint16_t wish, uint16_t game_port, uint64_t key) {
    wire_buf w;
    wire_writer_init(w);
    wire_begin(w, MSG_HELLO, 1);
    wire_put_u32(w, 1);
    wire_put_u64(w, key);
    wire_put_string(w, "p");
    wire_put_u32(w, 0);
    wire_put_u16(w, wish);
    wire_put_u16(w, game_port);
    wire_finish(w);
    receive_bytes(s, w.data, w.len);
    wire_free(w);
    mark_output_written(s, s.tx_len - s.tx_head);
}

void op_connect(script& in) {
    if (conns.size() >= MAX_CONNECTIONS) return;
    int live = 0;
    for (const auto& c : conns)
        live += c.live;
    if (live >= SLOTS_USED) return;
    uint32_t peer = PEERS[in.byte() % 2];
    int socket = next_socket++;
    client_slot* s = accept_client(socket, peer);
    check(s != nullptr, "a free slot refused");
    int slot = slot_index(*s);
    for (auto& c : conns)
        if (c.slot == slot) c.superseded = true;
    uint16_t hello_port = static_cast<uint16_t>(1000 + conns.size());
    say_hello(*s, WISHES[in.byte() % 4], hello_port, conns.size() + 1);
    check(s->in_use && s->said_hello, "hello refused");
    conns.push_back(connection{socket,
                               slot,
                               relay_generation(slot),
                               s->virtual_address,
                               s->relay_token,
                               peer,
                               hello_port,
                               true,
                               false,
                               std::nullopt,
                               0,
                               {},
                               0,
                               0,
                               0});
}

connection* pick(script& in) {
    if (conns.empty()) return nullptr;
    return &conns[in.byte() % conns.size()];
}

void op_disconnect(script& in) {
    connection* c = pick(in);
    if (!c) return;
    if (client_slot* s = slot_of(*c)) drop_client(*s, LEAVE_CONNECTION_LOST);
    c->live = false;
}

void op_enter_or_leave(reader& r) {
    if (r.held) {
        relay_view_leave(*r.ctx);
        r.held = nullptr;
    } else {
        r.held = &relay_view_enter(*r.ctx);
    }
}

// Whether the table shows the connection in its slot, as a player; the
// table must then agree with what the lobby gave it.
bool shows(const relay_table* t, const connection& c) {
    if (!t) return c.live;  // the lobby's own path publishes afresh
    const relay_entry& e = t->entries[static_cast<size_t>(c.slot)];
    if (e.generation != c.generation || !e.in_use) return false;
    check(t->addresses[static_cast<size_t>(c.slot)] == c.address && e.relay_token == c.token &&
              e.peer_ipv4 == c.peer && e.said_hello,
          "a table disagrees with what the lobby gave the connection");
    return true;
}

// The first connection the table shows with this address, in slot order.
connection* holder(const relay_table* t, uint16_t address) {
    connection* found = nullptr;
    for (auto& c : conns)
        if (c.address == address && shows(t, c) && (!found || c.slot < found->slot)) found = &c;
    return found;
}

ipv4_endpoint endpoint_for(const connection& c, uint8_t choice) {
    if (choice % 8 == 7) return {0x0900000a, 0x3412};  // another host
    return {c.peer, static_cast<uint16_t>(40000 + c.socket * 2 + choice % 2)};
}

struct datagram {
    std::vector<uint8_t> bytes;
    ipv4_endpoint from;
};

datagram make_registration(const connection& c, script& in, uint16_t& game_port, uint32_t& latency) {
    uint8_t shape = in.byte();
    game_port = static_cast<uint16_t>(shape % 3 == 0 ? 0 : 5000 + in.byte() % 4);
    latency = shape % 5 == 0 ? 0 : 10u + in.byte();
    datagram d{std::vector<uint8_t>(30), endpoint_for(c, in.byte())};
    relay_header h{RELAY_MAGIC, c.address, 0, 0, 0, 0, RELAY_REGISTER, RELAY_VERSION};
    wire_relay_pack(d.bytes.data(), h);
    uint64_t token = shape % 7 == 0 ? c.token ^ 1 : c.token;
    for (int i = 0; i < 8; ++i)
        d.bytes[16 + i] = static_cast<uint8_t>(token >> (8 * i));
    d.bytes[24] = static_cast<uint8_t>(game_port);
    d.bytes[25] = static_cast<uint8_t>(game_port >> 8);
    for (int i = 0; i < 4; ++i)
        d.bytes[26 + i] = static_cast<uint8_t>(latency >> (8 * i));
    return d;
}

using sent_list = std::vector<std::pair<ipv4_endpoint, size_t>>;

void expect_sent(sent_list& sent, const std::optional<ipv4_endpoint>& to, size_t n, const char* what) {
    check(sent.size() == (to ? 1u : 0u), what);
    if (to) check(sent[0].first == *to && sent[0].second == n, what);
    sent.clear();
}

uint64_t token_in(const datagram& d) {
    uint64_t token = 0;
    for (int i = 0; i < 8; ++i)
        token |= static_cast<uint64_t>(d.bytes[16 + static_cast<size_t>(i)]) << (8 * i);
    return token;
}

// A registration naming c's address, judged over table t (null: the
// lobby's own path). Returns the record it added to the holder, if any.
registration_record* judge_registration(const relay_table* t, const connection& c, const datagram& d,
                                        uint16_t game_port, uint32_t latency, sent_list& sent) {
    connection* sender = holder(t, c.address);
    bool may = sender && token_in(d) == sender->token && d.from.address == sender->peer;
    bool accepted = may && !sender->superseded && sender->accepted < RELAY_REGISTER_BURST;
    // A holder that has lost its slot is nobody any more: its refusal names no one.
    if (sender && !accepted && !(may && sender->superseded)) ++sender->named_drops;
    expect_sent(sent, accepted ? std::optional<ipv4_endpoint>(d.from) : std::nullopt, d.bytes.size(),
                "a registration echoed where the model says not, or not echoed");
    if (!accepted) return nullptr;
    ++sender->accepted;
    sender->endpoint = d.from;
    sender->registrations.push_back(registration_record{++acceptance, game_port, latency, false});
    return &sender->registrations.back();
}

void judge_data(const relay_table* t, const datagram& d, uint16_t src, uint16_t dst, sent_list& sent) {
    connection* sender = holder(t, src);
    std::optional<ipv4_endpoint> to;
    if (sender) {
        connection* receiver = holder(t, dst);
        bool from_ok = !sender->superseded && sender->endpoint && *sender->endpoint == d.from;
        if (from_ok && receiver && !receiver->superseded && receiver->endpoint) {
            to = receiver->endpoint;
            ++sender->relayed_from;
            ++receiver->relayed_to;
        } else {
            ++sender->named_drops;
        }
    }
    expect_sent(sent, to, d.bytes.size(), "a datagram relayed where the model says not, or to elsewhere");
}

reader* reader_for(script& in) {
    reader& r = readers[in.byte() % READERS];
    if (!r.held) r.held = &relay_view_enter(*r.ctx);
    return &r;
}

void op_register(script& in, bool on_lobby) {
    connection* c = pick(in);
    if (!c) return;
    uint16_t game_port;
    uint32_t latency;
    reader* r = on_lobby ? nullptr : reader_for(in);
    datagram d = make_registration(*c, in, game_port, latency);
    if (!r) {
        handle_datagram(d.bytes.data(), d.bytes.size(), d.from);
        if (auto* reg = judge_registration(nullptr, *c, d, game_port, latency, lobby_sent))
            reg->applied = true;
        return;
    }
    relay_datagram(*r->ctx, *r->held, d.bytes.data(), d.bytes.size(), d.from);
    if (judge_registration(r->held, *c, d, game_port, latency, r->sent)) {
        connection* sender = holder(r->held, c->address);
        r->effects.push_back({static_cast<int>(sender - conns.data()), sender->registrations.size() - 1});
    }
}

void op_data(script& in, bool on_lobby) {
    connection* a = pick(in);
    connection* b = pick(in);
    if (!a || !b) return;
    reader* r = on_lobby ? nullptr : reader_for(in);
    datagram d{std::vector<uint8_t>(16 + in.byte() % 8), endpoint_for(*a, in.byte())};
    relay_header h{RELAY_MAGIC, a->address, b->address, 0, 0, 0, RELAY_DATA, RELAY_VERSION};
    wire_relay_pack(d.bytes.data(), h);
    if (!r) {
        handle_datagram(d.bytes.data(), d.bytes.size(), d.from);
        return judge_data(nullptr, d, a->address, b->address, lobby_sent);
    }
    relay_datagram(*r->ctx, *r->held, d.bytes.data(), d.bytes.size(), d.from);
    judge_data(r->held, d, a->address, b->address, r->sent);
}

void op_apply(reader& r) {
    apply_relay_effects(*r.ctx);
    drop_overflowed_clients();
    for (auto [c, k] : r.effects)
        conns[static_cast<size_t>(c)].registrations[k].applied = true;
    r.effects.clear();
}

// The newest applied registration decides each field, whatever the order
// in which the readers' effects reached the lobby.
void check_lobby(const connection& c) {
    const client_slot* s = slot_of(c);
    if (!s) return;
    uint32_t port_order = 0, latency_order = 0;
    uint16_t port = c.hello_port;
    uint32_t latency = 0;
    for (const auto& reg : c.registrations) {
        if (!reg.applied) continue;
        if (reg.game_port != 0 && reg.order > port_order) {
            port_order = reg.order;
            port = reg.game_port;
        }
        if (reg.latency != 0 && reg.order > latency_order) {
            latency_order = reg.order;
            latency = reg.latency;
        }
    }
    check(s->game_port == port, "the lobby kept another game port than the newest registration's");
    check(s->latency == latency, "the lobby kept another latency than the newest registration's");
    player_relay_figures f = player_stats_read(static_cast<size_t>(c.slot));
    uint64_t dropped = 0;
    for (uint64_t n : f.dropped)
        dropped += n;
    check(f.datagrams_from == c.relayed_from && f.datagrams_to == c.relayed_to, "relayed counts");
    check(f.registrations == c.accepted, "registration count");
    check(dropped == c.named_drops, "drops counted against the player");
}

// The store of a registration whose budget a reader took before the lobby
// gave the slot to someone else, arriving after that: refused, so the next
// holder's endpoint stands.
void op_late_store(script& in) {
    connection* c = pick(in);
    if (!c) return;
    ipv4_endpoint ep = endpoint_for(*c, in.byte());
    bool stored = relay_store_endpoint(c->slot, c->generation, ep);
    check(stored == !c->superseded, "an endpoint stored for a holder that has lost its slot");
    if (stored) c->endpoint = ep;
}

void run_op(script& in) {
    uint8_t op = in.byte() % 13;
    switch (op) {
        case 0:
        case 1:
            return op_connect(in);
        case 2:
            return op_disconnect(in);
        case 3:
            return op_enter_or_leave(readers[in.byte() % READERS]);
        case 4:
            return relay_view_publish();
        case 5:
        case 6:
            return op_register(in, false);
        case 7:
        case 8:
            return op_data(in, false);
        case 9:
            return op_apply(readers[in.byte() % READERS]);
        case 10:
            return op_register(in, true);
        case 12:
            return op_late_store(in);
        default:
            return op_data(in, true);
    }
}

void start_input() {
    random_state = 0x9e3779b97f4a7c15;
    core_reset(server_io{on_close, on_lobby_datagram, on_line, on_wall_seconds, nullptr, nullptr, on_random});
    // The server publishes a table before any reader enters one.
    relay_view_publish();
    conns.clear();
    lobby_sent.clear();
    acceptance = 0;
    next_socket = 100;
    for (auto& r : readers) {
        r.ctx = std::make_unique<relay_context>();
        r.ctx->send = r.ctx->send_at_once = record_send;
        r.ctx->host = &r;
        r.held = nullptr;
        r.sent.clear();
        r.effects.clear();
        check(relay_view_attach(*r.ctx), "a reader place");
    }
}

void end_input() {
    for (auto& r : readers) {
        if (r.held) relay_view_leave(*r.ctx);
        relay_view_detach(*r.ctx);
        r.ctx.reset();
    }
    core_reset(S.io);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    start_input();
    script in{data, size};
    while (in.n > 0) {
        run_op(in);
        for (const auto& c : conns)
            check_lobby(c);
        const char* fault = core_check();
        check(fault == nullptr, fault ? fault : "");
    }
    end_input();
    return 0;
}
