// The real server under bursts and a console nobody reads: players that read
// as fast as they can are never dropped for a burst of output, pipelined
// requests are all answered, and a paused console holds up neither the game
// nor the stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "e2e/server_process.h"

namespace {

constexpr int WAIT_MS = 5000;
constexpr int BURST_WAIT_MS = 30000;

void fill_attrs(bin_list& list, uint8_t fill, uint16_t len) {
    list.count = LIST_MAX_ENTRIES;
    for (int i = 0; i < LIST_MAX_ENTRIES; ++i) {
        list.entries[i].key = static_cast<uint16_t>(i + 1);
        list.entries[i].len = len;
        list.entries[i].value.fill(fill);
    }
}

std::unique_ptr<match_client> join_server(uint16_t port, int i) {
    auto c = std::make_unique<match_client>();
    EXPECT_TRUE(c->connect("127.0.0.1", port, WAIT_MS));
    hello_params hp;
    hp.name = "m" + std::to_string(i);
    hp.player_key = 5000 + static_cast<uint64_t>(i);
    hello_reply hr;
    EXPECT_TRUE(c->hello(hp, hr)) << i;
    return c;
}

struct room_shape {
    uint32_t slots;
    uint16_t attr_len;  // every member's and the room's attribute values; 0: none
};

// A room of `shape.slots` members; members[0] owns it.
struct test_room {
    uint64_t id = 0;
    std::vector<std::unique_ptr<match_client>> members;
};

test_room make_room(uint16_t port, room_shape shape) {
    test_room room;
    auto attrs = std::make_unique<bin_list>();
    if (shape.attr_len) fill_attrs(*attrs, 0x41, shape.attr_len);
    for (uint32_t k = 0; k < shape.slots; ++k) {
        auto c = join_server(port, static_cast<int>(k));
        std::unique_ptr<room_info> info;
        if (k == 0) {
            auto p = std::make_unique<create_room_params>();
            p->slots = shape.slots;
            p->room_attrs = *attrs;
            p->member_attrs = *attrs;
            EXPECT_TRUE(c->create_room(*p, info));
            room.id = info ? info->room_id : 0;
        } else {
            EXPECT_TRUE(c->join_room(room.id, std::nullopt, attrs.get(), info)) << k;
        }
        room.members.push_back(std::move(c));
    }
    for (auto& m : room.members)
        m->clear_events();
    return room;
}

std::vector<uint8_t> update_room_frame(uint64_t room_id, uint32_t request_id) {
    payload_writer w;
    wire_put_u64(w.buf(), room_id);
    wire_put_u32(w.buf(), 0);  // flag mask
    wire_put_u32(w.buf(), 0);
    bin_list none{};
    wire_put_bin_list(w.buf(), none);
    wire_put_u8(w.buf(), 0);
    wire_put_u64(w.buf(), 0);
    return client_build_frame(MSG_UPDATE_ROOM, request_id, w.bytes());
}

std::vector<uint8_t> repeated(const std::vector<uint8_t>& one, int times) {
    std::vector<uint8_t> all;
    for (int i = 0; i < times; ++i)
        all.insert(all.end(), one.begin(), one.end());
    return all;
}

// Reads frames as fast as they come until `want` frames of `type` arrived;
// how many did, and whether the connection was closed first.
struct read_result {
    int got = 0;
    bool closed = false;
};

read_result read_frames(match_client& c, uint16_t type, int want) {
    read_result r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BURST_WAIT_MS);
    while (r.got < want && std::chrono::steady_clock::now() < deadline) {
        client_frame f;
        client_result res = c.next_event(1000, f);
        if (!res) {
            if (!c.connected()) {
                r.closed = true;
                break;
            }
            continue;
        }
        if (f.type == type) ++r.got;
    }
    return r;
}

// Every member reads its events on a thread of its own while `act` runs.
std::vector<read_result> read_while(test_room& room, int want, const std::function<void()>& act) {
    std::vector<read_result> results(room.members.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < room.members.size(); ++i)
        readers.emplace_back([&, i] { results[i] = read_frames(*room.members[i], MSG_ROOM_UPDATED, want); });
    act();
    for (auto& t : readers)
        t.join();
    return results;
}

class Overload : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server.start({"--quiet"})) << server.error(); }
    server_process server;
};

struct burst_case {
    const char* what;
    room_shape shape;
    int senders;            // members that each write their frames at the same moment
    int frames_per_sender;  // update_room frames in that one write
};

TEST_F(Overload, RoomBurstsReachEveryReadingMemberAndDropNobody) {
    const burst_case cases[] = {
        {"full room, 10 members update at once", {16, ATTR_VALUE_MAX}, 10, 1},
        {"full room, one member writes 7 updates at once", {16, ATTR_VALUE_MAX}, 1, 7},
        // What one member's updates send to others is budgeted (4 MiB, then
        // 2 MiB/s): 60 updates of a full room of 1 KiB lists would take a
        // minute to pass, 60 of 128-byte lists (some 16 MB) a few seconds.
        {"full room of small lists, one member writes 60 updates at once", {16, 128}, 1, 60},
        {"room of 4 grown to 33 KB, 40 updates at once", {4, 1000}, 1, 40},
    };
    for (const auto& c : cases) {
        test_room room = make_room(server.port(), c.shape);
        ASSERT_NE(room.id, 0u) << c.what;
        int want = c.senders * c.frames_per_sender;
        auto frames = repeated(update_room_frame(room.id, 0), c.frames_per_sender);
        auto results = read_while(room, want, [&] {
            for (int s = 0; s < c.senders; ++s)
                ASSERT_TRUE(room.members[static_cast<size_t>(s)]->send_bytes(frames, WAIT_MS)) << c.what;
        });
        for (size_t i = 0; i < results.size(); ++i) {
            EXPECT_FALSE(results[i].closed) << c.what << ": member " << i << " was dropped";
            EXPECT_EQ(results[i].got, want) << c.what << ": member " << i;
        }
    }
}

TEST_F(Overload, PipelinedRequestsForAFullRoomAreAllAnswered) {
    test_room room = make_room(server.port(), {16, ATTR_VALUE_MAX});
    auto reader = join_server(server.port(), 99);
    constexpr int REQUESTS = 40;  // some 6 MB of replies
    std::vector<uint8_t> burst;
    for (int i = 1; i <= REQUESTS; ++i) {
        payload_writer w;
        wire_put_u64(w.buf(), room.id);
        auto f = client_build_frame(MSG_GET_ROOM, static_cast<uint32_t>(i), w.bytes());
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(reader->send_bytes(burst, WAIT_MS));
    for (uint32_t i = 1; i <= REQUESTS; ++i) {
        client_frame f;
        ASSERT_TRUE(reader->wait_reply(i, BURST_WAIT_MS, f)) << "reply " << i;
        EXPECT_EQ(f.type, MSG_ROOM_REPLY);
    }
}

TEST_F(Overload, AMemberThatStopsReadingIsDroppedAndTheOthersGoOn) {
    test_room room = make_room(server.port(), {4, ATTR_VALUE_MAX});
    // members[3] never reads again; the owner keeps updating the room.
    auto frames = repeated(update_room_frame(room.id, 0), 100);
    std::vector<read_result> results(3);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < 3; ++i)
        readers.emplace_back([&, i] { results[i] = read_frames(*room.members[i], MSG_ROOM_UPDATED, 100); });
    ASSERT_TRUE(room.members[0]->send_bytes(frames, WAIT_MS));
    for (auto& t : readers)
        t.join();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(results[i].closed) << "member " << i;
        EXPECT_EQ(results[i].got, 100) << "member " << i;
    }
    // It leaves the room once it has been too slow for long enough.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    uint32_t members = 4;
    while (members != 3 && std::chrono::steady_clock::now() < deadline) {
        std::unique_ptr<room_info> info;
        ASSERT_TRUE(room.members[1]->get_room(room.id, info));
        members = info->member_count;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(members, 3u);
}

// A console whose reader has stopped: standard output is a pipe nobody reads.
TEST(PausedConsole, GameGoesOnAndStopStillWorks) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    held_port held = held_port::pick();
    ASSERT_TRUE(held);
    uint16_t port = held.number();
    held.hand_over();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::string p = std::to_string(port);
        execl(server_binary().c_str(), server_binary().c_str(), "--port", p.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    // Wait for the start-up line, then stop reading.
    std::string seen;
    char buf[4096];
    while (seen.find("Ctrl+C") == std::string::npos) {
        ssize_t n = read(out[0], buf, sizeof buf);
        ASSERT_GT(n, 0);
        seen.append(buf, static_cast<size_t>(n));
    }
    // Far more console lines than a pipe and the queue hold: each hello
    // and each close logs one, and the console budget for all players lets
    // 300 a second through, so this takes some seconds.
    int key = 0;
    auto hellos_answered = [&](int count, std::chrono::seconds at_least) {
        auto until = std::chrono::steady_clock::now() + at_least;
        for (int i = 0; i < count || std::chrono::steady_clock::now() < until; ++i, ++key) {
            match_client c;
            hello_params hp;
            // Control bytes show as \xNN: long lines, so the queue overflows
            // sooner.
            hp.name = std::string(16, '\x01');
            hp.player_key = 9000 + static_cast<uint64_t>(key);
            hello_reply hr;
            if (!c.connect("127.0.0.1", port, WAIT_MS) || !c.hello(hp, hr)) return false;
        }
        return true;
    };
    EXPECT_TRUE(hellos_answered(0, std::chrono::seconds(12)))
        << "a hello was not answered while the console was paused";

    // Once the console reads again, one line says what it missed.
    std::string rest;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    while (rest.find("console lines dropped (console not reading)") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n > 0) {
            rest.append(buf, static_cast<size_t>(n));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_NE(rest.find("console lines dropped (console not reading)"), std::string::npos);

    // Paused again, the stop still works.
    EXPECT_TRUE(hellos_answered(2000, std::chrono::seconds(0)));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) kill(pid, SIGKILL);
    EXPECT_EQ(done, pid) << "SIGTERM not honoured while the console is paused";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(out[0]);
}

}  // namespace
