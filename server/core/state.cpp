// The state record S, its reset to the state at program start, and the two
// small services every handler uses: the token source and the clock.
#include "state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core.h"
#include "moderation.h"
#include "player_stats.h"
#include "relay_view.h"
#include "room_cache.h"

server_state S;

uint64_t system_wall_seconds() {
    return static_cast<uint64_t>(time(nullptr));
}

uint64_t random64() {
    // Relay tokens guard players' UDP endpoints, so the host gives them from
    // the operating system's cryptographic source, never from a guessable
    // sequence; without a source there is no safe token to give.
    for (;;) {
        uint64_t v = 0;
        if (!S.io.fill_random || !S.io.fill_random(&v, sizeof v)) abort();
        if (v != 0) return v;
    }
}

void runtime_matchserver_set_quiet(int quiet) {
    S.quiet.store(quiet ? 1 : 0);
}

uint64_t join_time_now() {
    uint64_t seconds = S.io.wall_seconds ? S.io.wall_seconds() : system_wall_seconds();
    return seconds * 1000000ull + 62135596800000000ull;
}

void core_reset(const server_io& io) {
    relay_view_reset();
    player_stats_reset();
    moderation_reset();
    for (auto& slot : S.clients)
        clear_slot(slot);
    // A free room slot is never read, and creation clears it, so only the flag matters.
    for (auto& room : S.rooms)
        room.in_use = 0;
    room_cache_reset();
    S.next_room_id = FIRST_ROOM_ID;
    S.connections_accepted = S.rooms_created = S.datagrams_relayed = 0;
    S.dead_peer_drops = S.slow_client_drops = 0;
    S.drops_by_cause.fill(0);
    S.recent_drops.fill(recent_drop{});
    S.recent_drop_count = 0;
    S.datagrams_dropped.fill(0);
    S.own_addresses.reset();
    S.relay_any_source = false;
    S.max_per_address = DEFAULT_MAX_PER_ADDRESS;
    S.connections_refused.fill(0);
    S.drain_deadline_ms.store(0);
    S.draining.store(0);
    S.loop_failed.store(0);
    S.started_ms = 0;
    S.next_accept_seq = 0;
    S.resume_first = 0;
    S.log_source = nullptr;
    S.log_by_address.fill(address_log_budget{});
    budget_fill(S.log_all, LOG_ALL_BURST_LINES, 0);
    S.log_suppressed_all = 0;
    S.log_lines_held_back.fill(0);
    S.events_merged = 0;
    S.log_summaries_ms = 0;
    S.log_checked_ms = 0;
    S.quiet.store(0);
    S.port = DEFAULT_PORT;
    snprintf(S.server_name, sizeof S.server_name, "%s", SERVER_NAME);
    S.io = io;
}
