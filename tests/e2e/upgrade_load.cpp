// The players of a live upgrade's test and benchmark; see upgrade_load.h.
#include "e2e/upgrade_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "client/client.h"

namespace {

// A world of its own, so a search counts exactly the load's rooms.
constexpr uint32_t LOAD_WORLD = 31;
constexpr int STEP_MS = 5000;  // set-up steps: hello, create, join, register
// Each attempt waits up to 500 ms for an answer, so a relay that stays silent fails the
// registration after about 2.5 s.
constexpr int REGISTER_ATTEMPTS = 5;
// Asks for 1 MiB, so that a burst waits in the kernel while the receiver thread is busy; a
// datagram dropped there would be counted as lost by the relay.
constexpr int RECEIVE_BUFFER = 1 << 20;
// Bounds one call of read_events, so that a flood of events cannot hold back the sends and
// requests that are due.
constexpr int MAX_EVENTS_PER_TURN = 256;
constexpr size_t MAX_FAULTS = 20;  // per thread; the first ones tell the story

// Least significant byte first, whatever the host's order: 0x01020304 is stored as 04 03 02 01.
void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reverses put_u32. The top byte is cast before its shift because a byte of 0x80 or more, shifted
// by 24 as an int, would reach the sign bit.
uint32_t get_u32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Takes no lock, so a list may have only one writer at a time: a player's list belongs to its
// lobby thread, relay_faults_ to the receiver, and stop() writes only after joining both.
void note(std::vector<std::string>& faults, std::string text) {
    if (faults.size() < MAX_FAULTS) faults.push_back(std::move(text));
}

// Nearest rank: of 10 values, q = 0.5 takes the 5th smallest and q = 0.99 the 10th, as 9.9 rounds
// up. It sorts the caller's vector in place, and window() relies on that to read the maximum from
// the back. An empty vector gives 0.
double percentile(std::vector<double>& v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t at = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, at > 0 ? at - 1 : 0)];
}

// Bound to 127.0.0.1 and aimed at the server, so only its datagrams arrive.
int open_udp(uint16_t server_port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int big = RECEIVE_BUFFER;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Copies the family and the loopback address. The local port stays 0, so the kernel picks a
    // free one and each player has its own.
    sockaddr_in server = local;
    server.sin_port = htons(server_port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Registration goes over UDP and may be lost either way, so it is repeated until the relay sends
// back the very same bytes. The address and token come from the hello reply, so hello must have
// succeeded first.
bool register_udp(int fd, uint16_t address, uint64_t token) {
    std::vector<uint8_t> reg = relay_client::build_registration(address, token, 0, std::nullopt);
    std::vector<uint8_t> echo(65536);
    for (int attempt = 0; attempt < REGISTER_ATTEMPTS; ++attempt) {
        if (send(fd, reg.data(), reg.size(), 0) != static_cast<ssize_t>(reg.size())) continue;
        pollfd p{fd, POLLIN, 0};
        // A datagram that is not the echo is dropped and the wait begins again with a full 500 ms;
        // only a quiet spell leads to the next attempt.
        while (poll(&p, 1, 500) == 1) {
            ssize_t n = recv(fd, echo.data(), echo.size(), 0);
            if (n == static_cast<ssize_t>(reg.size()) &&
                std::memcmp(echo.data(), reg.data(), reg.size()) == 0)
                return true;
        }
    }
    return false;
}

// Takes a point on the now_ns() clock, not a duration. A time already past returns at once, which
// lets a late sender catch up instead of drifting.
void sleep_until_ns(int64_t when) {
    int64_t left = when - upgrade_load::now_ns();
    if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
}

}  // namespace

// One simulated player, used by three threads without a lock: its lobby thread, the relay sender
// and the relay receiver each write only their own group of fields. The identity fields are set in
// setup() and only read afterwards. The vectors may be read from outside only once stop() has
// joined the threads.
struct load_player {
    int index = 0;
    int room = 0;
    int mate = 0;  // the player this one sends its datagrams to
    std::unique_ptr<match_client> tcp;
    hello_reply hello{};
    uint64_t room_id = 0;
    int udp = -1;

    // The lobby thread's.
    std::atomic<uint32_t> data_sent{0};                 // room data acknowledged by the server
    std::vector<uint32_t> next_from;                    // by sender: the number of its next room data event
    std::vector<std::pair<int64_t, int64_t>> requests;  // sent at, answered after (ns)
    uint64_t events = 0;
    std::vector<std::string> faults;

    // The relay sender's: when each datagram to `mate` left, by number.
    std::vector<int64_t> sent_at;
    // The relay receiver's: every arrival's time, and when each number came
    // (0: not yet).
    std::vector<int64_t> arrivals;
    std::vector<int64_t> arrived_at;

    ~load_player() {
        if (udp >= 0) close(udp);
    }
};

// Constructor and destructor are defined here, where load_player is a complete type, since
// players_ owns its elements through unique_ptr.
upgrade_load::upgrade_load() = default;

// Destroying a joinable std::thread terminates the process, so a load still running is stopped
// first. After an explicit stop() the list is empty and nothing is done.
upgrade_load::~upgrade_load() {
    if (!threads_.empty()) stop(0);
}

// The steady clock does not jump when the wall time is set. The bounds passed to window() must be
// readings of this same clock.
int64_t upgrade_load::now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int upgrade_load::players() const {
    return static_cast<int>(players_.size());
}

// Connects the players one after another and stops at the first failure, with the reason in error.
// With rooms of 4, player 5 is in room 1 and its mate is 1 * 4 + (1 + 1) % 4 = 6; player 7 wraps
// round to 4. Each room thus forms a ring in which everyone sends to one member and receives from
// one.
bool upgrade_load::setup(const upgrade_load_config& config, std::string& error) {
    config_ = config;
    // With fewer than two members a player would be its own mate.
    config_.room_size = std::clamp(config_.room_size, 2, ROOM_MAX_MEMBERS);
    int total = config_.rooms * config_.room_size;
    std::vector<uint64_t> room_ids(static_cast<size_t>(config_.rooms));
    for (int i = 0; i < total; ++i) {
        auto p = std::make_unique<load_player>();
        p->index = i;
        p->room = i / config_.room_size;
        p->mate = p->room * config_.room_size + (i % config_.room_size + 1) % config_.room_size;
        p->next_from.assign(static_cast<size_t>(total), 0);
        p->tcp = std::make_unique<match_client>();
        p->tcp->set_timeout(STEP_MS);
        std::string who = "player " + std::to_string(i) + ": ";
        if (client_result r = p->tcp->connect("127.0.0.1", config_.port, STEP_MS); !r) {
            error = who + client_describe(r);
            return false;
        }
        hello_params hp;
        hp.player_key = 0x5500 + static_cast<uint64_t>(i);
        hp.name = "up" + std::to_string(i);
        if (client_result r = p->tcp->hello(hp, p->hello); !r) {
            error = who + "hello: " + client_describe(r);
            return false;
        }
        std::unique_ptr<room_info> room;
        // The first player of each room creates it and the others join by its id. The loop runs in
        // index order, so the id is stored before anyone needs it.
        if (i % config_.room_size == 0) {
            create_room_params c;
            c.world = LOAD_WORLD;
            c.slots = static_cast<uint32_t>(config_.room_size);
            if (client_result r = p->tcp->create_room(c, room); !r) {
                error = who + "create_room: " + client_describe(r);
                return false;
            }
            room_ids[static_cast<size_t>(p->room)] = room->room_id;
        } else if (client_result r =
                       p->tcp->join_room(room_ids[static_cast<size_t>(p->room)], std::nullopt, nullptr, room);
                   !r) {
            error = who + "join_room: " + client_describe(r);
            return false;
        }
        p->room_id = room->room_id;
        p->udp = open_udp(config_.port);
        if (p->udp < 0) {
            error = who + "no UDP socket: " + std::strerror(errno);
            return false;
        }
        if (!register_udp(p->udp, p->hello.virtual_address, p->hello.relay_token)) {
            error = who + "the relay did not echo its registration";
            return false;
        }
        // From here on the timeout is the one for requests under load, no longer that of the
        // set-up steps.
        p->tcp->set_timeout(config_.request_timeout_ms);
        // Only a fully set-up player is added, in order, so players_[i] has index i. The mate
        // lookups, the epoll data and the numbers carried in messages all depend on this.
        players_.push_back(std::move(p));
    }
    // The joins told the members about each other: once a request behind
    // those events is answered, they are all in, and the load starts afresh.
    for (auto& p : players_) {
        uint32_t reported = 0;
        // A loop of its own, because later joins still send events to earlier players. Such an
        // event left in the queue would be noted by run_lobby as unexpected.
        if (client_result r = p->tcp->latency_update(0, reported); !r) {
            error = "player " + std::to_string(p->index) + ": " + client_describe(r);
            return false;
        }
        p->tcp->clear_events();
    }
    return true;
}

// The deadline ends the load even if stop() is not called. It is a plain value, which is fine as
// start() sets it before creating any thread.
bool upgrade_load::running() const {
    return !stop_sending_.load() && now_ns() < deadline_ns_;
}

void upgrade_load::start() {
    deadline_ns_ = now_ns() + static_cast<int64_t>(config_.max_seconds) * 1000000000;
    threads_.emplace_back([this] { run_relay_receiver(); });
    threads_.emplace_back([this] { run_relay_sender(); });
    // The lambda holds a reference to an element of players_, so the vector must not grow or move
    // while the threads run.
    for (auto& p : players_)
        threads_.emplace_back([this, &p] { run_lobby(*p); });
}

// Stops in two stages: the senders first, then, after tail_ms for what is still under way, the
// receivers. With too short a tail, messages merely late are reported as lost.
void upgrade_load::stop(int tail_ms) {
    stop_sending_.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(tail_ms));
    stop_receiving_.store(true);
    for (auto& t : threads_)
        t.join();
    threads_.clear();
    // Every room data event a member sent and had acknowledged reached every
    // other member of its room.
    for (auto& r : players_)
        for (auto& s : players_) {
            // data_sent counts acknowledged sends only, so a failed one is not due. next_from is
            // the highest number seen plus one: 10 sent and 7 here means the last three are
            // missing. A hole in the middle does not show here; read_events has noted it already.
            if (s->room != r->room || s == r) continue;
            uint32_t due = s->data_sent.load(), got = r->next_from[static_cast<size_t>(s->index)];
            if (got < due)
                note(r->faults, "player " + std::to_string(r->index) + " received " + std::to_string(got) +
                                    " of the " + std::to_string(due) + " room data events of player " +
                                    std::to_string(s->index));
        }
}

// Room data and lobby requests at their rates, one at a time, and every
// event read and checked in between.
void upgrade_load::run_lobby(load_player& p) {
    // A rate of 0 or less is treated as 1 per second, which also avoids a division by zero.
    const int64_t data_period = 1000000000 / std::max(1, config_.room_data_hz);
    const int64_t request_period = 1000000000 / std::max(1, config_.request_hz);
    // Staggered, so that the players' requests spread over each period.
    int64_t start = now_ns();
    // With 4 players at 10 Hz the data starts at 0, 25, 50 and 75 ms. The factor 7 gives the
    // requests another order: at 1 Hz, players 0 to 3 start at 0, 750, 500 and 250 ms.
    int64_t next_data = start + data_period * p.index / players();
    int64_t next_request = start + request_period * ((p.index * 7) % players()) / players();
    uint32_t request_count = 0;
    bool alive = true;
    std::string who = "player " + std::to_string(p.index) + ": ";

    // Notes a failure and tells whether to go on. Only a lost connection clears alive and ends the
    // player's loops; after a timeout, say, it keeps trying, so one slow answer does not end its
    // load.
    auto check = [&](const client_result& r, const char* what) {
        if (r) return true;
        note(p.faults, who + what + ": " + client_describe(r));
        if (r.status == client_status::closed || !p.tcp->connected()) alive = false;
        return false;
    };
    // Only the first read may wait; the others take what is already queued. A timeout here just
    // means no more events and is no fault.
    auto read_events = [&](int wait_ms) {
        client_event e;
        for (int n = 0; n < MAX_EVENTS_PER_TURN; ++n) {
            client_result r = p.tcp->next_event(n == 0 ? wait_ms : 0, e);
            if (r.status == client_status::timeout) return;
            if (!check(r, "event")) return;
            const room_data_event* d = e.as<room_data_event>();
            if (!d || d->data.size() != 8) {
                note(p.faults, who + "an unexpected event of type " + std::to_string(e.type));
                continue;
            }
            uint32_t from = get_u32(d->data.data()), seq = get_u32(d->data.data() + 4);
            ++p.events;
            // The range is checked first, as from comes out of the payload and indexes players_.
            if (from >= p.next_from.size() || players_[from]->room != p.room ||
                from == static_cast<uint32_t>(p.index)) {
                note(p.faults, who + "room data from player " + std::to_string(from) + ", not a room-mate");
                continue;
            }
            // A gap, a repeat or a swap is noted, then the count moves on so that one gap is not
            // reported again for each later event. With 5 due, the arrival of 7 is a fault and
            // makes 8 due; a late 6 is a fault too, and max keeps 8.
            uint32_t& due = p.next_from[from];
            if (seq != due)
                note(p.faults, who + "room data " + std::to_string(seq) + " of player " +
                                   std::to_string(from) + " came where " + std::to_string(due) + " was due");
            due = std::max(due, seq + 1);
        }
    };

    while (alive && running()) {
        int64_t now = now_ns();
        if (now >= next_data) {
            uint8_t data[8];
            // The payload is the sender's index and its running number, which read_events checks
            // on the other side. The number advances only on an acknowledged send, so one that
            // failed before reaching the server leaves no gap.
            put_u32(data, static_cast<uint32_t>(p.index));
            put_u32(data + 4, p.data_sent.load());
            if (check(p.tcp->send_room_data(p.room_id, 1, 0, {}, data), "send_room_data"))
                p.data_sent.fetch_add(1);
            // Advances by one period from the planned time, not from now, so slots missed in a
            // stall are made up, one per pass of the loop.
            next_data += data_period;
        }
        if (now >= next_request) {
            int64_t sent = now_ns();
            bool ok;
            // Alternates between the room's own state and a search over all rooms, so both are
            // checked against what setup() built.
            if (request_count++ % 2 == 0) {
                std::unique_ptr<room_info> room;
                ok = check(p.tcp->get_room(p.room_id, room), "get_room");
                if (ok && (room->room_id != p.room_id || room->member_count != config_.room_size))
                    note(p.faults, who + "get_room: " + std::to_string(room->member_count) + " members");
            } else {
                room_search q{};
                q.world = LOAD_WORLD;
                q.max_results = 16;
                room_list_reply list;
                ok = check(p.tcp->search_rooms(q, list), "search_rooms");
                // The total is compared with all rooms of the load, although at most 16 results
                // are asked for.
                if (ok && list.total != static_cast<uint32_t>(config_.rooms))
                    note(p.faults, who + "search_rooms: " + std::to_string(list.total) + " rooms");
            }
            // Only answered requests have a latency; a failed one appears among the faults
            // instead.
            if (ok) p.requests.emplace_back(sent, now_ns() - sent);
            next_request += request_period;
        }
        read_events(0);
        int64_t wake = std::min(next_data, next_request);
        // At most 50 ms, so that running() is looked at again soon: an action 120 ms away gives
        // 50, and one less than 1 ms away gives 0, which loops without waiting.
        int wait_ms = static_cast<int>(std::clamp<int64_t>((wake - now_ns()) / 1000000, 0, 50));
        if (wait_ms > 0) read_events(wait_ms);
    }
    // The events still under way.
    while (alive && !stop_receiving_.load() && now_ns() < deadline_ns_)
        read_events(20);
}

// Each player's datagrams at the rate asked, the players spread evenly over
// the period as independent games would be: a stall of the relay shorter
// than the period still delays the datagrams that come meanwhile.
void upgrade_load::run_relay_sender() {
    const int64_t period = 1000000000 / std::max(1, config_.relay_hz);
    // At 50 Hz with 10 players the period is 20 ms and the step 2 ms, so player 3 sends its number
    // 2 at 2 * 20 + 3 * 2 = 46 ms after the start.
    const int64_t step = period / std::max(1, players());
    // A smaller configured size is raised to hold the header. The bytes behind the header are
    // filler and stay the same for every datagram.
    size_t bytes = std::max<size_t>(RELAY_HEADER_SIZE, static_cast<size_t>(config_.datagram_bytes));
    std::vector<uint8_t> d(bytes, 0xA5);
    int64_t start = now_ns();
    for (uint32_t seq = 0; running(); ++seq) {
        for (size_t i = 0; i < players_.size() && running(); ++i) {
            sleep_until_ns(start + static_cast<int64_t>(seq) * period + static_cast<int64_t>(i) * step);
            load_player& p = *players_[i];
            const load_player& to = *players_[static_cast<size_t>(p.mate)];
            // The sender's index and the number travel in the header; the receiver uses them to
            // find the sender and to match each arrival with its sent_at entry.
            relay_header h{RELAY_MAGIC,
                           p.hello.virtual_address,
                           to.hello.virtual_address,
                           static_cast<uint16_t>(p.index),
                           seq,
                           0,
                           RELAY_DATA,
                           RELAY_VERSION};
            wire_relay_pack(d.data(), h);
            // Stamped before the send, so the delay includes the call itself. An entry is added
            // even if the send fails, which keeps the position in sent_at equal to the number.
            p.sent_at.push_back(now_ns());
            // Does not wait for buffer space, as that would delay the datagrams of all the players
            // after this one.
            if (send(p.udp, d.data(), d.size(), MSG_DONTWAIT) != static_cast<ssize_t>(d.size()))
                p.sent_at.back() = -1;  // never left: not the relay's loss
        }
    }
}

// One thread serves every player's socket, so the arrival times come from a single loop. The 20 ms
// limit on epoll_wait lets it see the stop flag when nothing arrives.
void upgrade_load::run_relay_receiver() {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (auto& p : players_) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = static_cast<uint32_t>(p->index);
        epoll_ctl(ep, EPOLL_CTL_ADD, p->udp, &e);
    }
    std::vector<uint8_t> buf(65536);
    epoll_event ready[64];
    while (!stop_receiving_.load() && now_ns() < deadline_ns_) {
        int n = epoll_wait(ep, ready, 64, 20);
        for (int k = 0; k < n; ++k) {
            load_player& me = *players_[ready[k].data.u32];
            // Empties the socket before going on to the next; recv fails once nothing is left.
            for (;;) {
                ssize_t got = recv(me.udp, buf.data(), buf.size(), MSG_DONTWAIT);
                if (got < 0) break;
                int64_t at = now_ns();
                relay_header h{};
                // The order matters: the length before unpacking, and the index range before the
                // lookups that use it. The sender must be the one whose mate is this player, and
                // its address must match the one hello gave it.
                if (got < static_cast<ssize_t>(RELAY_HEADER_SIZE) ||
                    !wire_relay_unpack(buf.data(), static_cast<size_t>(got), h) ||
                    h.aux1 >= players_.size() || players_[h.aux1]->mate != me.index ||
                    h.src_address != players_[h.aux1]->hello.virtual_address) {
                    note(relay_faults_,
                         "player " + std::to_string(me.index) + ": a datagram from a stranger");
                    continue;
                }
                // Grows with room to spare, so not every datagram resizes: number 0 makes 1024
                // entries, number 1024 makes 2048. The new zeros mean not yet arrived.
                if (h.aux2 >= me.arrived_at.size()) me.arrived_at.resize(h.aux2 + 1024, 0);
                // A repeat is left out of arrivals, so it cannot split a gap and make a stall look
                // shorter.
                if (me.arrived_at[h.aux2] != 0) {
                    note(relay_faults_, "player " + std::to_string(me.index) + ": datagram " +
                                            std::to_string(h.aux2) + " came twice");
                    continue;
                }
                me.arrived_at[h.aux2] = at;
                me.arrivals.push_back(at);
            }
        }
    }
    close(ep);
}

// Measures what touches the given span. Gaps and requests count in full if they overlap it:
// arrivals at 90 and 130 ms give a 40 ms gap for the span 100 to 120. Datagrams count by the time
// they left. It takes no lock, so stop() must have returned first.
upgrade_window upgrade_load::window(int64_t from_ns, int64_t to_ns) const {
    upgrade_window w;
    std::vector<double> gaps;
    std::vector<double> delays;
    std::vector<double> latencies;
    for (const auto& p : players_) {
        for (size_t k = 1; k < p->arrivals.size(); ++k)
            if (p->arrivals[k] >= from_ns && p->arrivals[k - 1] <= to_ns)
                gaps.push_back(static_cast<double>(p->arrivals[k] - p->arrivals[k - 1]) / 1e6);
        const load_player& mate = *players_[static_cast<size_t>(p->mate)];
        for (size_t seq = 0; seq < p->sent_at.size(); ++seq) {
            int64_t t = p->sent_at[seq];
            if (t < 0 || t < from_ns || t > to_ns) continue;
            ++w.sent;
            // Past the end of the table or still zero both mean that it did not arrive before the
            // receiver stopped.
            if (seq >= mate.arrived_at.size() || mate.arrived_at[seq] == 0)
                ++w.lost;
            else
                delays.push_back(static_cast<double>(mate.arrived_at[seq] - t) / 1e6);
        }
        for (auto [sent, latency] : p->requests)
            if (sent <= to_ns && sent + latency >= from_ns)
                latencies.push_back(static_cast<double>(latency) / 1e6);
    }
    // The percentile must come before the maximum, since it is percentile() that sorts the vector
    // and brings the largest value to the back. The same holds for the delays and latencies below.
    w.p99_gap_ms = percentile(gaps, 0.99);
    w.max_gap_ms = gaps.empty() ? 0 : gaps.back();
    w.p99_delay_ms = percentile(delays, 0.99);
    w.max_delay_ms = delays.empty() ? 0 : delays.back();
    w.requests = latencies.size();
    w.request_p50_ms = percentile(latencies, 0.5);
    w.request_p99_ms = percentile(latencies, 0.99);
    w.request_max_ms = latencies.empty() ? 0 : latencies.back();
    return w;
}

// The bounds lie far beyond any clock reading, so everything recorded is included, except
// datagrams marked as never having left.
upgrade_window upgrade_load::whole() const {
    return window(std::numeric_limits<int64_t>::min() / 2, std::numeric_limits<int64_t>::max() / 2);
}

// Complete only after stop(), which adds the room data that did not arrive. Each list is capped,
// so the size is not the true number of faults, but an empty result means that none was noted.
std::vector<std::string> upgrade_load::faults() const {
    std::vector<std::string> all = relay_faults_;
    for (const auto& p : players_)
        all.insert(all.end(), p->faults.begin(), p->faults.end());
    return all;
}

uint64_t upgrade_load::requests_answered() const {
    uint64_t n = 0;
    for (const auto& p : players_)
        n += p->requests.size();
    return n;
}

// Counts room data events of the right size, including those out of order or from a player who is
// not a room-mate.
uint64_t upgrade_load::events_received() const {
    uint64_t n = 0;
    for (const auto& p : players_)
        n += p->events;
    return n;
}

// Skips the entries of -1, whose send failed.
uint64_t upgrade_load::datagrams_sent() const {
    uint64_t n = 0;
    for (const auto& p : players_)
        n += static_cast<uint64_t>(
            std::count_if(p->sent_at.begin(), p->sent_at.end(), [](int64_t t) { return t >= 0; }));
    return n;
}

// Strangers and repeats were rejected before being stored, so each datagram counts once at most.
uint64_t upgrade_load::datagrams_received() const {
    uint64_t n = 0;
    for (const auto& p : players_)
        n += p->arrivals.size();
    return n;
}
