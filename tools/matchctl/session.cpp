// matchctl's session with a server: connect and hello under a random probe
// key, and the room search page by page.
#include "session.h"

#include <random>

#include "commands.h"
#include "text.h"

namespace {

constexpr uint32_t CTL_PAGE_SIZE = 32;
constexpr int CTL_MAX_PAGES = 64;  // far above 256 rooms / 32, bounds a server that keeps paging

uint64_t random_key() {
    std::random_device rd;
    uint64_t k = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    return k == 0 ? 1 : k;
}

room_row row_of(const room_info& room) {
    const member_info* owner = find_owner(room);
    return {room.room_id,
            room.world,
            room.member_count,
            room.slots,
            room.flags,
            room.has_password != 0,
            owner ? member_name(*owner) : ""};
}

// One page of the search; halves the page when the server sends nothing,
// since a page of large rooms can be too big for one message.
client_result search_page(session& s, uint32_t world, uint32_t start, room_list_reply& page) {
    room_search q{};
    q.world = world;
    q.start = start;
    client_result r;
    for (uint32_t size = CTL_PAGE_SIZE; size >= 1; size /= 2) {
        q.max_results = size;
        r = s.tcp.search_rooms(q, page);
        if (r.status != client_status::timeout) return r;
    }
    return r;
}

}  // namespace

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

int open_session(const ctl_options& o, session& s, uint16_t game_port, std::string& reason) {
    auto r = s.tcp.connect(o.host, o.port, o.timeout_ms);
    if (!r) {
        reason = "cannot reach " + o.host + ":" + std::to_string(o.port) + ": " + client_describe(r);
        return EXIT_UNREACHABLE;
    }
    s.tcp.set_timeout(o.timeout_ms);
    hello_params p;
    p.player_key = random_key();
    p.name = "matchctl";
    p.game_port = game_port;
    auto start = std::chrono::steady_clock::now();
    r = s.tcp.hello(p, s.hello);
    s.hello_ms = elapsed_ms(start);
    if (r) return EXIT_HEALTHY;
    if (r.status == client_status::server_error) {
        reason = "hello refused: " + client_describe(r);
        return EXIT_HELLO_REFUSED;
    }
    reason = "hello failed: " + client_describe(r);
    return r.status == client_status::bad_reply ? EXIT_FAILED : EXIT_UNREACHABLE;
}

client_result collect_rooms(session& s, uint32_t world, std::vector<room_row>& rows) {
    uint32_t start = 0;
    for (int pages = 0; pages < CTL_MAX_PAGES; ++pages) {
        room_list_reply page;
        auto r = search_page(s, world, start, page);
        if (!r) return r;
        for (const auto& room : page.rooms)
            rows.push_back(row_of(*room));
        start = page.start + page.count;
        if (page.count == 0 || start >= page.total) break;
    }
    return {};
}
