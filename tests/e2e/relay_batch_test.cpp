// The relay under many datagrams at once from several players: datagrams of
// every size from the bare header to the largest IPv4 payload, interleaved,
// arrive whole and, for each sender, in the order sent. Each datagram names
// its length and its number in the header's aux fields, which the relay
// forwards untouched, and carries a fill pattern of its own, so a cut, a
// mix-up of buffers or a reordering shows. Senders keep the bytes in flight
// below the relay's default socket buffer, so that no loss is expected and
// none is excused; many small datagrams still wait at once, several to a turn.
// And the relay while players leave and others take their addresses during
// a flood: nothing reaches a player that did not register, or one that has
// left, and each sender's datagrams keep their order.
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
#include "server/host/relay_steering.h"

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

// A room-mate's datagram may arrive just before the echo (another relay
// thread may carry it once the endpoint is stored): those are passed over.
bool register_udp(player& p, uint64_t token) {
    std::vector<uint8_t> reg = relay_client::build_registration(p.address, token, 0, std::nullopt);
    std::vector<uint8_t> echo(65536);
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (send(p.udp, reg.data(), reg.size(), 0) != static_cast<ssize_t>(reg.size())) continue;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
        while (std::chrono::steady_clock::now() < until && wait_readable(p.udp, 100)) {
            ssize_t n = recv(p.udp, echo.data(), echo.size(), 0);
            if (n == static_cast<ssize_t>(reg.size()) &&
                std::memcmp(echo.data(), reg.data(), reg.size()) == 0)
                return true;
        }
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

// A player that said hello and registered its own UDP socket; the test
// fails when any step does.
void join_and_register(uint16_t port, const std::string& name, uint64_t key, player& p) {
    p.tcp = std::make_unique<match_client>();
    ASSERT_TRUE(p.tcp->connect("127.0.0.1", port, WAIT_MS)) << name;
    hello_params hp;
    hp.name = name;
    hp.player_key = key;
    hello_reply hr;
    ASSERT_TRUE(p.tcp->hello(hp, hr)) << name;
    p.address = hr.virtual_address;
    p.udp = open_udp(port);
    ASSERT_GE(p.udp, 0) << std::strerror(errno);
    ASSERT_TRUE(register_udp(p, hr.relay_token)) << "registration of " << name << " not echoed";
}

class RelayBatch : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.start({"--quiet"})) << server.error();
        for (int i = 0; i < PLAYERS; ++i) {
            players.emplace_back();
            ASSERT_NO_FATAL_FAILURE(join_and_register(server.port(), "b" + std::to_string(i),
                                                      7100 + static_cast<uint64_t>(i), players.back()));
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

// ---------------------------------------------------------------- churn

// A light load becomes a flood well above what one relay thread is given
// (each player sends to the next as fast as it can), then light again for
// longer than the relay waits before it gathers the players onto one thread:
// it spreads them over its threads and gathers them again on the way, and
// every datagram that arrives still arrives in its sender's order (loss is
// allowed, reordering not).
TEST_F(RelayBatch, DatagramsKeepTheirOrderWhenTheLoadSpreadsOverTheThreads) {
    constexpr uint32_t LIGHT = 200;
    constexpr uint32_t FLOOD = 60000;
    constexpr uint32_t TAIL = (RELAY_STEER_CALM_MS + 1000) * 2;  // at about 2 a millisecond
    auto deadline = std::chrono::steady_clock::now() + RUN_DEADLINE;
    std::atomic<int> senders_done{0};
    std::array<receiver_report, PLAYERS> reports;
    std::array<uint32_t, PLAYERS> last{};
    std::vector<std::thread> threads;
    for (int me = 0; me < PLAYERS; ++me)
        threads.emplace_back([&, me] {
            uint16_t to = players[(me + 1) % PLAYERS].address;
            for (uint32_t seq = 1; seq <= LIGHT + FLOOD + TAIL && std::chrono::steady_clock::now() < deadline;
                 ++seq) {
                std::vector<uint8_t> d =
                    make_datagram(me, players[me].address, to, seq, RELAY_HEADER_SIZE + 8);
                send(players[me].udp, d.data(), d.size(), 0);
                if (seq <= LIGHT || seq > LIGHT + FLOOD)
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            senders_done.fetch_add(1);
        });
    for (int me = 0; me < PLAYERS; ++me)
        threads.emplace_back([&, me] {
            int from = (me + PLAYERS - 1) % PLAYERS;
            uint8_t buf[256];
            while (std::chrono::steady_clock::now() < deadline) {
                if (!wait_readable(players[me].udp, 200)) {
                    if (senders_done.load() == PLAYERS) break;
                    continue;
                }
                ssize_t n = recv(players[me].udp, buf, sizeof buf, 0);
                relay_header h;
                if (n < static_cast<ssize_t>(RELAY_HEADER_SIZE) ||
                    !wire_relay_unpack(buf, static_cast<uint64_t>(n), h))
                    continue;
                if (h.src_address != players[from].address) {
                    reports[me].fault("a datagram from a stranger");
                    continue;
                }
                if (h.aux2 <= last[me])
                    reports[me].fault("datagram " + std::to_string(h.aux2) + " after " +
                                      std::to_string(last[me]));
                last[me] = h.aux2;
                reports[me].received[from]++;
            }
        });
    for (auto& t : threads)
        t.join();
    for (int me = 0; me < PLAYERS; ++me) {
        EXPECT_TRUE(reports[me].faults.empty()) << "player " << me << ": " << reports[me].faults.front();
        EXPECT_GT(last[me], LIGHT + FLOOD) << "player " << me << " got nothing after the flood";
    }
}

constexpr int CHURN_SENDERS = 3;
constexpr int CHURN_PLACES = 4;   // virtual addresses that change hands
constexpr int CHURN_CYCLES = 24;  // holders of each address, one after another
constexpr int CHURN_LIFE_MS = 25;
constexpr auto CHURN_DEADLINE = std::chrono::seconds(40);
constexpr uint16_t CHURN_FIRST_ADDRESS = 0x0A01;
// A datagram of the flood: the header, then the sender's running number and
// the moment it was sent.
constexpr size_t CHURN_DATAGRAM = RELAY_HEADER_SIZE + 16;

uint64_t now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// One holder of a churned address: its own UDP socket for its whole life and
// after, so that whatever the relay sends there is seen.
struct holder {
    int udp = -1;
    bool registered = false;
    // When the next holder of the address had its hello reply: the server
    // had dropped this one before, so nothing sent later may reach it.
    std::atomic<uint64_t> replaced_ns{0};
    std::array<uint64_t, CHURN_SENDERS> last_seq{};
    uint64_t received = 0;
};

struct churn_report {
    std::mutex mu;
    std::vector<std::string> faults;
    std::atomic<int> fault_count{0};
    uint64_t to_registered = 0;
    void fault(std::string text) {
        fault_count.fetch_add(1);
        std::lock_guard<std::mutex> lock(mu);
        if (faults.size() < 10) faults.push_back(std::move(text));
    }
};

void drain_holder(holder& h, uint16_t address, const std::array<uint16_t, CHURN_SENDERS>& senders,
                  churn_report& report) {
    uint8_t buf[256];
    for (;;) {
        ssize_t n = recv(h.udp, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) return;
        relay_header hd;
        if (static_cast<size_t>(n) != CHURN_DATAGRAM || !wire_relay_unpack(buf, static_cast<size_t>(n), hd)) {
            report.fault("a datagram that no sender sent, " + std::to_string(n) + " bytes");
            continue;
        }
        uint64_t seq, sent_ns;
        std::memcpy(&seq, buf + RELAY_HEADER_SIZE, 8);
        std::memcpy(&sent_ns, buf + RELAY_HEADER_SIZE + 8, 8);
        int from = -1;
        for (int i = 0; i < CHURN_SENDERS; ++i)
            if (senders[i] == hd.src_address) from = i;
        ++h.received;
        if (from < 0 || hd.dst_address != address) {
            report.fault("a datagram for address " + std::to_string(hd.dst_address) +
                         " reached a holder of " + std::to_string(address));
            continue;
        }
        if (!h.registered) report.fault("a datagram reached a player that never registered");
        uint64_t replaced = h.replaced_ns.load();
        if (replaced != 0 && sent_ns > replaced)
            report.fault("a datagram sent after its receiver had left reached it");
        if (seq <= h.last_seq[from])
            report.fault("datagrams of sender " + std::to_string(from) + " out of order");
        h.last_seq[from] = seq;
        if (h.registered) {
            std::lock_guard<std::mutex> lock(report.mu);
            ++report.to_registered;
        }
    }
}

class RelayChurn : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server.start({"--quiet"})) << server.error(); }

    // A said-hello connection holding `address`; retries while the server
    // has not yet freed it from the last holder.
    std::unique_ptr<match_client> take_address(uint16_t address, uint64_t key, hello_reply& reply,
                                               std::chrono::steady_clock::time_point deadline) {
        while (std::chrono::steady_clock::now() < deadline) {
            auto c = std::make_unique<match_client>();
            if (!c->connect("127.0.0.1", server.port(), WAIT_MS)) return nullptr;
            hello_params hp;
            hp.name = "churn" + std::to_string(key % 1000);
            hp.player_key = key;
            hp.requested_address = address;
            if (!c->hello(hp, reply)) return nullptr;
            if (reply.virtual_address == address) return c;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return nullptr;
    }

    server_process server;
};

TEST_F(RelayChurn, AddressesChangingHandsDuringAFloodReachOnlyTheirRegisteredHolderInOrder) {
    auto deadline = std::chrono::steady_clock::now() + CHURN_DEADLINE;
    std::vector<player> senders;
    std::array<uint16_t, CHURN_SENDERS> sender_addresses{};
    for (int i = 0; i < CHURN_SENDERS; ++i) {
        senders.emplace_back();
        ASSERT_NO_FATAL_FAILURE(join_and_register(server.port(), "s" + std::to_string(i),
                                                  9100 + static_cast<uint64_t>(i), senders.back()));
        sender_addresses[i] = senders.back().address;
    }

    churn_report report;
    std::atomic<bool> flooding{true};
    std::vector<std::thread> threads;
    for (int i = 0; i < CHURN_SENDERS; ++i)
        threads.emplace_back([&, i] {
            uint8_t d[CHURN_DATAGRAM] = {};
            uint64_t seq = 0;
            while (flooding.load() && std::chrono::steady_clock::now() < deadline && seq < 2'000'000) {
                for (int k = 0; k < CHURN_PLACES; ++k) {
                    relay_header h{RELAY_MAGIC,
                                   sender_addresses[i],
                                   static_cast<uint16_t>(CHURN_FIRST_ADDRESS + k),
                                   0,
                                   0,
                                   0,
                                   RELAY_DATA,
                                   RELAY_VERSION};
                    wire_relay_pack(d, h);
                    ++seq;
                    uint64_t t = now_ns();
                    std::memcpy(d + RELAY_HEADER_SIZE, &seq, 8);
                    std::memcpy(d + RELAY_HEADER_SIZE + 8, &t, 8);
                    send(senders[i].udp, d, sizeof d, MSG_DONTWAIT);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });

    // Each place: a holder takes the address, registers every other time,
    // lives a little while receiving, and leaves; the next one takes over.
    std::array<std::vector<std::unique_ptr<holder>>, CHURN_PLACES> holders;
    std::atomic<int> cycles_done{0};
    for (int k = 0; k < CHURN_PLACES; ++k)
        threads.emplace_back([&, k] {
            uint16_t address = static_cast<uint16_t>(CHURN_FIRST_ADDRESS + k);
            auto drain_all = [&] {
                for (auto& h : holders[k])
                    drain_holder(*h, address, sender_addresses, report);
            };
            for (int c = 0; c < CHURN_CYCLES; ++c) {
                hello_reply hr;
                auto tcp = take_address(address, 20000 + static_cast<uint64_t>(k * 1000 + c), hr, deadline);
                if (!tcp) return report.fault("address " + std::to_string(address) + " not taken again");
                if (!holders[k].empty()) holders[k].back()->replaced_ns.store(now_ns());
                auto h = std::make_unique<holder>();
                h->udp = open_udp(server.port());
                if (h->udp < 0) return report.fault("no UDP socket");
                h->registered = c % 2 == 0;
                holders[k].push_back(std::move(h));
                player p;
                p.address = address;
                p.udp = holders[k].back()->udp;
                if (holders[k].back()->registered && !register_udp(p, hr.relay_token))
                    return report.fault("a registration was not echoed");
                auto leave_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(CHURN_LIFE_MS);
                while (std::chrono::steady_clock::now() < leave_at) {
                    drain_all();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                tcp->close();
                cycles_done.fetch_add(1);
            }
            drain_all();
        });

    while (cycles_done.load() < CHURN_PLACES * CHURN_CYCLES && std::chrono::steady_clock::now() < deadline &&
           report.fault_count.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    flooding.store(false);
    for (auto& t : threads)
        t.join();
    // Late arrivals are checked too.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int k = 0; k < CHURN_PLACES; ++k)
        for (auto& h : holders[k]) {
            drain_holder(*h, static_cast<uint16_t>(CHURN_FIRST_ADDRESS + k), sender_addresses, report);
            close(h->udp);
        }
    for (auto& p : senders)
        close(p.udp);

    for (const std::string& f : report.faults)
        ADD_FAILURE() << f;
    EXPECT_EQ(cycles_done.load(), CHURN_PLACES * CHURN_CYCLES);
    EXPECT_GT(report.to_registered, 0u) << "the registered holders received nothing: the test proves nothing";
}

}  // namespace
