// A bounded soak of the real server: many players at once doing random lobby
// work (rooms, searches, updates, room data, UDP registration and relay,
// sudden disconnects and reconnects) for a few seconds. Afterwards the
// server must still answer, hold no players, and stop cleanly. Under the
// sanitizer build any memory fault in the loop or the handlers ends the
// server with a non-zero exit code.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "client/client.h"
#include "e2e/server_process.h"

namespace {

constexpr int PLAYERS = 48;
constexpr int SOAK_MS = 3000;
constexpr int STEP_TIMEOUT_MS = 2000;
constexpr int MAX_STEPS = 20000;  // per player, whatever the clock says

struct soak_world {
    uint16_t port;
    std::atomic<uint64_t> newest_room{0};
    std::atomic<int> failures{0};
    std::atomic<int> rooms_created{0};
    std::atomic<int> joins{0};
    std::atomic<int> steps{0};
    std::chrono::steady_clock::time_point end;
};

class soak_player {
  public:
    soak_player(soak_world& w, int index) : w_(w), index_(index), rng_(1000 + index) {}

    void run() {
        for (int step = 0; step < MAX_STEPS && std::chrono::steady_clock::now() < w_.end; ++step) {
            if (!client_ || !client_->connected()) {
                if (!connect()) return;
                continue;
            }
            act(rng_() % 13);
            w_.steps++;
            if (client_) client_->clear_events();
        }
    }

  private:
    bool connect() {
        client_ = std::make_unique<match_client>();
        client_->set_timeout(STEP_TIMEOUT_MS);
        if (!client_->connect("127.0.0.1", w_.port, STEP_TIMEOUT_MS)) return fail();
        hello_params p;
        p.player_key = static_cast<uint64_t>(index_) + 1;
        p.name = "soak" + std::to_string(index_);
        if (!client_->hello(p, hello_)) return fail();
        udp_ = std::make_unique<relay_client>();
        if (!udp_->open("127.0.0.1", w_.port)) return fail();
        return true;
    }

    bool fail() {
        w_.failures++;
        return false;
    }

    // A refusal by the server is a normal answer here; only a missing or
    // malformed answer counts as a failure.
    void expect_answer(const client_result& r) {
        if (r || r.status == client_status::server_error) return;
        w_.failures++;
        client_.reset();
    }

    uint64_t some_room() {
        uint64_t newest = w_.newest_room.load();
        return newest ? newest - rng_() % 4 : 1000;
    }

    void act(unsigned what) {
        std::unique_ptr<room_info> room;
        switch (what) {
            case 0: {
                create_room_params p;
                p.slots = 2 + rng_() % 6;
                p.flags = (rng_() % 2) ? ROOM_FLAG_HANDOVER : 0;
                wire_int_set(p.search_ints, 1, static_cast<uint32_t>(rng_() % 3));
                client_result r = client_->create_room(p, room);
                if (r) {
                    w_.newest_room.store(room->room_id);
                    w_.rooms_created++;
                    my_room_ = room->room_id;
                }
                return expect_answer(r);
            }
            case 1:
            case 2: {
                client_result r = client_->join_room(some_room(), std::nullopt, nullptr, room);
                if (r) {
                    w_.joins++;
                    my_room_ = room->room_id;
                }
                return expect_answer(r);
            }
            case 3:
            case 11: {
                // Mostly its own room, so players move between rooms.
                uint64_t id = (rng_() % 4) ? my_room_ : some_room();
                my_room_ = 0;
                return expect_answer(client_->leave_room(id));
            }
            case 4: {
                room_search q{};
                q.int_filter_count = 1;
                q.int_filters[0] = {SEARCH_OP_EQ, 1, static_cast<uint32_t>(rng_() % 3)};
                room_list_reply list;
                return expect_answer(client_->search_rooms(q, list));
            }
            case 5: {
                update_room_params u;
                u.room_id = some_room();
                u.flag_mask = ROOM_FLAG_CLOSED;
                u.flag_values = (rng_() % 2) ? ROOM_FLAG_CLOSED : 0;
                return expect_answer(client_->update_room(u));
            }
            case 6: {
                const uint8_t data[64] = {};
                return expect_answer(client_->send_room_data(some_room(), 1, 0, {}, data));
            }
            case 7:
                return expect_answer(
                    client_->kick_member(some_room(), static_cast<uint16_t>(1 + rng_() % 3)));
            case 8: {
                udp_->register_endpoint(hello_.virtual_address, hello_.relay_token,
                                        static_cast<uint16_t>(5000 + rng_() % 3), std::nullopt, 200);
                const uint8_t payload[32] = {};
                udp_->send_data(hello_.virtual_address, static_cast<uint16_t>(1 + rng_() % PLAYERS), payload);
                return;
            }
            case 9: {
                std::vector<world_entry> worlds;
                return expect_answer(client_->world_summary(worlds));
            }
            case 10:
                return expect_answer(client_->get_room(some_room(), room));
            default:
                client_.reset();  // the peer vanishes, in whatever room it was
                my_room_ = 0;
                return;
        }
    }

    soak_world& w_;
    int index_;
    std::mt19937 rng_;
    std::unique_ptr<match_client> client_;
    std::unique_ptr<relay_client> udp_;
    hello_reply hello_{};
    uint64_t my_room_ = 0;  // as far as this player knows; a kick or a destroyed room may end it
};

TEST(Soak, ManyPlayersDoingRandomLobbyWorkLeaveTheServerSound) {
    server_process server;
    ASSERT_TRUE(server.start({"--quiet"})) << server.error();
    soak_world w;
    w.port = server.port();
    w.end = std::chrono::steady_clock::now() + std::chrono::milliseconds(SOAK_MS);
    std::vector<std::thread> threads;
    for (int i = 0; i < PLAYERS; ++i)
        threads.emplace_back([&w, i] { soak_player(w, i).run(); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(w.failures.load(), 0);
    // The soak must have exercised rooms, not only refusals.
    EXPECT_GT(w.rooms_created.load(), 0);
    EXPECT_GT(w.joins.load(), 0);
    printf("soak: %d steps, %d rooms created, %d joins\n", w.steps.load(), w.rooms_created.load(),
           w.joins.load());

    match_client probe;
    ASSERT_TRUE(probe.connect("127.0.0.1", server.port(), STEP_TIMEOUT_MS));
    hello_params p;
    p.player_key = 999999;
    p.name = "probe";
    hello_reply r;
    ASSERT_TRUE(probe.hello(p, r));
    std::vector<world_entry> worlds;
    ASSERT_TRUE(probe.world_summary(worlds));
    uint32_t rooms = 0;
    for (const auto& e : worlds)
        rooms += e.rooms;
    EXPECT_EQ(rooms, 0u) << "every soak player is gone, so every room is too";
    EXPECT_EQ(server.stop(10000), 0);
}

}  // namespace
