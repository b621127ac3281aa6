// Operator metrics: the turn histogram, the snapshot of the server's counts
// and its renderings for Prometheus (text exposition format 0.0.4) and for
// scripts (/status JSON).
#include "metrics.h"

#include "platform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "admin.h"
#include "relay_view.h"
#include "upgrade.h"

namespace {

// Each entry counts only the turns that fell in its own bucket; turn_histogram adds them up when
// it renders. The updates are relaxed, so the atomics alone would not keep the buckets and
// turn_sum_ns in step. The loop reports a turn while it holds S.mutex, and metrics_fill_snapshot
// runs under the same mutex, so a snapshot does not catch a turn that is counted but not yet
// summed.
std::array<std::atomic<uint64_t>, TURN_BUCKETS> turn_counts{};
std::atomic<uint64_t> turn_sum_ns{0};

// Each label value beside the enumerator it names; the checks below keep the
// tables in the enumerations' order and complete, so a label indexes by value.
template <class Reason>
struct reason_name {
    // Read only by the compile-time check; the renderings find a row by its position and take just
    // the name.
    Reason reason;
    const char* name;
};

// N is deduced from the table, so a missing row shows as a wrong count and two swapped rows as a
// value that differs from its index. A table of two rows checked against a count of three gives
// false before any row is looked at.
template <class Reason, size_t N>
constexpr bool names_every_reason(const reason_name<Reason> (&table)[N], size_t count) {
    if (N != count) return false;
    for (size_t i = 0; i < N; ++i)
        if (static_cast<size_t>(table[i].reason) != i) return false;
    return true;
}

constexpr reason_name<connection_refusal> REFUSED_NAMES[] = {
    {REFUSED_FULL, "full"},
    {REFUSED_PER_ADDRESS, "per_address"},
};
// The renderings loop up to REFUSED_REASONS and index this table directly. A new enumerator
// without a row stops the build here instead of sending those loops past the end.
static_assert(names_every_reason(REFUSED_NAMES, REFUSED_REASONS));

constexpr reason_name<log_budget_kind> LOG_BUDGET_NAMES[] = {
    {LOG_BUDGET_CONNECTION, "connection"},
    {LOG_BUDGET_ADDRESS, "address"},
    {LOG_BUDGET_ALL, "all"},
};
static_assert(names_every_reason(LOG_BUDGET_NAMES, LOG_BUDGETS));

constexpr reason_name<relay_drop_reason> RELAY_DROP_NAMES[] = {
    {RELAY_DROP_SHORT, "short"},
    {RELAY_DROP_BAD_HEADER, "bad_header"},
    {RELAY_DROP_UNKNOWN_SENDER, "unknown_sender"},
    {RELAY_DROP_BAD_KIND, "bad_kind"},
    {RELAY_DROP_SHORT_REGISTRATION, "short_registration"},
    {RELAY_DROP_BAD_TOKEN, "bad_token"},
    {RELAY_DROP_UNREGISTERED_SENDER, "unregistered_sender"},
    {RELAY_DROP_WRONG_ENDPOINT, "wrong_endpoint"},
    {RELAY_DROP_UNKNOWN_RECEIVER, "unknown_receiver"},
    {RELAY_DROP_UNREGISTERED_RECEIVER, "unregistered_receiver"},
    {RELAY_DROP_OWN_ADDRESS, "own_address"},
    {RELAY_DROP_FOREIGN_REGISTRATION, "foreign_registration"},
    {RELAY_DROP_REGISTRATION_RATE, "registration_rate"},
};
// Besides the two renderings, relay_drop_reason_name depends on this: its range test is against
// RELAY_DROP_REASONS, not against the table's size.
static_assert(names_every_reason(RELAY_DROP_NAMES, RELAY_DROP_REASONS));

// DROP_CAUSE_NONE needs its row to keep the later ones at their index, although the totals by
// cause start after it.
constexpr reason_name<drop_cause> DROP_CAUSE_NAMES[] = {
    {DROP_CAUSE_NONE, "none"},     {DROP_NO_PROGRESS, "no_progress"}, {DROP_TOO_SLOW, "too_slow"},
    {DROP_DEAD_PEER, "dead_peer"}, {DROP_QUEUE_LIMIT, "queue_limit"}, {DROP_HELLO_DEADLINE, "hello_deadline"},
    {DROP_TAKEOVER, "takeover"},   {DROP_BAD_FRAME, "bad_frame"},
};
static_assert(names_every_reason(DROP_CAUSE_NAMES, DROP_CAUSES));

// One metric without labels: its help, its type and its value.
void metric(std::string& out, const char* name, const char* type, const char* help, double value) {
    // 17 significant digits bring a double back exactly when it is parsed, and a whole number such
    // as 1024 prints without a decimal point. The help text goes out unescaped, so it must hold no
    // newline or backslash.
    append_format(out, "# HELP %s %s\n# TYPE %s %s\n%s %.17g\n", name, help, name, type, name, value);
}

// The value is printed as an integer rather than through metric(), since a double cannot hold
// every count above 2^53.
void counter(std::string& out, const char* name, const char* help, uint64_t value) {
    append_format(out, "# HELP %s %s\n# TYPE %s counter\n%s %" PRIu64 "\n", name, help, name, name, value);
}

// Takes unsigned values only; a figure that uses a negative number for "absent" has to be tested
// before the call.
void gauge(std::string& out, const char* name, const char* help, uint64_t value) {
    append_format(out, "# HELP %s %s\n# TYPE %s gauge\n%s %" PRIu64 "\n", name, help, name, name, value);
}

// Turns the separate bucket counts into the running totals the format wants. Turns of 80 µs, 200
// µs and 2 s give 1 at le="0.0001", 2 from le="0.00025" through le="1", and 3 at le="+Inf".
void turn_histogram(std::string& out, const metrics_snapshot& s) {
    const char* name = "matchserver_turn_seconds";
    append_format(out, "# HELP %s Duration of the event loop's turns that had work.\n# TYPE %s histogram\n",
                  name, name);
    uint64_t cumulative = 0;
    for (size_t i = 0; i < TURN_BUCKETS; ++i) {
        cumulative += s.turn_counts[i];
        // There is one bucket more than there are bounds, so the last index must not be looked up
        // in TURN_BUCKET_BOUNDS_NS.
        if (i < TURN_BUCKET_BOUNDS_NS.size())
            append_format(out, "%s_bucket{le=\"%g\"} %" PRIu64 "\n", name,
                          static_cast<double>(TURN_BUCKET_BOUNDS_NS[i]) / 1e9, cumulative);
        else
            append_format(out, "%s_bucket{le=\"+Inf\"} %" PRIu64 "\n", name, cumulative);
    }
    // After the loop the running total covers every bucket, so _count equals the +Inf bucket, as a
    // histogram must have it.
    append_format(out, "%s_sum %.9f\n%s_count %" PRIu64 "\n", name, static_cast<double>(s.turn_sum_ns) / 1e9,
                  name, cumulative);
}

// A negative figure means the platform could not give it, and its metric is left out altogether
// rather than reported as -1. Zero is a real value and is written.
void process_metrics(std::string& out, const process_figures& p) {
    if (p.cpu_seconds >= 0)
        metric(out, "process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.", p.cpu_seconds);
    if (p.resident_bytes >= 0)
        metric(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
               p.resident_bytes);
    if (p.virtual_bytes >= 0)
        metric(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
               p.virtual_bytes);
    if (p.open_fds >= 0)
        metric(out, "process_open_fds", "gauge", "Number of open file descriptors.", p.open_fds);
    if (p.max_fds >= 0)
        metric(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", p.max_fds);
    if (p.start_time_seconds >= 0)
        metric(out, "process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.", p.start_time_seconds);
}

// Keeps the first world_count entries sorted by world, with one entry for each. With worlds 3 and
// 7 present, a room of world 5 finds the place of 7, moves 7 up one, and goes in between; the next
// room of world 5 only adds to that entry. A call adds at most one entry, and the array has space
// for MAX_ROOMS distinct worlds.
void add_room_to_worlds(metrics_snapshot& out, uint32_t world, uint32_t members) {
    auto begin = out.worlds.begin();
    auto end = begin + out.world_count;
    auto it =
        std::lower_bound(begin, end, world, [](const world_rooms& w, uint32_t v) { return w.world < v; });
    if (it == end || it->world != world) {
        // When the world sorts after all the others, the range is empty, nothing moves and the
        // entry is simply appended. The move goes backward because source and destination overlap.
        std::move_backward(it, end, end + 1);
        *it = world_rooms{world, 0, 0};
        ++out.world_count;
    }
    it->rooms++;
    it->members += members;
}

}  // namespace

// A steady clock, so setting the system time cannot bend a turn's duration. Only the difference
// between two readings means anything.
uint64_t metrics_clock_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Bounds are inclusive, to match the "le" label: a turn of exactly 100,000 ns counts in the first
// bucket, one of 100,001 ns in the second. A turn longer than 1 s passes every bound and leaves i
// at the last bucket, the one without a bound.
void metrics_observe_turn(uint64_t turn_ns) {
    size_t i = 0;
    while (i < TURN_BUCKET_BOUNDS_NS.size() && turn_ns > TURN_BUCKET_BOUNDS_NS[i])
        ++i;
    turn_counts[i].fetch_add(1, std::memory_order_relaxed);
    turn_sum_ns.fetch_add(turn_ns, std::memory_order_relaxed);
}

// A value at or past the end of the enumeration gets a fixed text instead of reading beyond the
// table.
const char* relay_drop_reason_name(relay_drop_reason reason) {
    return reason < RELAY_DROP_REASONS ? RELAY_DROP_NAMES[reason].name : "unknown";
}

void metrics_fill_snapshot(metrics_snapshot& out) {
    // Callers may reuse a snapshot: the counts below are added up in place, and add_room_to_worlds
    // relies on world_count starting at zero.
    out = metrics_snapshot{};
    for (const auto& slot : S.clients) {
        if (!slot.in_use) continue;
        out.connections++;
        // The comparison adds 0 or 1, so a connection that has not said hello counts under
        // connections but not under players.
        out.players += slot.said_hello != 0;
        out.output_queue_bytes += queued_output(slot);
    }
    for (const auto& room : S.rooms) {
        if (!room.in_use) continue;
        out.rooms++;
        out.room_members += room.info.member_count;
        add_room_to_worlds(out, room.info.world, room.info.member_count);
    }
    out.connections_accepted = S.connections_accepted;
    out.rooms_created = S.rooms_created;
    relay_view_sum_counters(out.datagrams_relayed, out.datagrams_dropped);
    out.slow_client_drops = S.slow_client_drops;
    out.events_merged = S.events_merged;
    out.log_lines_held_back = S.log_lines_held_back;
    out.dead_peer_drops = S.dead_peer_drops;
    out.drops_by_cause = S.drops_by_cause;
    out.recent_drops = S.recent_drops;
    out.recent_drop_count = S.recent_drop_count;
    out.draining = S.draining.load() != 0;
    // Stays -1 unless a drain is under way and has a deadline; a stored deadline of 0 means there
    // is none.
    out.drain_seconds_left = -1;
    uint64_t deadline = S.drain_deadline_ms.load();
    if (out.draining && deadline != 0) {
        uint64_t now = net_monotonic_ms();
        // Rounds up, so 1 ms left reads as 1 second and 1500 ms as 2, and 0 appears only once the
        // deadline is reached. Comparing first keeps the unsigned subtraction from wrapping after
        // the deadline.
        out.drain_seconds_left = deadline > now ? static_cast<int64_t>((deadline - now + 999) / 1000) : 0;
    }
    out.connections_refused = S.connections_refused;
    for (size_t i = 0; i < TURN_BUCKETS; ++i)
        out.turn_counts[i] = turn_counts[i].load(std::memory_order_relaxed);
    out.turn_sum_ns = turn_sum_ns.load(std::memory_order_relaxed);
    // Read through the io hook, which may be unset; now is then 0, and the comparison below gives
    // an uptime of 0 instead of a wrapped difference.
    uint64_t now = S.io.monotonic_ms ? S.io.monotonic_ms() : 0;
    out.uptime_ms = now >= S.started_ms ? now - S.started_ms : 0;
    host_view_fill(out.view, now);
}

// Must not be called with S.mutex held, since the mutex is not recursive and is locked here.
void metrics_take_snapshot(metrics_snapshot& out) {
    {
        // The block ends the lock before the links are read. The network thread needs this mutex
        // for each turn, so the time spent on the links does not hold up the lobby.
        std::lock_guard<std::mutex> lock(S.mutex);
        metrics_fill_snapshot(out);
    }
    host_view_read_links(out.view);
}

std::string metrics_prometheus_text(const metrics_snapshot& s, const process_figures& p) {
    std::string out;
    // Only saves regrowing the string; longer output still fits.
    out.reserve(8192);
    gauge(out, "matchserver_players", "Connections that said hello.", s.players);
    gauge(out, "matchserver_connections", "TCP connections in use.", s.connections);
    gauge(out, "matchserver_connections_max", "Connections the server can hold.", MAX_CLIENTS);
    gauge(out, "matchserver_rooms", "Rooms in use.", s.rooms);
    gauge(out, "matchserver_rooms_max", "Rooms the server can hold.", MAX_ROOMS);
    gauge(out, "matchserver_room_members", "Members of all rooms in use.", s.room_members);
    gauge(out, "matchserver_output_queue_bytes",
          "Bytes queued for connections and not yet taken by their sockets.", s.output_queue_bytes);
    gauge(out, "matchserver_draining", "1 while the server drains: no new rooms, stop after the last one.",
          s.draining ? 1 : 0);
    counter(out, "matchserver_connections_accepted_total", "TCP connections accepted into a slot.",
            s.connections_accepted);
    counter(out, "matchserver_rooms_created_total", "Rooms created.", s.rooms_created);
    counter(out, "matchserver_datagrams_relayed_total", "UDP datagrams relayed to a player.",
            s.datagrams_relayed);
    // HELP and TYPE may appear once per metric name, so labelled metrics write them here and then
    // one sample per label; calling counter() in the loop would repeat them. Reasons with a count
    // of zero are written too, so each series exists from the first scrape.
    const char* dropped = "matchserver_datagrams_dropped_total";
    append_format(out, "# HELP %s UDP datagrams dropped by the relay, by reason.\n# TYPE %s counter\n",
                  dropped, dropped);
    for (int r = 0; r < RELAY_DROP_REASONS; ++r)
        append_format(out, "%s{reason=\"%s\"} %" PRIu64 "\n", dropped, RELAY_DROP_NAMES[r].name,
                      s.datagrams_dropped[r]);
    const char* refused = "matchserver_connections_refused_total";
    append_format(out, "# HELP %s TCP connections closed at once on accept, by reason.\n# TYPE %s counter\n",
                  refused, refused);
    for (int r = 0; r < REFUSED_REASONS; ++r)
        append_format(out, "%s{reason=\"%s\"} %" PRIu64 "\n", refused, REFUSED_NAMES[r].name,
                      s.connections_refused[r]);
    // The field is signed and the gauge is not: -1 would come out as an enormous number, so
    // without a deadline the metric is absent.
    if (s.drain_seconds_left >= 0)
        gauge(out, "matchserver_drain_seconds_left", "Seconds until a drain ends the remaining rooms.",
              static_cast<uint64_t>(s.drain_seconds_left));
    counter(out, "matchserver_events_merged_total",
            "Waiting state events of lagging members that gave way to a newer one.", s.events_merged);
    const char* held = "matchserver_console_lines_held_back_total";
    append_format(out, "# HELP %s Console lines a budget held back, by budget.\n# TYPE %s counter\n", held,
                  held);
    for (int b = 0; b < LOG_BUDGETS; ++b)
        append_format(out, "%s{budget=\"%s\"} %" PRIu64 "\n", held, LOG_BUDGET_NAMES[b].name,
                      s.log_lines_held_back[b]);
    counter(out, "matchserver_slow_client_drops_total",
            "Connections dropped because they did not take their output in time.", s.slow_client_drops);
    counter(out, "matchserver_dead_peer_drops_total",
            "Connections dropped because the peer stopped answering.", s.dead_peer_drops);
    const char* drops = "matchserver_connection_drops_total";
    append_format(out, "# HELP %s Connections the server ended, by cause.\n# TYPE %s counter\n", drops,
                  drops);
    // Starts after DROP_CAUSE_NONE, which stands for no cause and has no total to show.
    for (int c = DROP_CAUSE_NONE + 1; c < DROP_CAUSES; ++c)
        append_format(out, "%s{cause=\"%s\"} %" PRIu64 "\n", drops, DROP_CAUSE_NAMES[c].name,
                      s.drops_by_cause[c]);
    turn_histogram(out, s);
    append_host_view_prometheus(out, s.view);
    // Gets only the output string, so what it appends is not taken from the snapshot s.
    admin_append_prometheus(out);
    process_metrics(out, p);
    return out;
}

// Builds one object from pieces: the first opens it, the last closes it, and each field added
// between them brings its own leading comma. The appenders called near the end have to keep to
// that as well, or the JSON breaks.
std::string metrics_status_json(const metrics_snapshot& s, const status_parts& parts) {
    std::string out;
    append_format(out,
                  "{\"player_count\":%u,\"connections\":%u,\"connections_max\":%d,\"room_count\":%u,"
                  "\"rooms_max\":%d,\"room_members\":%u,\"draining\":%s,\"connections_accepted\":%" PRIu64
                  ",\"rooms_created\":%" PRIu64 ",\"datagrams_relayed\":%" PRIu64,
                  s.players, s.connections, MAX_CLIENTS, s.rooms, MAX_ROOMS, s.room_members,
                  s.draining ? "true" : "false", s.connections_accepted, s.rooms_created,
                  s.datagrams_relayed);
    append_format(out,
                  ",\"slow_client_drops\":%" PRIu64 ",\"dead_peer_drops\":%" PRIu64
                  ",\"output_queue_bytes\":%" PRIu64 ",\"uptime_s\":%.3f",
                  s.slow_client_drops, s.dead_peer_drops, s.output_queue_bytes,
                  static_cast<double>(s.uptime_ms) / 1000.0);
    // Readers must treat this key as optional; it is missing, not -1 or null, when no deadline
    // runs.
    if (s.drain_seconds_left >= 0)
        append_format(out, ",\"drain_seconds_left\":%" PRId64, s.drain_seconds_left);
    append_format(out, ",\"events_merged\":%" PRIu64, s.events_merged);
    out += ",\"drops_by_cause\":{";
    // The comma test compares with the loop's first index, which here is not 0 as it is in the
    // loops further down.
    for (int c = DROP_CAUSE_NONE + 1; c < DROP_CAUSES; ++c)
        append_format(out, "%s\"%s\":%" PRIu64, c == DROP_CAUSE_NONE + 1 ? "" : ",", DROP_CAUSE_NAMES[c].name,
                      s.drops_by_cause[c]);
    out += "},\"recent_drops\":[";
    // The count keeps running after the ring is full, so it is capped for the loop and reduced by
    // the modulo for the index. Were RECENT_DROPS 4 and the count 6, the loop would read entries
    // 1, 0, 3 and 2, newest first. With a count of 0 the loop does not run, so the subtraction
    // cannot wrap.
    uint64_t kept = std::min<uint64_t>(s.recent_drop_count, RECENT_DROPS);
    for (uint64_t k = 0; k < kept; ++k) {  // newest first
        const recent_drop& r = s.recent_drops[(s.recent_drop_count - 1 - k) % RECENT_DROPS];
        out += k ? ",{\"name\":" : "{\"name\":";
        // The name is bounded by its array, so one that fills it without a terminator is still
        // read correctly. It goes through the JSON string helper, unlike the fixed labels, which
        // need no escaping.
        append_json_string(out, r.name, strnlen(r.name, sizeof r.name));
        // The cause indexes the table directly, so a recorded drop must carry a value below
        // DROP_CAUSES.
        append_format(out, ",\"cause\":\"%s\",\"at\":%" PRIu64 "}", DROP_CAUSE_NAMES[r.cause].name,
                      r.wall_seconds);
    }
    out += "]";
    out += ",\"console_lines_held_back\":{";
    for (int b = 0; b < LOG_BUDGETS; ++b)
        append_format(out, "%s\"%s\":%" PRIu64, b ? "," : "", LOG_BUDGET_NAMES[b].name,
                      s.log_lines_held_back[b]);
    out += "}";
    out += ",\"connections_refused\":{";
    for (int r = 0; r < REFUSED_REASONS; ++r)
        append_format(out, "%s\"%s\":%" PRIu64, r ? "," : "", REFUSED_NAMES[r].name,
                      s.connections_refused[r]);
    out += "}";
    out += ",\"datagrams_dropped\":{";
    for (int r = 0; r < RELAY_DROP_REASONS; ++r)
        append_format(out, "%s\"%s\":%" PRIu64, r ? "," : "", RELAY_DROP_NAMES[r].name,
                      s.datagrams_dropped[r]);
    out += "},\"worlds\":[";
    // Only the first world_count entries are filled, already in ascending order from
    // add_room_to_worlds, so no sorting is needed here.
    for (uint32_t i = 0; i < s.world_count; ++i)
        append_format(out, "%s{\"world\":%u,\"rooms\":%u,\"members\":%u}", i ? "," : "", s.worlds[i].world,
                      s.worlds[i].rooms, s.worlds[i].members);
    out += ']';
    upgrade_append_status_json(out);
    append_host_view_json(out, s.view, parts);
    admin_append_status_json(out);
    out += "}\n";
    return out;
}
