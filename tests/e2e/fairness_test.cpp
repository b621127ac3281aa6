// Slow members in a full room, over the real server: readers on a 1 Mbit/s
// or 256 kbit/s link (readers that pace themselves over loopback), or ones
// that dribble 64 KiB every 2.5 s after pipelining room reads, one, three or
// eight of them. The others go on making requests; every one of them must be
// answered well within the bound the server promises, whatever the slow
// members do, and no slow member is dropped for reading slowly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "e2e/server_process.h"

namespace {

constexpr int WAIT_MS = 10000;
// Far above the room's hold budget (100 ms at once) and far below what a room
// paced by its slowest member took before (12 to 60 s).
constexpr int REPLY_BOUND_MS = 5000;
constexpr int RUN_MS = 8000;
constexpr int REQUEST_EVERY_MS = 500;
using clock_type = std::chrono::steady_clock;

void fill(bin_list& list, uint8_t letter) {
    list.count = LIST_MAX_ENTRIES;
    for (int i = 0; i < LIST_MAX_ENTRIES; ++i) {
        list.entries[i].key = static_cast<uint16_t>(i + 1);
        list.entries[i].len = ATTR_VALUE_MAX;
        list.entries[i].value.fill(letter);
    }
}

struct slow_reader {
    const char* what;
    size_t bytes_per_second;  // 0: dribbles instead
    bool pipelines_room_reads;
    bool room_data_flood;  // one of the others sends room data as fast as it may
    const char* test_name;
    int count = 1;  // slow members in the room of 16
};

// A member on a raw socket with a small receive buffer, reading at its pace.
class slow_member {
  public:
    slow_member(uint16_t port, uint64_t room_id, const slow_reader& how, const bin_list& attrs, int index)
        : how_(how), index_(index) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 8192;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        std::vector<uint8_t> out;
        append_hello(out);
        append_join(out, room_id, attrs);
        if (how.pipelines_room_reads)
            for (uint32_t i = 0; i < 40; ++i)
                append_get_room(out, room_id, 100 + i);
        send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
        reader_ = std::thread([this] { read_at_pace(); });
    }
    ~slow_member() {
        stop_.store(true);
        if (reader_.joinable()) reader_.join();
        close(fd_);
    }
    bool dropped() const { return dropped_.load(); }
    size_t bytes_read() const { return read_.load(); }

  private:
    static void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& frame) {
        out.insert(out.end(), frame.begin(), frame.end());
    }
    void append_hello(std::vector<uint8_t>& out) {
        payload_writer w;
        wire_put_u32(w.buf(), 1);
        wire_put_u64(w.buf(), 777 + static_cast<uint64_t>(index_));
        wire_put_string(w.buf(), ("slow" + std::to_string(index_)).c_str());
        wire_put_u32(w.buf(), 0);
        wire_put_u16(w.buf(), 0);
        wire_put_u16(w.buf(), 0);
        append(out, client_build_frame(MSG_HELLO, 1, w.bytes()));
    }
    void append_join(std::vector<uint8_t>& out, uint64_t room_id, const bin_list& attrs) {
        payload_writer w;
        wire_put_u64(w.buf(), room_id);
        wire_put_u8(w.buf(), 0);
        wire_put_u64(w.buf(), 0);
        wire_put_bin_list(w.buf(), attrs);
        append(out, client_build_frame(MSG_JOIN_ROOM, 2, w.bytes()));
    }
    void append_get_room(std::vector<uint8_t>& out, uint64_t room_id, uint32_t request_id) {
        payload_writer w;
        wire_put_u64(w.buf(), room_id);
        append(out, client_build_frame(MSG_GET_ROOM, request_id, w.bytes()));
    }
    // Takes up to `n` bytes that are there now; false once the server closed.
    bool take(size_t n) {
        static thread_local uint8_t buf[65536];
        while (n > 0) {
            ssize_t got = recv(fd_, buf, std::min(n, sizeof buf), MSG_DONTWAIT);
            if (got == 0) return false;
            if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            read_ += static_cast<size_t>(got);
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    void read_at_pace() {
        constexpr int STEP_MS = 50;
        int waited = 0;
        while (!stop_.load() && connected_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(STEP_MS));
            waited += STEP_MS;
            bool alive = true;
            if (how_.bytes_per_second) {
                alive = take(how_.bytes_per_second * STEP_MS / 1000);
            } else if (waited >= 2500) {
                waited = 0;
                alive = take(64 * 1024);
            }
            if (!alive) {
                dropped_.store(true);
                return;
            }
        }
    }

    slow_reader how_;
    int index_;
    int fd_ = -1;
    bool connected_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> dropped_{false};
    std::atomic<size_t> read_{0};
    std::thread reader_;
};

class SlowMember : public ::testing::TestWithParam<slow_reader> {
  protected:
    void SetUp() override { ASSERT_TRUE(server.start({"--quiet"})) << server.error(); }
    server_process server;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

TEST_P(SlowMember, NeverHoldsUpTheRepliesOfItsRoomMates) {
    const slow_reader how = GetParam();
    auto attrs = std::make_unique<bin_list>();
    fill(*attrs, 'm');
    std::vector<std::unique_ptr<match_client>> fast;
    uint64_t room_id = 0;
    for (int i = 0; i < 16 - how.count; ++i) {
        auto c = std::make_unique<match_client>();
        ASSERT_TRUE(c->connect("127.0.0.1", server.port(), WAIT_MS));
        hello_params hp;
        hp.name = "fast" + std::to_string(i);
        hp.player_key = 100 + static_cast<uint64_t>(i);
        hello_reply hr;
        ASSERT_TRUE(c->hello(hp, hr));
        std::unique_ptr<room_info> info;
        if (i == 0) {
            auto p = std::make_unique<create_room_params>();
            p->slots = 16;
            fill(p->room_attrs, 'r');
            p->member_attrs = *attrs;
            ASSERT_TRUE(c->create_room(*p, info));
            room_id = info->room_id;
        } else {
            ASSERT_TRUE(c->join_room(room_id, std::nullopt, attrs.get(), info)) << i;
        }
        fast.push_back(std::move(c));
    }
    std::vector<std::unique_ptr<slow_member>> slow;
    for (int i = 0; i < how.count; ++i)
        slow.push_back(std::make_unique<slow_member>(server.port(), room_id, how, *attrs, i));

    // Each fast member: a request every half second, one in five a room
    // update that sends the whole room (some 157 KB) to every member.
    std::vector<std::vector<double>> waits(fast.size());
    std::vector<int> unanswered(fast.size(), 0);
    std::vector<std::thread> players;
    auto end = clock_type::now() + std::chrono::milliseconds(RUN_MS);
    const size_t flooder = how.room_data_flood ? fast.size() - 1 : fast.size();
    for (size_t i = 0; i < fast.size(); ++i) {
        players.emplace_back([&, i] {
            match_client& c = *fast[i];
            c.set_timeout(REPLY_BOUND_MS);
            if (i == flooder) {
                // 8 KiB to every member, as fast as the server takes them:
                // its own requests wait once it has sent its share.
                std::vector<uint8_t> data(8192, 'f');
                for (int n = 0; clock_type::now() < end && n < 100000; ++n) {
                    if (!c.send_room_data(room_id, ROOM_DATA_TO_ALL, 0, {}, data)) break;
                    c.clear_events();
                }
                return;
            }
            for (int n = 0; clock_type::now() < end && n < 100; ++n) {
                auto t0 = clock_type::now();
                bool ok;
                if ((n + static_cast<int>(i)) % 5 == 0) {
                    update_room_params u;
                    u.room_id = room_id;
                    u.value_present = 1;
                    u.room_value = static_cast<uint64_t>(n);
                    ok = static_cast<bool>(c.update_room(u));
                } else {
                    uint32_t reported = 0;
                    ok = static_cast<bool>(c.latency_update(static_cast<uint32_t>(50 + n), reported));
                }
                double ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
                if (!ok) {
                    ++unanswered[i];
                    return;
                }
                waits[i].push_back(ms);
                c.clear_events();
                std::this_thread::sleep_until(t0 + std::chrono::milliseconds(REQUEST_EVERY_MS));
            }
        });
    }
    for (auto& t : players)
        t.join();

    std::vector<double> all;
    for (size_t i = 0; i < fast.size(); ++i) {
        if (i == flooder) continue;
        EXPECT_EQ(unanswered[i], 0) << how.what << ": member " << i << " waited over " << REPLY_BOUND_MS
                                    << " ms";
        EXPECT_TRUE(fast[i]->connected()) << how.what << ": member " << i << " was dropped";
        all.insert(all.end(), waits[i].begin(), waits[i].end());
    }
    int dropped = 0;
    for (const auto& s : slow)
        dropped += s->dropped();
    if (how.bytes_per_second) {
        EXPECT_EQ(dropped, 0) << how.what << ": a member reading at its pace was dropped";
    }
    // Figures for the record, not for the verdict: the machine is shared.
    printf(
        "%s: %zu replies to the others, p50 %.1f ms, p99 %.1f ms, max %.1f ms; %d of %d slow members "
        "dropped\n",
        how.what, all.size(), percentile(all, 0.5), percentile(all, 0.99), percentile(all, 1.0), dropped,
        how.count);
}

const slow_reader LINKS[] = {
    {"1 Mbit/s", 125'000, false, false, "OneMegabit"},
    {"256 kbit/s", 32'000, false, false, "QuarterMegabit"},
    {"64 KiB every 2.5 s after 40 room reads", 0, true, false, "Dribbler"},
    {"1 Mbit/s while a room-mate floods room data", 125'000, false, true, "OneMegabitBesideARoomDataFlood"},
    {"three at 256 kbit/s", 32'000, false, false, "ThreeAtQuarterMegabit", 3},
    {"eight dribbling", 0, true, false, "EightDribblers", 8},
};

INSTANTIATE_TEST_SUITE_P(Links, SlowMember, ::testing::ValuesIn(LINKS),
                         [](const auto& info) { return std::string(info.param.test_name); });
