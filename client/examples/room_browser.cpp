// Watches the rooms of a matchserver and prints each change: a room that
// appears (+), changes (~) or ends (-). A player in no room gets no events,
// so the browser polls search_rooms, page by page, and compares each
// snapshot with the one before.
//
//     room_browser [--host 127.0.0.1] [--port 7788] [--world 0] [--interval-ms 1000] [--polls 0]
//
// Stops after --polls polls (0: never).
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "client/client.h"
#include "example_options.h"

namespace {

using room_lines = std::map<uint64_t, std::string>;

// One line for a room: what a browser would show of it.
std::string describe(const room_info& r) {
    std::string owner = "none";
    for (int i = 0; i < r.member_count && i < ROOM_MAX_MEMBERS; ++i)
        if (r.members[static_cast<size_t>(i)].member_id == r.owner_id)
            owner = r.members[static_cast<size_t>(i)].name;
    std::string text = "world " + std::to_string(r.world) + ", " + std::to_string(r.member_count) + "/" +
                       std::to_string(r.slots) + " players, owner " + owner;
    if (r.flags & ROOM_FLAG_CLOSED) text += ", closed";
    if (r.has_password) text += ", password";
    return text;
}

// Every live room of the world (0: all); a search answers one page at a time.
client_result snapshot(match_client& c, uint32_t world, room_lines& out) {
    out.clear();
    room_search q{};
    q.world = world;
    q.max_results = 32;
    for (;;) {
        room_list_reply page;
        if (auto r = c.search_rooms(q, page); !r) return r;
        for (const auto& room : page.rooms)
            out[room->room_id] = describe(*room);
        q.start = page.start + page.count;
        if (page.count == 0 || q.start >= page.total) return {};
    }
}

void print_changes(const room_lines& before, const room_lines& now) {
    for (const auto& [id, line] : now) {
        auto was = before.find(id);
        if (was == before.end())
            std::printf("+ room %llu: %s\n", static_cast<unsigned long long>(id), line.c_str());
        else if (was->second != line)
            std::printf("~ room %llu: %s\n", static_cast<unsigned long long>(id), line.c_str());
    }
    for (const auto& [id, line] : before)
        if (!now.count(id)) std::printf("- room %llu\n", static_cast<unsigned long long>(id));
    std::fflush(stdout);
}

int browse(const example_options& o) {
    match_client c;
    hello_reply me;
    hello_params p;
    p.name = "browser";
    p.player_key = std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
    if (auto r = c.connect(o.host, o.port(), match_client::CLIENT_DEFAULT_TIMEOUT_MS);
        !r || !(r = c.hello(p, me))) {
        std::printf("browser failed: %s\n", client_describe(r).c_str());
        return 1;
    }
    long world = o.get("--world");
    std::printf("browsing %s:%u as %s (world %s)\n", o.host.c_str(), o.port(),
                virtual_address_text(me.virtual_address).c_str(),
                world ? std::to_string(world).c_str() : "any");
    std::fflush(stdout);
    room_lines seen, now;
    long done = 0;
    for (; o.get("--polls") == 0 || done < o.get("--polls"); ++done) {
        if (auto r = snapshot(c, static_cast<uint32_t>(o.get("--world")), now); !r) {
            std::printf("browser failed: %s\n", client_describe(r).c_str());
            return 1;
        }
        print_changes(seen, now);
        seen.swap(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(o.get("--interval-ms")));
    }
    std::printf("stopped after %ld polls\n", done);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    example_options o;
    o.numbers = {{"--port", 7788}, {"--world", 0}, {"--interval-ms", 1000}, {"--polls", 0}};
    if (!o.parse(argc, argv, "[--host HOST] [--port PORT] [--world N] [--interval-ms MS] [--polls N]"))
        return 2;
    return browse(o);
}
