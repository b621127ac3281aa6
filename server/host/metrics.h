// Operator metrics: the turn-duration histogram that the event loop feeds, a
// snapshot of the server's counts taken under the server mutex, and its two
// renderings, the Prometheus text exposition and the JSON of /status. Nothing
// here does I/O; the metrics listener serves what these functions produce.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "host_view.h"
#include "state.h"

// Upper bounds of the turn histogram's buckets, in nanoseconds (100 µs to 1 s).
constexpr std::array<uint64_t, 13> TURN_BUCKET_BOUNDS_NS = {
    100'000,    250'000,    500'000,     1'000'000,   2'500'000,   5'000'000,     10'000'000,
    25'000'000, 50'000'000, 100'000'000, 250'000'000, 500'000'000, 1'000'000'000,
};
constexpr size_t TURN_BUCKETS = TURN_BUCKET_BOUNDS_NS.size() + 1;  // the last one is +Inf

uint64_t metrics_clock_ns();
// One loop turn that had work, from the network thread; lock-free and cheap.
void metrics_observe_turn(uint64_t turn_ns);

struct world_rooms {
    uint32_t world;
    uint32_t rooms;
    uint32_t members;
};

struct metrics_snapshot {
    uint32_t players;      // connections that said hello
    uint32_t connections;  // slots in use
    uint32_t rooms;
    uint32_t room_members;
    uint64_t connections_accepted;
    uint64_t rooms_created;
    uint64_t datagrams_relayed;
    uint64_t slow_client_drops;
    uint64_t events_merged;
    std::array<uint64_t, LOG_BUDGETS> log_lines_held_back;
    uint64_t dead_peer_drops;
    std::array<uint64_t, DROP_CAUSES> drops_by_cause;
    std::array<recent_drop, RECENT_DROPS> recent_drops;
    uint64_t recent_drop_count;
    std::array<uint64_t, RELAY_DROP_REASONS> datagrams_dropped;
    uint64_t output_queue_bytes;
    uint64_t uptime_ms;  // since the start, at the snapshot
    bool draining;
    int64_t drain_seconds_left;  // -1: no drain, or one without a deadline
    std::array<uint64_t, REFUSED_REASONS> connections_refused;
    // Rooms per world, every world that has one, in ascending world order.
    std::array<world_rooms, MAX_ROOMS> worlds;
    uint32_t world_count;
    // Per bucket, not cumulative.
    std::array<uint64_t, TURN_BUCKETS> turn_counts;
    uint64_t turn_sum_ns;
    host_view view;  // each player and room
};

// Copies the counts; the caller holds S.mutex.
void metrics_fill_snapshot(metrics_snapshot& out);
// Takes the server mutex for the copy only, then reads the players' links.
void metrics_take_snapshot(metrics_snapshot& out);

// The label value of each relay drop reason.
const char* relay_drop_reason_name(relay_drop_reason reason);

// The standard process figures; a figure the platform cannot give is negative.
struct process_figures {
    double cpu_seconds = -1;
    double resident_bytes = -1;
    double virtual_bytes = -1;
    double open_fds = -1;
    double max_fds = -1;
    double start_time_seconds = -1;
};
process_figures read_process_figures();

std::string metrics_prometheus_text(const metrics_snapshot& s, const process_figures& p);
std::string metrics_status_json(const metrics_snapshot& s, const status_parts& parts = {});
