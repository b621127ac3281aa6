// matchctl top: each room and player with RTT, resends, drops and queue,
// the bad ones marked, from the server's metrics listener, refreshed until
// stopped (with --json one reading).
#include "top.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "commands.h"
#include "http_get.h"
#include "json_read.h"
#include "text.h"

namespace {

// When a player's line is marked: the same rules as the status page's.
constexpr double TOP_RTT_BAD_MS = 150;
constexpr double TOP_RESENT_BAD_PER_MIN = 6;
constexpr double TOP_DROP_BAD_SHARE = 0.01;
constexpr double TOP_QUEUE_BAD_BYTES = 65536;
// Six resends in the first 10 s after connecting count as 6 a minute, not 36, and so stay
// unmarked.
constexpr double TOP_SHORTEST_SPAN_S = 60;  // resends per minute: over a minute at least
constexpr double TOP_WINDOW_S = 60;
// May be longer than TOP_WINDOW_S; judge_player keeps two readings whatever their age, so rates
// still work at long intervals.
constexpr long long TOP_MAX_INTERVAL_S = 3600;

// Every name from the server reaches the terminal through here.
std::string top_text(const std::string& name) {
    return display_text(name);
}

// A player's counters at one reading. Rates are taken over the readings of
// the last TOP_WINDOW_S, or since the player connected while there is one.
struct top_sample {
    // Seconds on the steady clock, so a change of the wall clock does not bend the rates. The
    // other fields are running totals as the server reports them; only differences between two
    // samples give a rate.
    double at_s;
    double sent, received, dropped, resent;
};
using top_history = std::map<uint64_t, std::deque<top_sample>>;

// One player as judged at one reading. Without a link the RTT and unacked fields stay 0, and the
// printers must test `link` to show them as missing instead of as a perfect connection.
struct top_player {
    uint64_t id = 0;
    std::string name;
    uint64_t room_id = 0;
    bool link = false;
    double rtt_ms = 0, rtt_var_ms = 0, unacked = 0, queue = 0, connected_s = 0;
    double dropped = 0, resent_per_min = 0, drop_share = 0, sent_per_s = 0, received_per_s = 0;
    std::vector<std::string> marks;
};

// `status` is borrowed from the caller of judge_all. It must outlive the reading, and the reading
// must not be printed after that object has been overwritten by the next read_status.
struct top_reading {
    const json_value* status = nullptr;
    std::vector<top_player> players;
};

// Per second since the last reading of the same player, else since it connected.
double per_second(double now, double then, double seconds) {
    // A counter that went down, as after a restart, gives 0 instead of a negative rate, and an
    // empty or negative span gives 0 instead of a division by zero.
    return seconds > 0 ? std::max(0.0, now - then) / seconds : 0;
}

// Turns one entry of the players array into a line: it copies the counters, adds them to this
// player's history, takes the rates against the oldest sample kept, and sets the marks. Each call
// adds a sample, so it must run once per player and reading.
top_player judge_player(const json_value& p, top_history& history, double at_s) {
    top_player t;
    t.id = static_cast<uint64_t>(p.number_at("id"));
    t.name = p.text_at("name");
    t.room_id = static_cast<uint64_t>(p.number_at("room_id"));
    t.connected_s = p.number_at("connected_s");
    t.dropped = p.number_at("dropped");
    const json_value* link = p.get("link");
    // Anything but an object, null included, counts as no link, and its fields are then not read.
    t.link = link && link->type == json_value::kind::object;
    if (t.link) {
        t.rtt_ms = link->number_at("rtt_ms");
        t.rtt_var_ms = link->number_at("rtt_var_ms", -1);  // null where the platform does not report it
        t.unacked = link->number_at("unacked_bytes");
    }
    // Adds what the server itself still queues and what the link reports as unsent, so the mark
    // covers both places where output can pile up.
    t.queue = p.number_at("output_queued_bytes") + (t.link ? link->number_at("unsent_bytes") : 0);
    top_sample now{at_s, p.number_at("sent_datagrams"), p.number_at("received_datagrams"), t.dropped,
                   t.link ? link->number_at("retransmits") : 0};
    // The lookup creates an empty history for a player seen for the first time.
    std::deque<top_sample>& seen = history[t.id];
    seen.push_back(now);
    // With a reading every 5 s, the one from second 0 is dropped at second 65 while that from
    // second 5, exactly 60 s old, stays. At least two samples remain, so an interval above a
    // minute compares with the previous reading.
    while (seen.size() > 2 && at_s - seen.front().at_s > TOP_WINDOW_S)
        seen.pop_front();
    // A first reading is compared with all counters at 0 at the moment of connecting: 1000
    // datagrams sent in 200 s of connection show as 5 per second. Later readings use the oldest
    // sample in the window.
    top_sample then = seen.size() > 1 ? seen.front() : top_sample{at_s - t.connected_s, 0, 0, 0, 0};
    double seconds = now.at_s - then.at_s;
    t.sent_per_s = per_second(now.sent, then.sent, seconds);
    t.received_per_s = per_second(now.received, then.received, seconds);
    // A young connection's few resends (a tail-loss probe or two) are no loss rate.
    t.resent_per_min = 60 * per_second(now.resent, then.resent, std::max(seconds, TOP_SHORTEST_SPAN_S));
    // Taken over the same span as the rates, not over the whole connection, so old drops stop
    // counting. With 980 sent and 20 dropped the share is 20 / 1000 = 0.02, which is above the
    // limit and gets marked.
    double sent = std::max(0.0, now.sent - then.sent), dropped = std::max(0.0, now.dropped - then.dropped);
    // Without traffic in the span the share stays 0, which also avoids dividing 0 by 0.
    if (sent + dropped > 0) t.drop_share = dropped / (sent + dropped);
    // A value exactly at a limit is not marked; each of the four tests asks for more. The order
    // here is the order in which the marks are shown.
    if (t.link && t.rtt_ms > TOP_RTT_BAD_MS) t.marks.push_back("rtt");
    if (t.resent_per_min > TOP_RESENT_BAD_PER_MIN) t.marks.push_back("resent");
    if (t.drop_share > TOP_DROP_BAD_SHARE) t.marks.push_back("dropped");
    if (t.queue > TOP_QUEUE_BAD_BYTES) t.marks.push_back("queue");
    return t;
}

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One reading of /status; an exit code, the reason on failure.
int read_status(const ctl_options& o, const top_options& t, json_value& status, std::string& reason) {
    std::string body;
    // No HTTP answer gives EXIT_UNREACHABLE, while an answer with the wrong content gives
    // EXIT_FAILED, so scripts can tell the two apart.
    if (!http_get(t.host, t.port, "/status", o.timeout_ms, body, reason)) {
        reason = metrics_failure(t, reason);
        return EXIT_UNREACHABLE;
    }
    // judge_all uses the players array without testing for it, so this check is its precondition.
    // The lookup must come after json_read in the condition, as it needs the parsed value.
    if (!json_read(body, status, reason) || !status.get("players") ||
        status.get("players")->type != json_value::kind::array) {
        reason = "/status is not what a matchserver sends" + (reason.empty() ? "" : ": " + reason);
        return EXIT_FAILED;
    }
    return EXIT_HEALTHY;
}

// Judges every player of a status that read_status accepted, and carries the histories over to the
// next reading. The result points into `status`, so that object has to stay unchanged while the
// result is in use.
top_reading judge_all(const json_value& status, top_history& history) {
    top_reading r;
    r.status = &status;
    // One time for all players, so their spans do not depend on how long the loop takes.
    double at_s = seconds_now();
    top_history kept;
    for (const json_value& p : status.get("players")->items) {
        r.players.push_back(judge_player(p, history, at_s));
        // Swapping hands the samples over without copying them. Only ids present in this reading
        // get into `kept`, so the map does not grow with everyone who ever connected.
        kept[r.players.back().id].swap(history[r.players.back().id]);
    }
    history.swap(kept);  // players who left are forgotten
    return r;
}

// Steps by 1024: 1536 gives "1.5 KiB", and 1048576 gives "1.0 MiB".
std::string bytes_text(double n) {
    if (n < 1024) return format("%.0f B", n);
    if (n < 1048576) return format("%.1f KiB", n / 1024);
    return format("%.1f MiB", n / 1048576);
}

// Two decimals below 10 ms, where a LAN's round trips are.
std::string milliseconds_text(double ms) {
    return format(ms < 10 ? "%.2f" : "%.1f", ms);
}

// Rounds down at each step: 119 s shows as "1 min" and 3725 s as "1 h 2 min".
std::string duration_text(double s) {
    auto whole = static_cast<long long>(s);
    if (whole < 60) return format("%lld s", whole);
    if (whole < 3600) return format("%lld min", whole / 60);
    return format("%lld h %lld min", whole / 3600, (whole % 3600) / 60);
}

// Adds up the separate counts listed under datagrams_dropped; if the field is missing, the total
// is 0.
double dropped_total(const json_value& status) {
    double total = 0;
    if (const json_value* d = status.get("datagrams_dropped"))
        for (const json_value& n : d->items)
            total += n.number;
    return total;
}

// A room can list a member that has no entry among the players of the same reading; such an id
// still gets a text here, so the member stays visible in the room's line.
std::string name_of(const top_reading& r, uint64_t id) {
    for (const auto& p : r.players)
        if (p.id == id) return top_text(p.name);
    return "(no connection)";
}

void print_top_rooms(const top_reading& r) {
    const json_value* rooms = r.status->get("rooms");
    std::printf("%-10s %5s  %-7s  %s\n", "room", "world", "members", "who (* owner)");
    if (!rooms || rooms->items.empty()) std::printf("(no rooms)\n");
    // The conditional yields a temporary vector, which the range-for keeps alive until the loop
    // ends. A missing rooms field thus means no turns instead of a null dereference.
    for (const json_value& room : rooms ? rooms->items : std::vector<json_value>{}) {
        const json_value* members = room.get("members");
        std::string who;
        // The number shown is the length of the member list, so it always agrees with the names on
        // the line.
        size_t count = members ? members->items.size() : 0;
        for (size_t i = 0; i < count; ++i) {
            auto id = static_cast<uint64_t>(members->items[i].number);
            // Names are separated by commas with a star on the owner: "ann*, bob".
            who += (i ? ", " : "") + name_of(r, id) + (id == room.number_at("owner") ? "*" : "");
        }
        // Two listed members in a room of eight slots give "2/8".
        std::string filled = std::to_string(count) + format("/%.0f", room.number_at("slots"));
        std::printf("%-10.0f %5.0f  %-7s  %s\n", room.number_at("room_id"), room.number_at("world"),
                    filled.c_str(), who.c_str());
    }
}

void print_top_players(const top_reading& r) {
    std::printf("\n  %-16s %10s %8s %7s %10s %8s %9s %9s %8s %8s %10s  %s\n", "name", "room", "rtt ms",
                "+- ms", "resent/min", "dropped", "unacked", "queue", "sent/s", "recv/s", "connected",
                "marks");
    if (r.players.empty()) std::printf("  (no players)\n");
    for (const auto& p : r.players) {
        // Room id 0 is shown as no room.
        std::string room = p.room_id ? std::to_string(p.room_id) : "-";
        std::string rtt = p.link ? milliseconds_text(p.rtt_ms) : "n/a";
        // There can be a link with no variance: judge_player stores -1 when the platform does not
        // report it.
        std::string var = p.link && p.rtt_var_ms >= 0 ? milliseconds_text(p.rtt_var_ms) : "n/a";
        std::string marks;
        for (const auto& m : p.marks)
            marks += (marks.empty() ? "" : ",") + m;
        // The name is padded by pad_columns because printf's own padding counts bytes and would
        // misplace the later columns after accents or wide characters. A name wider than 16
        // columns is not cut and pushes its line to the right. The leading "!" or blank and the
        // space after it match the header's two leading spaces.
        std::printf("%c %s %10s %8s %7s %10.1f %8.0f %9s %9s %8.1f %8.1f %10s  %s\n",
                    marks.empty() ? ' ' : '!', pad_columns(top_text(p.name), 16).c_str(), room.c_str(),
                    rtt.c_str(), var.c_str(), p.resent_per_min, p.dropped,
                    p.link ? bytes_text(p.unacked).c_str() : "n/a", bytes_text(p.queue).c_str(), p.sent_per_s,
                    p.received_per_s, duration_text(p.connected_s).c_str(), marks.c_str());
    }
}

// The relay rate is passed in because it needs two readings, and `r` holds just one; a negative
// value means there is none yet.
void print_top(const top_options& t, const top_reading& r, double relay_per_s) {
    const json_value& s = *r.status;
    std::time_t now = std::time(nullptr);
    char clock[16] = "";
    std::strftime(clock, sizeof clock, "%H:%M:%S", std::localtime(&now));
    std::printf(
        "matchserver at %s:%u  %s  players %.0f  connections %.0f/%.0f  rooms %.0f/%.0f  members %.0f%s\n",
        top_text(t.host).c_str(), t.port, clock, s.number_at("player_count"), s.number_at("connections"),
        s.number_at("connections_max"), s.number_at("room_count"), s.number_at("rooms_max"),
        s.number_at("room_members"), s.flag_at("draining") ? "  DRAINING" : "");
    // The first reading has nothing to compare with and shows "..." instead of a rate of 0.
    std::string rate = relay_per_s >= 0 ? format("%.0f/s", relay_per_s) : "...";
    std::printf("relayed %s (%.0f in all)  dropped %.0f  output queued %s\n\n", rate.c_str(),
                s.number_at("datagrams_relayed"), dropped_total(s),
                bytes_text(s.number_at("output_queue_bytes")).c_str());
    print_top_rooms(r);
    print_top_players(r);
}

// Builds the whole object from one reading. There is no overall relay rate in it, as that would
// need a second reading; the per-player rates are there because judge_player can count from the
// time of connecting. Counts are printed with %.0f since the parsed JSON numbers are doubles.
std::string top_json(const top_options& t, const top_reading& r) {
    const json_value& s = *r.status;
    std::string out = format(
        "{\"ok\":true,\"command\":\"top\",\"metrics\":%s,\"player_count\":%.0f,\"connections\":%.0f,"
        "\"room_count\":%.0f,\"room_members\":%.0f,\"datagrams_relayed\":%.0f,\"datagrams_dropped\":%.0f,"
        "\"output_queue_bytes\":%.0f,\"draining\":%s,\"rooms\":[",
        json_string(t.host + ":" + std::to_string(t.port)).c_str(), s.number_at("player_count"),
        s.number_at("connections"), s.number_at("room_count"), s.number_at("room_members"),
        s.number_at("datagrams_relayed"), dropped_total(s), s.number_at("output_queue_bytes"),
        s.flag_at("draining") ? "true" : "false");
    const json_value* rooms = s.get("rooms");
    for (size_t i = 0; rooms && i < rooms->items.size(); ++i) {
        const json_value& room = rooms->items[i];
        // Members are given as ids here, to be matched with the "id" of the players below; the
        // table shows names instead.
        std::string members;
        if (const json_value* m = room.get("members"))
            for (size_t k = 0; k < m->items.size(); ++k)
                members += format("%s%.0f", k ? "," : "", m->items[k].number);
        out += format("%s{\"room_id\":%.0f,\"world\":%.0f,\"slots\":%.0f,\"owner\":%.0f,\"members\":[%s]}",
                      i ? "," : "", room.number_at("room_id"), room.number_at("world"),
                      room.number_at("slots"), room.number_at("owner"), members.c_str());
    }
    out += "],\"players\":[";
    for (size_t i = 0; i < r.players.size(); ++i) {
        const top_player& p = r.players[i];
        std::string marks;
        for (const auto& m : p.marks)
            marks += (marks.empty() ? "" : ",") + json_string(m);
        // Values without a measurement become null, not 0, so a script does not take them for a
        // perfect link. They are built as text first because the format needs one kind of
        // placeholder for both a number and null.
        std::string rtt = p.link ? format("%.3f", p.rtt_ms) : "null";
        std::string var = p.link && p.rtt_var_ms >= 0 ? format("%.3f", p.rtt_var_ms) : "null";
        std::string unacked = p.link ? format("%.0f", p.unacked) : "null";
        out += format(
            "%s{\"id\":%llu,%s,\"room_id\":%llu,\"rtt_ms\":%s,\"rtt_var_ms\":%s,\"resent_per_min\":%.2f,"
            "\"dropped\":%.0f,\"drop_share\":%.4f,\"unacked_bytes\":%s,\"queue_bytes\":%.0f,\"sent_per_s\":%."
            "2f,"
            "\"received_per_s\":%.2f,\"connected_s\":%.0f,\"marks\":[%s]}",
            i ? "," : "", static_cast<unsigned long long>(p.id), json_name_fields("name", p.name).c_str(),
            static_cast<unsigned long long>(p.room_id), rtt.c_str(), var.c_str(), p.resent_per_min, p.dropped,
            p.drop_share, unacked.c_str(), p.queue, p.sent_per_s, p.received_per_s, p.connected_s,
            marks.c_str());
    }
    return out + "]}";
}

bool stdout_is_terminal() {
#ifdef _WIN32
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(fileno(stdout)) != 0;
#endif
}

int parse_top_options(const ctl_options& o, top_options& t, std::string& problem) {
    std::vector<std::pair<std::string, std::string>> opts;
    std::vector<std::string> words;
    if (!command_options(o, {"--metrics", "--interval", "--count"}, opts, words, problem) || !words.empty()) {
        if (problem.empty()) problem = "top takes no arguments besides --metrics, --interval and --count";
        return EXIT_USAGE;
    }
    // The default goes in first and --metrics then overwrites it. Options are applied in order, so
    // if one appears twice in the list, the last value stands.
    parse_metrics_address(TOP_DEFAULT_METRICS, t.host, t.port);
    for (const auto& [name, value] : opts) {
        long long n = 0;
        // The comma expression in the return stores the text and then yields EXIT_USAGE; the
        // errors below use the same form.
        if (name == "--metrics" && !parse_metrics_address(value, t.host, t.port))
            return problem = "--metrics must be HOST:PORT", EXIT_USAGE;
        if (name == "--interval") {
            // The upper limit also keeps the cast to int below from losing anything.
            if (!parse_number(value, 1, TOP_MAX_INTERVAL_S, n))
                return problem = "--interval must be 1 to " + std::to_string(TOP_MAX_INTERVAL_S) + " s",
                       EXIT_USAGE;
            t.interval_s = static_cast<int>(n);
        }
        if (name == "--count") {
            // Starts at 1 because run_top reads a count of 0 as no limit.
            if (!parse_number(value, 1, 1000000000, n))
                return problem = "--count must be 1 or more", EXIT_USAGE;
            t.count = n;
        }
    }
    return EXIT_HEALTHY;
}

}  // namespace

// Why the metrics listener did not answer; when nothing listens there, how
// to start one, since the server has none unless asked.
std::string metrics_failure(const top_options& t, const std::string& reason) {
    std::string at = t.host + ":" + std::to_string(t.port);
    std::string out = "metrics at " + at + ": " + reason;
    // rfind with position 0 matches only at the start of the text, so the advice is added just for
    // reasons that begin with these words. Changing the wording of those reasons in http_get would
    // silently drop the advice.
    if (reason.rfind("connect", 0) == 0 || reason.rfind("no connection", 0) == 0)
        out += " (the server serves metrics only when started with --metrics " + at +
               "; or give matchctl the --metrics address it was started with)";
    return out;
}

// Reads the status once before choosing the output, so a server that cannot be reached at the
// start ends the command with its exit code. After that first success, failed readings are only
// reported and the loop goes on.
int run_top(const ctl_options& o) {
    top_options t;
    std::string problem;
    if (int rc = parse_top_options(o, t, problem); rc != EXIT_HEALTHY) return report_failure(o, rc, problem);
    // Lives outside the loop because the rates need the samples of earlier readings.
    top_history history;
    json_value status;
    if (int rc = read_status(o, t, status, problem); rc != EXIT_HEALTHY)
        return report_failure(o, rc, problem);
    if (o.json) {
        // The history is empty here, so the rates are averages since each player connected. This
        // returns before the loop, so --interval and --count have no effect with --json.
        std::printf("%s\n", top_json(t, judge_all(status, history)).c_str());
        return EXIT_HEALTHY;
    }
    bool terminal = stdout_is_terminal();
    // A negative total marks that no reading has been shown yet.
    double last_relayed = -1, last_at = 0;
    // `n` counts readings, failed ones too, since the inner loop raises it as well. With --count
    // 3, a good reading, a failed one and a good one make three, and the command ends with
    // EXIT_HEALTHY; had the third failed, its code would be returned.
    for (long long n = 1;; ++n) {
        top_reading r = judge_all(status, history);
        double at = seconds_now(), relayed = status.number_at("datagrams_relayed");
        // After failed tries the span reaches back to the last good reading, so the rate is the
        // average over the whole gap. A total that fell shows as 0.
        double rate =
            last_relayed >= 0 && at > last_at ? std::max(0.0, relayed - last_relayed) / (at - last_at) : -1;
        last_relayed = relayed;
        last_at = at;
        // Moves the cursor home and clears the screen, so a terminal is redrawn in place. Output
        // to a file or pipe gets no control codes, and a blank line separates the readings.
        if (terminal) std::printf("\x1b[H\x1b[2J");
        print_top(t, r, rate);
        if (!terminal) std::printf("\n");
        // Without the flush, output to a pipe could sit in the buffer through the sleep and reach
        // the reader late.
        std::fflush(stdout);
        // A server that went away is reported, and tried again; each try is a
        // reading, and the last one decides the exit code.
        for (int rc = EXIT_HEALTHY;; ++n) {
            // Checked before the sleep, so the command ends right after its last reading without
            // waiting another interval.
            if (t.count != 0 && n >= t.count) return rc;
            std::this_thread::sleep_for(std::chrono::seconds(t.interval_s));
            // Overwrites the object that `r` points to, which is fine only because `r` has been
            // printed and is not used again. After a failure `status` is not read until a later
            // try succeeds.
            rc = read_status(o, t, status, problem);
            if (rc == EXIT_HEALTHY) break;
            std::fprintf(stderr, "matchctl: %s\n", display_text(problem).c_str());
        }
    }
}
