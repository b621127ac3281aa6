// matchctl upgrade: asks the server, through its admin channel, to hand its
// sockets and state to a new process of its binary, then watches /status
// until another process answers there (upgraded), the server records a
// failure newer than the one it had (it serves on), or the deadline passes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "admin.h"
#include "commands.h"
#include "http_get.h"
#include "json_read.h"
#include "text.h"

namespace {

constexpr long long UPGRADE_DEFAULT_DEADLINE_S = 30;
constexpr long long UPGRADE_MAX_DEADLINE_S = 3600;
constexpr int UPGRADE_POLL_MS = 100;
// Only the counts: the players and rooms arrays would only make each poll longer.
constexpr const char* UPGRADE_STATUS_PATH = "/status?players=0&rooms=0";

// What one /status says of the process that serves it and of its upgrades.
struct upgrade_reading {
    bool read = false;
    std::string problem;   // why there is no reading
    bool reached = false;  // an HTTP answer came, whatever it was
    bool has_pid = false;
    long long pid = 0;
    std::string state;
    long long upgrades = 0;
    bool has_failure_at = false;
    long long failure_at = 0;
    std::string failure;
    bool draining = false;
    long long players = 0;
    long long rooms = 0;
};

upgrade_reading read_status(const admin_options& a, int timeout_ms) {
    upgrade_reading r;
    std::string body;
    if (!http_get(a.host, a.port, UPGRADE_STATUS_PATH, timeout_ms, body, r.problem)) {
        r.reached = r.problem.rfind("HTTP status ", 0) == 0;
        return r;
    }
    r.reached = true;
    json_value s;
    if (!json_read(body, s, r.problem) || s.type != json_value::kind::object || !s.get("player_count")) {
        r.problem = "/status is not what a matchserver sends" + (r.problem.empty() ? "" : ": " + r.problem);
        return r;
    }
    r.read = true;
    const json_value* pid = s.get("pid");
    r.has_pid = pid && pid->type == json_value::kind::number;
    r.pid = static_cast<long long>(s.number_at("pid"));
    r.draining = s.flag_at("draining");
    r.players = static_cast<long long>(s.number_at("player_count"));
    r.rooms = static_cast<long long>(s.number_at("room_count"));
    if (const json_value* u = s.get("upgrade"); u && u->type == json_value::kind::object) {
        r.state = u->text_at("state");
        r.upgrades = static_cast<long long>(u->number_at("upgrades"));
        const json_value* at = u->get("last_failure_at");
        r.has_failure_at = at && at->type == json_value::kind::number;
        r.failure_at = static_cast<long long>(u->number_at("last_failure_at"));
        r.failure = u->text_at("last_failure");
    }
    return r;
}

// A failure the server recorded after `before` was read. The server's own
// clock decides, so a matchctl on a machine whose clock differs is not misled.
bool failed_since(const upgrade_reading& before, const upgrade_reading& now) {
    return now.has_failure_at && (!before.has_failure_at || now.failure_at > before.failure_at);
}

std::string plural(long long n, const char* one) {
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

int report_upgraded(const ctl_options& o, long long old_pid, const upgrade_reading& r) {
    if (o.json)
        std::printf(
            "{\"ok\":true,\"command\":\"upgrade\",\"old_pid\":%lld,\"new_pid\":%lld,\"player_count\":%lld,"
            "\"room_count\":%lld,\"upgrades\":%lld}\n",
            old_pid, r.pid, r.players, r.rooms, r.upgrades);
    else
        std::printf("upgraded: pid %lld -> %lld (%s, %s)\n", old_pid, r.pid,
                    plural(r.players, "player").c_str(), plural(r.rooms, "room").c_str());
    return EXIT_HEALTHY;
}

// The answer to the POST: EXIT_HEALTHY for 202, with the old pid.
int start_upgrade(const ctl_options& o, const admin_options& a, long long& old_pid, std::string& problem) {
    int status = 0;
    json_value reply;
    int rc = admin_request(o, a, "/admin/upgrade", admin_body(a, {}), status, reply, problem);
    if (rc == EXIT_FAILED && status == 404)
        problem =
            "the server has no /admin/upgrade: it was started without --admin-token-file, or its version has "
            "no live upgrade";
    if (rc != EXIT_HEALTHY) return rc;
    std::string said = reply.text_at("error");
    switch (status) {
        case 202:
            if (const json_value* pid = reply.get("pid"); pid && pid->type == json_value::kind::number)
                old_pid = static_cast<long long>(pid->number);
            return EXIT_HEALTHY;
        case 401:
            return problem = "not authorised (check the token file)", EXIT_NOT_AUTHORISED;
        case 409:
            problem = "refused: " + (said.empty() ? std::string("an upgrade is under way") : said);
            return EXIT_FAILED;
        case 501:
            problem = "refused: " +
                      (said.empty() ? std::string("live upgrade is not available on this platform") : said);
            return EXIT_FAILED;
        default:
            problem = "the admin channel answered HTTP " + std::to_string(status) +
                      (said.empty() ? "" : ": " + said);
            return EXIT_FAILED;
    }
}

}  // namespace

int run_upgrade(const ctl_options& o) {
    admin_options a;
    std::string problem;
    if (int rc = parse_admin_options(o, {"--deadline"}, a, problem); rc != EXIT_HEALTHY)
        return report_failure(o, rc, problem);
    if (!a.words.empty())
        return report_failure(
            o, EXIT_USAGE, "upgrade takes no arguments besides --metrics, --token-file, --by and --deadline");
    long long deadline_s = UPGRADE_DEFAULT_DEADLINE_S;
    std::string deadline = option_value(a, "--deadline");
    if (!deadline.empty() && !parse_number(deadline, 1, UPGRADE_MAX_DEADLINE_S, deadline_s))
        return report_failure(o, EXIT_USAGE, "--deadline must be 1 to 3600 seconds");

    // The failure the server had recorded before this request, so that only a newer one counts.
    upgrade_reading before = read_status(a, o.timeout_ms);
    std::string at = a.host + ":" + std::to_string(a.port);
    if (!before.read)
        return report_failure(o, before.reached ? EXIT_FAILED : EXIT_UNREACHABLE,
                              "metrics at " + at + ": " + before.problem);
    long long old_pid = before.pid;
    if (int rc = start_upgrade(o, a, old_pid, problem); rc != EXIT_HEALTHY)
        return report_failure(o, rc, problem);
    if (!o.json) {
        std::printf("upgrade started: pid %lld hands over to a new process\n", old_pid);
        std::fflush(stdout);
    }

    // While the sockets change hands /status may not answer for a moment: a
    // poll that fails is not the end, only the deadline is.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_s);
    upgrade_reading last;
    std::string last_problem;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(UPGRADE_POLL_MS));
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        upgrade_reading r = read_status(a, static_cast<int>(std::min<long long>(o.timeout_ms, left.count())));
        if (!r.read) {
            last_problem = r.problem;
            continue;
        }
        last = r;
        if (r.has_pid && r.pid != old_pid) return report_upgraded(o, old_pid, r);
        if (failed_since(before, r))
            return report_failure(o, EXIT_FAILED,
                                  "upgrade failed: " + r.failure + "; pid " + std::to_string(old_pid) +
                                      " serves on" + (r.draining ? " (draining)" : ""));
        if (r.draining && !before.draining)
            return report_failure(o, EXIT_FAILED,
                                  "the new binary cannot read this server's state: pid " +
                                      std::to_string(old_pid) + " drains instead (see its console)");
    }
    std::string seen = last.read ? "pid " + std::to_string(old_pid) + " still serves (upgrade state: " +
                                       (last.state.empty() ? "unknown" : last.state) + ")"
                                 : "/status did not answer: " + last_problem;
    return report_failure(o, EXIT_FAILED,
                          "no hand-over within " + std::to_string(deadline_s) + " s; " + seen);
}
