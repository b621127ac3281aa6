// The relay under many datagrams at once from several players: datagrams of
// every size from the bare header to the largest IPv4 payload, interleaved,
// arrive whole and, for each sender, in the order sent. Each datagram names
// its length and its number in the header's aux fields, which the relay
// forwards untouched, and carries a fill pattern of its own, so a cut, a
// mix-up of buffers or a reordering shows. Senders keep the bytes in flight
// below the relay's default socket buffer, so that no loss is expected and
// none is excused; many small datagrams still wait at once, several to a turn.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "e2e/server_process.h"

namespace {

constexpr int PLAYERS = 4;
constexpr int DATAGRAMS_PER_SENDER = 1200;
constexpr size_t LARGEST_DATAGRAM = 65507;  // the largest IPv4 UDP payload
constexpr int WAIT_MS = 5000;
constexpr auto RUN_DEADLINE = std::chrono::seconds(30);
// Sizes around the interesting bounds: the bare header, a typical MTU, the
// batch buffers' old small size, and the largest.
constexpr std::array<size_t, 16> SIZES = {16,   17,   31,   100,   512,   1400,  1472,  1473,
                                          4096, 8192, 9000, 16384, 32768, 65000, 65506, LARGEST_DATAGRAM};
// What a datagram costs in a socket buffer is well above its length (about
// 800 bytes for a small one, twice the length for some mid sizes); bounding
// the sum of this estimate keeps every queue below the default 212,992
// bytes a UDP socket gets.
constexpr int64_t IN_FLIGHT_BUDGET = 160 * 1024;

int64_t buffer_cost(size_t len) {
    return static_cast<int64_t>(2 * len + 1024);
}

uint8_t fill_byte(int sender, uint32_t seq, size_t offset) {
    return static_cast<uint8_t>(sender * 31 + seq * 7 + offset);
}

struct player {
    std::unique_ptr<match_client> tcp;
    uint16_t address = 0;
    int udp = -1;
};

// A loopback UDP socket aimed at the server, with buffers large enough that
// the test itself drops nothing.
int open_udp(uint16_t server_port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    int big = 8 << 20;
    // Above the system's maximum only with privileges; the plain option then takes what it may.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in server = local;
    server.sin_port = htons(server_port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

bool register_udp(player& p, uint64_t token) {
    std::vector<uint8_t> reg = relay_client::build_registration(p.address, token, 0, std::nullopt);
    std::vector<uint8_t> echo(reg.size() + 1);
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (send(p.udp, reg.data(), reg.size(), 0) != static_cast<ssize_t>(reg.size())) continue;
        if (!wait_readable(p.udp, 1000)) continue;
        ssize_t n = recv(p.udp, echo.data(), echo.size(), 0);
        if (n == static_cast<ssize_t>(reg.size()) && std::memcmp(echo.data(), reg.data(), reg.size()) == 0)
            return true;
    }
    return false;
}

// The header names sender and receiver; aux1 holds the length, aux2 the
// number of the datagram among those from this sender to this receiver.
std::vector<uint8_t> make_datagram(int sender, uint16_t src, uint16_t dst, uint32_t seq, size_t len) {
    std::vector<uint8_t> d(len);
    relay_header h{RELAY_MAGIC, src, dst, static_cast<uint16_t>(len), seq, 0, RELAY_DATA, RELAY_VERSION};
    wire_relay_pack(d.data(), h);
    for (size_t o = RELAY_HEADER_SIZE; o < len; ++o)
        d[o] = fill_byte(sender, seq, o);
    return d;
}

class in_flight_budget {
  public:
    // Waits until `cost` fits; false when the deadline passed first.
    bool take(int64_t cost, std::chrono::steady_clock::time_point deadline) {
        int64_t used = used_.load();
        for (;;) {
            if (used + cost <= IN_FLIGHT_BUDGET) {
                if (used_.compare_exchange_weak(used, used + cost)) return true;
                continue;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            used = used_.load();
        }
    }
    void give_back(int64_t cost) { used_.fetch_sub(cost); }

  private:
    std::atomic<int64_t> used_{0};
};

struct receiver_report {
    std::array<uint32_t, PLAYERS> received{};  // per sender
    std::vector<std::string> faults;
    void fault(std::string text) {
        if (faults.size() < 10) faults.push_back(std::move(text));
    }
};

int sender_index(const std::vector<player>& players, uint16_t address) {
    for (int i = 0; i < PLAYERS; ++i)
        if (players[i].address == address) return i;
    return -1;
}

// Checks one arrived datagram against what its sender must have sent;
// returns the length it was sent with, as far as the header tells.
size_t check_arrival(const std::vector<player>& players, int me, const uint8_t* d, size_t n, size_t real_len,
                     receiver_report& report) {
    relay_header h;
    if (n < RELAY_HEADER_SIZE || !wire_relay_unpack(d, n, h)) {
        report.fault("a datagram without a valid header, " + std::to_string(n) + " bytes");
        return real_len;
    }
    int from = sender_index(players, h.src_address);
    if (from < 0 || h.dst_address != players[me].address) {
        report.fault("a datagram from or for a stranger");
        return h.aux1;
    }
    uint32_t expected = report.received[from]++;
    std::string which = "datagram " + std::to_string(h.aux2) + " from player " + std::to_string(from);
    if (real_len != h.aux1)
        report.fault(which + " arrived with " + std::to_string(real_len) + " bytes of " +
                     std::to_string(h.aux1));
    if (h.aux2 != expected) report.fault(which + " arrived where " + std::to_string(expected) + " was due");
    for (size_t o = RELAY_HEADER_SIZE; o < n; ++o)
        if (d[o] != fill_byte(from, h.aux2, o)) {
            report.fault(which + " differs at byte " + std::to_string(o));
            break;
        }
    return h.aux1;
}

class RelayBatch : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.start({"--quiet"})) << server.error();
        for (int i = 0; i < PLAYERS; ++i) {
            player p;
            p.tcp = std::make_unique<match_client>();
            ASSERT_TRUE(p.tcp->connect("127.0.0.1", server.port(), WAIT_MS));
            hello_params hp;
            hp.name = "b" + std::to_string(i);
            hp.player_key = 7100 + static_cast<uint64_t>(i);
            hello_reply hr;
            ASSERT_TRUE(p.tcp->hello(hp, hr)) << i;
            p.address = hr.virtual_address;
            p.udp = open_udp(server.port());
            ASSERT_GE(p.udp, 0) << std::strerror(errno);
            ASSERT_TRUE(register_udp(p, hr.relay_token)) << "registration of player " << i << " not echoed";
            players.push_back(std::move(p));
        }
    }
    void TearDown() override {
        for (auto& p : players)
            if (p.udp >= 0) close(p.udp);
    }

    server_process server;
    std::vector<player> players;
};

TEST_F(RelayBatch, MixedSizesFromSeveralSendersArriveWholeAndInEachSendersOrder) {
    auto deadline = std::chrono::steady_clock::now() + RUN_DEADLINE;
    in_flight_budget budget;
    std::latch start(2 * PLAYERS);
    // sent[from][to]: datagrams each sender sent to each receiver.
    std::array<std::array<uint32_t, PLAYERS>, PLAYERS> sent{};
    std::array<receiver_report, PLAYERS> reports;
    std::atomic<int> senders_done{0};
    std::vector<std::thread> threads;

    for (int me = 0; me < PLAYERS; ++me)
        threads.emplace_back([&, me] {
            std::vector<uint8_t> buf(LARGEST_DATAGRAM + 1);
            start.arrive_and_wait();
            for (;;) {
                uint32_t got = 0, due = 0;
                for (int from = 0; from < PLAYERS; ++from)
                    got += reports[me].received[from];
                bool all_sent = senders_done.load() == PLAYERS;
                if (all_sent)
                    for (int from = 0; from < PLAYERS; ++from)
                        due += sent[from][me];
                if ((all_sent && got >= due) || std::chrono::steady_clock::now() > deadline) return;
                if (!wait_readable(players[me].udp, 50)) continue;
                // MSG_TRUNC: the result is the datagram's real length, even if the buffer were short.
                ssize_t n = recv(players[me].udp, buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT);
                if (n < 0) continue;
                size_t kept = std::min(static_cast<size_t>(n), buf.size());
                // Given back as sent, so a cut datagram does not shrink the budget for good.
                budget.give_back(buffer_cost(
                    check_arrival(players, me, buf.data(), kept, static_cast<size_t>(n), reports[me])));
            }
        });

    for (int me = 0; me < PLAYERS; ++me)
        threads.emplace_back([&, me] {
            start.arrive_and_wait();
            for (uint32_t k = 0; k < DATAGRAMS_PER_SENDER; ++k) {
                int to = (me + 1 + static_cast<int>(k % (PLAYERS - 1))) % PLAYERS;
                size_t len = SIZES[(k * 7 + static_cast<uint32_t>(me)) % SIZES.size()];
                std::vector<uint8_t> d =
                    make_datagram(me, players[me].address, players[to].address, sent[me][to], len);
                if (!budget.take(buffer_cost(len), deadline)) break;
                if (send(players[me].udp, d.data(), d.size(), 0) != static_cast<ssize_t>(d.size())) {
                    budget.give_back(buffer_cost(len));
                    break;
                }
                ++sent[me][to];
            }
            senders_done.fetch_add(1);
        });
    for (auto& t : threads)
        t.join();

    for (int from = 0; from < PLAYERS; ++from) {
        uint32_t total = 0;
        for (int to = 0; to < PLAYERS; ++to)
            total += sent[from][to];
        EXPECT_EQ(total, static_cast<uint32_t>(DATAGRAMS_PER_SENDER))
            << "player " << from << " could not send all";
    }
    for (int to = 0; to < PLAYERS; ++to) {
        for (const std::string& f : reports[to].faults)
            ADD_FAILURE() << "player " << to << ": " << f;
        for (int from = 0; from < PLAYERS; ++from)
            EXPECT_EQ(reports[to].received[from], sent[from][to])
                << "datagrams from player " << from << " to player " << to << " lost";
    }
}

}  // namespace
