// matchctl's session with a server: the connection and its hello, and the
// paged room search that status and rooms share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "args.h"
#include "client/client.h"

struct session {
    match_client tcp;
    hello_reply hello;
    double hello_ms = 0;
};

double elapsed_ms(std::chrono::steady_clock::time_point since);
// Connects and says hello under a random probe key. Returns an exit code and,
// on failure, the reason in `reason`.
int open_session(const ctl_options& o, session& s, uint16_t game_port, std::string& reason);

// What the listings show of a room.
struct room_row {
    uint64_t room_id = 0;
    uint32_t world = 0;
    uint32_t members = 0;
    uint32_t slots = 0;
    uint32_t flags = 0;
    bool password = false;
    std::string owner;
};

// Every room of a world (0: of every world), page by page.
client_result collect_rooms(session& s, uint32_t world, std::vector<room_row>& rows);
