// Figures of a busy full room over 127.0.0.1: 16 members whose lists are all
// 8 x 1 KiB, each making a request every half second (one in six a room
// update, which sends the whole room, some 157 KB, to every member; the rest
// member updates), so about 1 MB/s of events reach every member. Scenarios put
// slow readers in it (a raw socket with a small receive buffer that reads at
// a set pace, and asks for a world summary every second), a member that
// floods room updates, an outsider joining and leaving, or a reader that
// pauses 2 s after its join. Prints one line of key=value figures: the other
// members' reply times, the slow members' own reply times (once their join's
// reply, a whole room, has arrived), whether anyone was
// dropped, and for the flood what each room-mate received and the server's
// CPU. bench/fair_ab.sh runs it against an older server side by side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "load_util.h"

namespace {

constexpr int ROOM_SIZE = 16;
constexpr int REQUEST_EVERY_MS = 500;
constexpr int ROOM_UPDATE_EVERY = 6;
constexpr int SLOW_ASK_EVERY_MS = 1000;
using clock_type = std::chrono::steady_clock;

void fill(bin_list& list, uint8_t letter) {
    list.count = LIST_MAX_ENTRIES;
    for (int i = 0; i < LIST_MAX_ENTRIES; ++i) {
        list.entries[i].key = static_cast<uint16_t>(i + 1);
        list.entries[i].len = ATTR_VALUE_MAX;
        list.entries[i].value.fill(letter);
    }
}

uint64_t ms_since(clock_type::time_point t) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count());
}

struct scenario {
    const char* name;
    int slow_count;
    size_t slow_bytes_per_second;
    bool pause_after_join;  // the slow reader pauses 2 s, then reads at once
    bool flood;             // one fast member sends room updates back to back
    bool churn;             // an outsider joins and leaves the room in a loop
};

const scenario SCENARIOS[] = {
    {"busy", 0, 0, false, false, false},
    {"slow_1mbit", 1, 125'000, false, false, false},
    {"slow_256kbit", 1, 32'000, false, false, false},
    {"slow_3x256kbit", 3, 32'000, false, false, false},
    {"churn_256kbit", 1, 32'000, false, false, true},
    {"pause_2s", 1, 0, true, false, false},
    {"flood", 0, 0, false, true, false},
};

// A member on a raw socket with a small receive buffer, reading at its pace
// and timing its own small requests.
class paced_member {
  public:
    paced_member(uint16_t port, uint64_t room_id, const bin_list& attrs, uint64_t key,
                 size_t bytes_per_second, bool pause)
        : rate_(bytes_per_second), pause_(pause) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = pause ? 4096 : 8192;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) bench_fail("connect failed");
        payload_writer h;
        wire_put_u32(h.buf(), 1);
        wire_put_u64(h.buf(), key);
        wire_put_string(h.buf(), ("paced" + std::to_string(key)).c_str());
        wire_put_u32(h.buf(), 0);
        wire_put_u16(h.buf(), 0);
        wire_put_u16(h.buf(), 0);
        send_frame(client_build_frame(MSG_HELLO, 1, h.bytes()));
        payload_writer j;
        wire_put_u64(j.buf(), room_id);
        wire_put_u8(j.buf(), 0);
        wire_put_u64(j.buf(), 0);
        wire_put_bin_list(j.buf(), attrs);
        send_frame(client_build_frame(MSG_JOIN_ROOM, 2, j.bytes()));
        thread_ = std::thread([this] { run(); });
    }
    ~paced_member() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    bool dropped() const { return dropped_.load(); }
    std::vector<uint64_t> waits_ns() {
        std::lock_guard<std::mutex> lock(m_);
        return waits_;
    }
    size_t unanswered() {
        std::lock_guard<std::mutex> lock(m_);
        return asked_.size();
    }

  private:
    void send_frame(const std::vector<uint8_t>& f) {
        if (send(fd_, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size()))
            dropped_.store(true);
    }
    // Asks made before its join's reply (a whole room) has arrived wait for
    // that reply first; they are sent but not timed.
    void ask() {
        uint32_t id = next_id_++;
        if (joined_.load()) {
            std::lock_guard<std::mutex> lock(m_);
            asked_[id] = bench_now_ns();
        }
        send_frame(client_build_frame(MSG_WORLD_SUMMARY_REQUEST, id, {}));
    }
    // Takes up to n bytes that are there now; false once the server closed.
    bool take(size_t n) {
        static thread_local uint8_t buf[65536];
        while (n > 0) {
            ssize_t got = recv(fd_, buf, std::min(n, sizeof buf), MSG_DONTWAIT);
            if (got == 0) return false;
            if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            frames_.feed(buf, static_cast<size_t>(got));
            note_replies();
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    void note_replies() {
        client_frame f;
        while (frames_.next(f) > 0) {
            if (f.type == MSG_ROOM_REPLY && f.request_id == 2) joined_.store(true);
            if (f.type != MSG_WORLD_SUMMARY) continue;
            std::lock_guard<std::mutex> lock(m_);
            auto it = asked_.find(f.request_id);
            if (it == asked_.end()) continue;
            waits_.push_back(bench_now_ns() - it->second);
            asked_.erase(it);
        }
    }
    void run() {
        constexpr int STEP_MS = 50;
        auto started = clock_type::now();
        auto next_ask = started + std::chrono::milliseconds(SLOW_ASK_EVERY_MS);
        while (!stop_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(STEP_MS));
            if (clock_type::now() >= next_ask) {
                ask();
                next_ask += std::chrono::milliseconds(SLOW_ASK_EVERY_MS);
            }
            bool paused = pause_ && ms_since(started) < 2000;
            size_t n = pause_ ? (paused ? 0 : SIZE_MAX) : rate_ * STEP_MS / 1000;
            if (n > 0 && !take(n)) {
                dropped_.store(true);
                return;
            }
        }
    }

    size_t rate_;
    bool pause_;
    int fd_ = -1;
    uint32_t next_id_ = 100;
    frame_reader frames_;
    std::mutex m_;
    std::map<uint32_t, uint64_t> asked_;
    std::vector<uint64_t> waits_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> dropped_{false};
    std::atomic<bool> joined_{false};
    std::thread thread_;
};

struct member_figures {
    std::vector<uint64_t> waits_ns;
    uint64_t room_update_bytes = 0;  // room_updated events received
    bool failed = false;
};

// Reads events until `until`, counting the bytes of room updates.
void read_events_until(match_client& c, clock_type::time_point until, member_figures& f) {
    client_frame ev;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count();
        if (left <= 0) return;
        client_result r = c.next_event(static_cast<int>(left), ev);
        if (r.status == client_status::timeout) return;
        if (!r) {
            f.failed = true;
            return;
        }
        if (ev.type == MSG_ROOM_UPDATED) f.room_update_bytes += WIRE_HEADER_SIZE + ev.payload.size();
    }
}

void run_member(match_client& c, uint64_t room_id, uint16_t member_id, size_t index, const bin_list& attrs,
                clock_type::time_point end, member_figures& f) {
    update_member_params um;
    um.room_id = room_id;
    um.member_id = member_id;
    um.member_attrs = attrs;
    for (int n = 0; clock_type::now() < end && n < 100000; ++n) {
        auto t0 = clock_type::now();
        uint64_t s0 = bench_now_ns();
        client_result r;
        if ((n + static_cast<int>(index)) % ROOM_UPDATE_EVERY == 0) {
            update_room_params u;
            u.room_id = room_id;
            u.value_present = 1;
            u.room_value = static_cast<uint64_t>(n);
            r = c.update_room(u);
        } else {
            um.team = static_cast<uint8_t>(n);
            r = c.update_member(um);
        }
        if (!r) {
            f.failed = true;
            return;
        }
        f.waits_ns.push_back(bench_now_ns() - s0);
        c.clear_events();
        read_events_until(c, t0 + std::chrono::milliseconds(REQUEST_EVERY_MS), f);
        c.clear_events();
    }
}

// Room updates back to back, each as soon as the last is answered.
void run_flooder(match_client& c, uint64_t room_id, clock_type::time_point end, uint64_t& sent) {
    update_room_params u;
    u.room_id = room_id;
    u.value_present = 1;
    for (int n = 0; clock_type::now() < end && n < 1'000'000; ++n) {
        u.room_value = static_cast<uint64_t>(n);
        if (!c.update_room(u)) return;
        c.clear_events();
        ++sent;
    }
}

void run_churn(uint16_t port, uint64_t room_id, const bin_list& attrs, clock_type::time_point end,
               uint64_t& cycles) {
    match_client c;
    if (!c.connect(BENCH_HOST, port, 5000)) return;
    hello_params hp;
    hp.name = "churn";
    hp.player_key = 9999;
    hello_reply hr;
    if (!c.hello(hp, hr)) return;
    for (int n = 0; clock_type::now() < end && n < 100000; ++n) {
        std::unique_ptr<room_info> info;
        if (!c.join_room(room_id, std::nullopt, &attrs, info)) return;
        if (!c.leave_room(room_id)) return;
        c.clear_events();
        ++cycles;
    }
}

std::unique_ptr<match_client> connect_player(uint16_t port, const std::string& name, uint64_t key) {
    auto c = std::make_unique<match_client>();
    if (!c->connect(BENCH_HOST, port, 5000)) bench_fail("connect to port %u failed", port);
    hello_params hp;
    hp.name = name;
    hp.player_key = key;
    hello_reply hr;
    if (!c->hello(hp, hr)) bench_fail("hello failed");
    return c;
}

// A second room of two, asking for small answers: the lobby's service to
// everybody else while the busy room does what it does.
void run_other_room(uint16_t port, clock_type::time_point end, std::vector<uint64_t>& waits) {
    auto a = connect_player(port, "other-a", 8001);
    auto b = connect_player(port, "other-b", 8002);
    create_room_params p;
    p.slots = 2;
    std::unique_ptr<room_info> info;
    if (!a->create_room(p, info)) return;
    if (!b->join_room(info->room_id, std::nullopt, nullptr, info)) return;
    for (int n = 0; clock_type::now() < end && n < 100000; ++n) {
        uint64_t s0 = bench_now_ns();
        uint32_t reported = 0;
        if (!a->latency_update(static_cast<uint32_t>(n), reported)) return;
        waits.push_back(bench_now_ns() - s0);
        a->clear_events();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void run_scenario(const scenario& how, uint16_t port, int pid, int seconds) {
    bin_list attrs;
    fill(attrs, 'm');
    // The outsider that joins and leaves needs a free place.
    int fast_count = ROOM_SIZE - how.slow_count - (how.churn ? 1 : 0);
    std::vector<std::unique_ptr<match_client>> fast;
    std::vector<uint16_t> member_ids;
    uint64_t room_id = 0;
    for (int i = 0; i < fast_count; ++i) {
        auto c = connect_player(port, "fast" + std::to_string(i), 100 + static_cast<uint64_t>(i));
        std::unique_ptr<room_info> info;
        if (i == 0) {
            auto p = std::make_unique<create_room_params>();
            p->slots = ROOM_SIZE;
            fill(p->room_attrs, 'r');
            p->member_attrs = attrs;
            if (!c->create_room(*p, info)) bench_fail("create_room failed");
            room_id = info->room_id;
        } else if (!c->join_room(room_id, std::nullopt, &attrs, info)) {
            bench_fail("join %d failed", i);
        }
        member_ids.push_back(info->self_id);
        fast.push_back(std::move(c));
    }
    std::vector<std::unique_ptr<paced_member>> slow;
    for (int i = 0; i < how.slow_count; ++i)
        slow.push_back(std::make_unique<paced_member>(port, room_id, attrs, 700 + static_cast<uint64_t>(i),
                                                      how.slow_bytes_per_second, how.pause_after_join));

    auto end = clock_type::now() + std::chrono::seconds(seconds);
    double cpu0 = pid > 0 ? bench_cpu_seconds(pid) : 0;
    auto wall0 = clock_type::now();
    std::vector<member_figures> figures(fast.size());
    std::vector<std::thread> players;
    uint64_t flooded = 0, churned = 0;
    std::vector<uint64_t> other_waits;
    for (size_t i = 0; i < fast.size(); ++i) {
        players.emplace_back([&, i] {
            if (how.flood && i == fast.size() - 1) return run_flooder(*fast[i], room_id, end, flooded);
            run_member(*fast[i], room_id, member_ids[i], i, attrs, end, figures[i]);
        });
    }
    if (how.churn) players.emplace_back([&] { run_churn(port, room_id, attrs, end, churned); });
    if (how.flood) players.emplace_back([&] { run_other_room(port, end, other_waits); });
    for (auto& t : players)
        t.join();
    double wall = std::chrono::duration<double>(clock_type::now() - wall0).count();
    double cpu = pid > 0 ? (bench_cpu_seconds(pid) - cpu0) / wall * 100 : 0;

    std::vector<uint64_t> others;
    int failed = 0;
    uint64_t most_room_bytes = 0;
    for (size_t i = 0; i < fast.size(); ++i) {
        if (how.flood && i == fast.size() - 1) continue;
        others.insert(others.end(), figures[i].waits_ns.begin(), figures[i].waits_ns.end());
        failed += figures[i].failed || !fast[i]->connected();
        most_room_bytes = std::max(most_room_bytes, figures[i].room_update_bytes);
    }
    latency_figures o = bench_percentiles(others);
    std::vector<uint64_t> own;
    int slow_dropped = 0;
    size_t slow_unanswered = 0;
    for (auto& s : slow) {
        auto w = s->waits_ns();
        own.insert(own.end(), w.begin(), w.end());
        slow_dropped += s->dropped();
        slow_unanswered += s->unanswered();
    }
    latency_figures sf = bench_percentiles(own);
    printf(
        "scenario=%s others_p50_ms=%.1f others_p99_ms=%.1f others_max_ms=%.1f others_replies=%llu "
        "others_dropped=%d slow_dropped=%d/%d slow_own_p50_ms=%.0f slow_own_max_ms=%.0f "
        "slow_own_replies=%llu "
        "slow_own_unanswered=%zu",
        how.name, o.p50_us / 1000, o.p99_us / 1000, o.max_us / 1000,
        static_cast<unsigned long long>(o.samples), failed, slow_dropped, how.slow_count, sf.p50_us / 1000,
        sf.max_us / 1000, static_cast<unsigned long long>(sf.samples), slow_unanswered);
    if (how.churn) printf(" churn_cycles=%llu", static_cast<unsigned long long>(churned));
    if (how.flood) {
        latency_figures of = bench_percentiles(other_waits);
        printf(
            " flood_requests_per_s=%.0f mate_room_updates_kb_per_s=%.0f server_cpu_pct=%.0f "
            "other_room_p99_ms=%.2f",
            static_cast<double>(flooded) / wall, static_cast<double>(most_room_bytes) / wall / 1000, cpu,
            of.p99_us / 1000);
    }
    printf("\n");
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bench_options opt(argc, argv, "fair_room --port P [--pid PID] [--scenario NAME|all] [--seconds N]");
    auto port = static_cast<uint16_t>(opt.get_int("port", 0));
    int pid = static_cast<int>(opt.get_int("pid", 0));
    std::string which = opt.get_str("scenario", "all");
    int seconds = static_cast<int>(opt.get_int("seconds", 15));
    opt.finish();
    if (port == 0) bench_fail("--port is needed");
    bool any = false;
    for (const auto& s : SCENARIOS) {
        if (which != "all" && which != s.name) continue;
        any = true;
        run_scenario(s, port, pid, seconds);
    }
    if (!any) bench_fail("no scenario named %s", which.c_str());
    return 0;
}
