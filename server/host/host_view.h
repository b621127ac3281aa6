// The host's view of each player and room: the figures of every player that
// said hello (relay counters, output queue, time connected, room) and of
// every room with its members by connection id, copied under the server
// mutex; the kernel's figures of each player's TCP link, read after it; and
// their renderings for /status (the players and rooms arrays) and for
// /metrics (histograms over the players, never one series per player).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform.h"
#include "player_stats.h"
#include "state.h"

// Upper bounds of the buckets of the per-player histograms.
constexpr std::array<double, 9> PLAYER_RTT_BOUNDS_S = {0.005, 0.01, 0.025, 0.05, 0.1, 0.15, 0.25, 0.5, 1};
constexpr std::array<double, 7> PLAYER_BYTES_BOUNDS = {0, 1024, 4096, 16384, 65536, 262144, 1048576};

struct player_row {
    uint64_t id;  // the connection's number in accept order; never given twice
    uint16_t slot;
    socket_handle socket;  // only to read the link; valid while the slot keeps `id`
    char name[NAME_FIELD_SIZE];
    uint16_t virtual_address;
    uint64_t room_id;  // 0: in no room
    uint16_t member_id;
    uint32_t reported_latency;  // the client's own figure, no unit; 0: never sent
    bool udp_registered;
    uint64_t connected_ms;
    uint64_t queued_output;  // bytes the server holds for the connection
    player_relay_figures relay;
    net_link_info link;  // link.known false: not read, or the platform cannot tell
};

struct room_row {
    uint64_t room_id;
    uint32_t world;
    uint32_t slots;
    uint32_t flags;
    bool password;
    uint64_t owner;  // connection id; 0 when the owner has no connection
    uint16_t member_count;
    std::array<uint64_t, ROOM_MAX_MEMBERS> members;  // connection ids, in member order
};

struct host_view {
    std::array<player_row, MAX_CLIENTS> players;
    uint32_t player_count;
    std::array<room_row, MAX_ROOMS> rooms;
    uint32_t room_count;
};

// Copies the players and rooms; the caller holds S.mutex. now_ms is the
// clock of the slots' accepted_ms.
void host_view_fill(host_view& view, uint64_t now_ms);
// Reads each player's link figures; the caller does not hold S.mutex.
void host_view_read_links(host_view& view);

// Appends printf-formatted text, however long it comes out.
void append_format(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// One JSON string of outside text, escaped by wire_escape_json with <, > and
// & too (the text never reads as markup, whatever page it lands in).
void append_json_string(std::string& out, const char* text, size_t n);
// The JSON string of a name as the console and matchctl show it
// (wire_escape_text with backslashes doubled), for pages and tools to show
// as it stands.
void append_shown_name(std::string& out, const char* text, size_t n);
// Which parts of the view /status carries: both arrays whole by default; a
// page of each (`page` 0 and up, `page_size` rows) or neither array.
struct status_parts {
    bool players = true;
    bool rooms = true;
    int64_t page = -1;  // -1: not paged
    uint32_t page_size = 0;
};

// ,"players":[...],"rooms":[...], the parts asked for; a page adds
// "page" and "pages".
void append_host_view_json(std::string& out, const host_view& view, const status_parts& parts = {});
// The per-player histograms in the Prometheus text format.
void append_host_view_prometheus(std::string& out, const host_view& view);
