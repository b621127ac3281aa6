// Memory figure of the server: its resident set size idle, and with 256
// players said hello in 16 full rooms of 16. With --attrs every member also
// carries a full attribute list (8 entries of 1024 bytes), the largest record
// a member can have. Prints one line of key=value figures.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "load_util.h"

namespace {

// Takes one memory reading before the first connection and one after the last join, with every
// client held open in between, so the two figures differ by what the players and their rooms cost.
// The first player of each group of sixteen creates a room and the rest join by the id it got
// back, so the players come in strictly one after another.
constexpr int FILL_ROOMS = 16;
constexpr int FILL_ROOM_SIZE = 16;

// Sets every entry to its longest length, with keys counting from 1 and a different fill byte per
// entry: entry 0 is all 0x41, entry 1 all 0x42.
void fill_attrs(bin_list& list) {
    list.count = LIST_MAX_ENTRIES;
    for (int i = 0; i < LIST_MAX_ENTRIES; ++i) {
        list.entries[i].key = static_cast<uint16_t>(i + 1);
        list.entries[i].len = ATTR_VALUE_MAX;
        list.entries[i].value.fill(static_cast<uint8_t>(0x41 + i));
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench_options opt(argc, argv, "--port N --pid N [--attrs]");
    auto port = static_cast<uint16_t>(opt.get_int("port", 0));
    int pid = static_cast<int>(opt.get_int("pid", 0));
    bool attrs = opt.has_flag("attrs");
    opt.finish();
    // Zero is also the default of both options, so leaving one out and passing 0 end here alike.
    if (port == 0 || pid == 0) bench_fail("--port and --pid are needed");

    uint64_t idle_kib = bench_rss_kib(pid);
    // Clearing the low 12 bits leaves room for 4096 offsets, so adding a player index of 0 to 255
    // cannot carry and the keys within a run stay distinct. Clock and pid make separate runs
    // unlikely to share keys.
    uint64_t key_base = (bench_now_ns() ^ (static_cast<uint64_t>(getpid()) << 40)) & ~0xfffull;
    auto member_attrs = std::make_unique<bin_list>();
    if (attrs) fill_attrs(*member_attrs);

    // Owns the clients until main returns, so they are all still alive when the full figure is
    // read.
    std::vector<std::unique_ptr<match_client>> players;
    for (int room = 0; room < FILL_ROOMS; ++room) {
        uint64_t room_id = 0;
        for (int k = 0; k < FILL_ROOM_SIZE; ++k) {
            auto c = std::make_unique<match_client>();
            // Numbers players across rooms: room 2, k 3 gives 35, named "m35".
            int i = room * FILL_ROOM_SIZE + k;
            client_result r = c->connect(BENCH_HOST, port, 3000);
            if (!r) bench_fail("connect %d: %s", i, client_describe(r).c_str());
            hello_params hp;
            hp.player_key = key_base + static_cast<uint64_t>(i);
            char name[16];
            std::snprintf(name, sizeof name, "m%d", i);
            hp.name = name;
            hello_reply hr;
            if (!(r = c->hello(hp, hr))) bench_fail("hello %d: %s", i, client_describe(r).c_str());
            std::unique_ptr<room_info> info;
            if (k == 0) {
                auto p = std::make_unique<create_room_params>();
                p->slots = FILL_ROOM_SIZE;
                p->member_attrs = *member_attrs;
                if (!(r = c->create_room(*p, info)))
                    bench_fail("create_room: %s", client_describe(r).c_str());
                // The joiners that follow in this group depend on this id.
                room_id = info->room_id;
            } else if (!(r = c->join_room(room_id, std::nullopt, member_attrs.get(), info))) {
                bench_fail("join_room %d: %s", i, client_describe(r).c_str());
            }
            c->clear_events();
            players.push_back(std::move(c));
        }
    }
    // Give the server a moment to settle the last events before reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("memory players=%zu rooms=%d attrs=%s rss_idle_kib=%llu rss_full_kib=%llu peak_kib=%llu\n",
                players.size(), FILL_ROOMS, attrs ? "full" : "none",
                static_cast<unsigned long long>(idle_kib),
                static_cast<unsigned long long>(bench_rss_kib(pid)),
                static_cast<unsigned long long>(bench_peak_rss_kib(pid)));
    return 0;
}
