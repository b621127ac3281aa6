// matchctl's admin commands (kick, ban, unban, bans, allow, end-room,
// reload): POSTs to the server's admin channel with the host's token; and
// the pieces of that which upgrade.cpp shares (admin.h).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "admin.h"
#include "commands.h"
#include "http_get.h"
#include "json_read.h"
#include "text.h"

// A linear scan where the first match wins, so of a repeated option the first copy in `a.opts`
// counts. An absent option and one given with an empty value both come back as an empty string,
// and callers treat the two alike.
std::string option_value(const admin_options& a, const std::string& name) {
    for (const auto& [n, v] : a.opts)
        if (n == name) return v;
    return {};
}

namespace {

// The token: --token-file, else MATCHCTL_TOKEN_FILE; the file's first line.
bool read_token(const std::string& path, std::string& token, std::string& problem) {
    // The return lines here use the comma operator: `problem` is set first, then the value after
    // the comma is returned.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return problem = "cannot read the token file " + path + ": " + std::strerror(errno), false;
    // fgets stops at the first newline or after 511 characters, so nothing past that point becomes
    // part of the token. An empty file gives null, which is turned into an empty token below.
    char line[512] = "";
    bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    token = got ? line : "";
    // The newline must go because the token is later placed inside an HTTP header line, which a
    // stray CR or LF would end early. Spaces are trimmed only at the end; leading ones stay part
    // of the token.
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' '))
        token.pop_back();
    if (token.empty()) return problem = "the token file " + path + " is empty", false;
    return true;
}

}  // namespace

// Fills `a` from the command line, then from the environment where an option is missing. `allowed`
// names the options a command takes besides the three common ones. EXIT_HEALTHY means go on; any
// other result is the exit code to report, with `problem` set.
int parse_admin_options(const ctl_options& o, const std::vector<std::string>& allowed, admin_options& a,
                        std::string& problem) {
    std::vector<std::string> names = {"--metrics", "--token-file", "--by"};
    names.insert(names.end(), allowed.begin(), allowed.end());
    if (!command_options(o, names, a.opts, a.words, problem)) return EXIT_USAGE;
    // The default goes in first, so host and port are set even without --metrics; a given
    // --metrics then overwrites them.
    parse_metrics_address(ADMIN_DEFAULT_METRICS, a.host, a.port);
    std::string metrics = option_value(a, "--metrics");
    if (!metrics.empty() && !parse_metrics_address(metrics, a.host, a.port))
        return problem = "--metrics must be HOST:PORT", EXIT_USAGE;
    std::string path = option_value(a, "--token-file");
    // The environment is asked only when the option is empty, so --token-file wins over the
    // variable.
    if (path.empty() && std::getenv("MATCHCTL_TOKEN_FILE")) path = std::getenv("MATCHCTL_TOKEN_FILE");
    if (path.empty()) return problem = "--token-file PATH is needed (or MATCHCTL_TOKEN_FILE)", EXIT_USAGE;
    if (!read_token(path, a.token, problem)) return EXIT_USAGE;
    a.by = option_value(a, "--by");
    // With neither --by nor USER, `by` stays empty and admin_body leaves the field out.
    if (a.by.empty() && std::getenv("USER")) a.by = std::getenv("USER");
    return EXIT_HEALTHY;
}

// The values in `fields` must already be JSON text, since only the keys are escaped here: a string
// goes through json_string first, a number is passed bare. `fields` is a copy, so adding to it
// does not touch the caller's list. For a player Ann kicked by sam the result is
// {"player":"Ann","by":"sam"}.
std::string admin_body(const admin_options& a, std::vector<std::pair<std::string, std::string>> fields) {
    if (!a.by.empty()) fields.emplace_back("by", json_string(a.by));
    std::string reason = option_value(a, "--reason");
    if (!reason.empty()) fields.emplace_back("reason", json_string(reason));
    std::string out = "{";
    for (const auto& [k, v] : fields)
        out += (out.size() > 1 ? "," : "") + json_string(k) + ":" + v;
    return out + "}";
}

// EXIT_HEALTHY here says only that a JSON object came back, whatever the HTTP status; the caller
// must still look at `status`.
int admin_request(const ctl_options& o, const admin_options& a, const std::string& path,
                  const std::string& body, int& status, json_value& reply, std::string& problem) {
    std::string text;
    if (!http_post(a.host, a.port, path, "Authorization: Bearer " + a.token + "\r\n", body, o.timeout_ms,
                   status, text, problem)) {
        problem = "server not reachable at " + a.host + ":" + std::to_string(a.port) + ": " + problem;
        return EXIT_UNREACHABLE;
    }
    // An array or a bare value counts as a failure too, because callers look up fields by name in
    // the reply.
    if (!json_read(text, reply, problem) || reply.type != json_value::kind::object) {
        problem = "the admin channel answered HTTP " + std::to_string(status) + " without JSON";
        return EXIT_FAILED;
    }
    return EXIT_HEALTHY;
}

namespace {

// One admin request that must succeed (200); the exit code, with the answer
// parsed into `reply`.
int admin_call(const ctl_options& o, const admin_options& a, const std::string& path, const std::string& body,
               json_value& reply, std::string& problem) {
    int status = 0;
    if (int rc = admin_request(o, a, path, body, status, reply, problem); rc != EXIT_HEALTHY) return rc;
    // Tested before the general case so that a refused token gets its own exit code and hint
    // instead of the server's error text.
    if (status == 401) return problem = "not authorised (check the token file)", EXIT_NOT_AUTHORISED;
    if (status != 200) return problem = reply.text_at("error"), EXIT_FAILED;
    return EXIT_HEALTHY;
}

// The server's answer written again through the escaping of this tool.
std::string json_write(const json_value& v) {
    switch (v.type) {
        case json_value::kind::null:
            return "null";
        case json_value::kind::boolean:
            return v.flag ? "true" : "false";
        case json_value::kind::number:
            // Whole numbers are written without a fraction, so 3.0 becomes 3. Others get 17
            // significant digits, enough to read back the same double: 0.1 is written as
            // 0.10000000000000001.
            return v.number == static_cast<double>(static_cast<long long>(v.number))
                       ? format("%lld", static_cast<long long>(v.number))
                       : format("%.17g", v.number);
        case json_value::kind::string:
            return json_string(v.text);
        case json_value::kind::array: {
            std::string out = "[";
            for (size_t i = 0; i < v.items.size(); ++i)
                out += (i ? "," : "") + json_write(v.items[i]);
            return out + "]";
        }
        case json_value::kind::object: {
            std::string out = "{";
            // `keys` and `items` run in parallel: the key at i belongs to the value at i.
            for (size_t i = 0; i < v.items.size(); ++i)
                out += (i ? "," : "") + json_string(v.keys[i]) + ":" + json_write(v.items[i]);
            return out + "}";
        }
    }
    return "null";
}

// Prints one line per player in the array under `key`, and nothing if the reply has no such key,
// so callers need not check first. The verb also picks the preposition: "kicked Ann (key K) from
// room 5", but "took Ann (key K) out of room 5".
void print_kicked(const json_value& reply, const char* key, const char* verb = "kicked") {
    const json_value* kicked = reply.get(key);
    if (!kicked) return;
    for (const json_value& k : kicked->items) {
        // Room id 0 stands for the lobby.
        uint64_t room = static_cast<uint64_t>(k.number_at("room_id"));
        std::string where = room ? "room " + std::to_string(room) : "the lobby";
        std::printf("%s %s (key %s) %s %s\n", verb, display_text(k.text_at("name")).c_str(),
                    k.text_at("key").c_str(), std::strcmp(verb, "kicked") == 0 ? "from" : "out of",
                    where.c_str());
    }
}

void print_entries(const json_value& reply, const char* key) {
    // A missing list and an empty one print the same.
    const json_value* list = reply.get(key);
    if (!list || list->items.empty()) {
        std::printf("(none)\n");
        return;
    }
    std::printf("%-20s %-21s %-12s %s\n", "TARGET", "UNTIL", "BY", "REASON");
    for (const json_value& e : list->items) {
        std::string until = e.text_at("until");
        // An entry without an end time is permanent; one no longer in force is still listed,
        // marked as ended.
        if (until.empty()) until = "for good";
        if (!e.flag_at("in_force")) until += " (ended)";
        std::printf("%-20s %-21s %-12s %s\n", e.text_at("target").c_str(), until.c_str(),
                    display_text(e.text_at("by")).c_str(), display_text(e.text_at("reason")).c_str());
    }
}

// Checks the words of an admin command: exactly `count` of them.
bool admin_words(const ctl_options& o, const admin_options& a, size_t count, const char* usage,
                 std::string& problem) {
    // `problem` is written only on a mismatch, which end-room relies on to tell a wrong word count
    // from a bad number.
    if (a.words.size() == count) return true;
    problem = std::string("usage: matchctl ") + o.command + " " + usage;
    return false;
}

}  // namespace

// Each branch below only checks its words and sets `path` and `body`; a single call after the
// chain sends them, and the printing follows the same command names.
int run_admin(const ctl_options& o) {
    admin_options a;
    std::string problem;
    if (int rc = parse_admin_options(o, {"--reason", "--for", "--player"}, a, problem); rc != EXIT_HEALTHY)
        return report_failure(o, rc, problem);
    std::string path, body;
    const std::string& c = o.command;
    bool ok = true;
    if (c == "kick") {
        ok = admin_words(o, a, 1, "PLAYER [--reason TEXT] (a name, 0xKEY, 10.77.X.Y or id:N)", problem);
        path = "/admin/kick";
        if (ok) body = admin_body(a, {{"player", json_string(a.words[0])}});
    } else if (c == "ban") {
        // A target, or --player: the key of a player on the server now.
        std::string player = option_value(a, "--player");
        // With --player no word may follow, so a target and a player cannot both be given.
        ok = admin_words(o, a, player.empty() ? 1 : 0,
                         "0xKEY|A.B.C.D|A.B.C.D/N (or --player NAME) [--for 30m|2h|7d] [--reason TEXT]",
                         problem);
        path = "/admin/ban";
        std::vector<std::pair<std::string, std::string>> fields;
        // `a.words[0]` exists only once the count was accepted, hence the test on `ok` before
        // reading it.
        if (ok)
            fields.emplace_back(player.empty() ? "target" : "player",
                                json_string(player.empty() ? a.words[0] : player));
        // The duration is sent as typed, "30m" for instance; nothing here checks it.
        std::string duration = option_value(a, "--for");
        if (!duration.empty()) fields.emplace_back("for", json_string(duration));
        if (ok) body = admin_body(a, fields);
    } else if (c == "unban") {
        ok = admin_words(o, a, 1, "0xKEY|A.B.C.D|A.B.C.D/N", problem);
        path = "/admin/unban";
        if (ok) body = admin_body(a, {{"target", json_string(a.words[0])}});
    } else if (c == "bans" || c == "reload") {
        ok = admin_words(o, a, 0, "", problem);
        path = "/admin/" + c;
        body = "{}";
    } else if (c == "end-room") {
        long long id = 0;
        // The count comes first, and && keeps `a.words[0]` from being read when there is no word.
        // Ids start at 1, so 0 is refused.
        ok = admin_words(o, a, 1, "ROOM_ID [--reason TEXT]", problem) &&
             parse_number(a.words[0], 1, INT64_MAX, id);
        // An empty `problem` means the count was right and the number was not, so the usage text
        // is not overwritten.
        if (!ok && problem.empty()) problem = "the room id must be a number";
        path = "/admin/end-room";
        if (ok) body = admin_body(a, {{"room", std::to_string(id)}});
    } else {  // allow
        std::string sub = a.words.empty() ? "" : a.words[0];
        ok = (sub == "list" && a.words.size() == 1) ||
             ((sub == "add" || sub == "remove") && a.words.size() == 2);
        if (!ok)
            problem = "usage: matchctl allow add|remove 0xKEY|A.B.C.D[/N] [--reason TEXT], or allow list";
        // `sub` may be anything at this point, but the path is used only after the check on `ok`
        // below.
        path = "/admin/allow/" + sub;
        if (ok) body = sub == "list" ? "{}" : admin_body(a, {{"target", json_string(a.words[1])}});
    }
    // Usage errors end here, before anything is sent to the server.
    if (!ok) return report_failure(o, EXIT_USAGE, problem);
    json_value reply;
    if (int rc = admin_call(o, a, path, body, reply, problem); rc != EXIT_HEALTHY)
        return report_failure(o, rc, problem);
    // With JSON output the whole reply is printed and none of the text below.
    if (o.json) {
        std::printf("%s\n", json_write(reply).c_str());
        return EXIT_HEALTHY;
    }
    if (c == "kick") print_kicked(reply, "kicked");
    if (c == "end-room") {
        std::printf("ended room %s\n", a.words[0].c_str());
        print_kicked(reply, "members", "took");
    }
    if (c == "ban" || c == "unban" || (c == "allow" && a.words[0] != "list")) {
        // The target shown comes from the reply, not the command line: from `entry` if there is
        // one, else from `removed`. After a ban with --player it is thus the server's target that
        // appears, not the name typed.
        const json_value* e = reply.get("entry");
        std::string what = e ? e->text_at("target") : reply.text_at("removed");
        std::string until = e ? e->text_at("until") : "";
        const char* verb = c == "ban"            ? "banned"
                           : c == "unban"        ? "unbanned"
                           : a.words[0] == "add" ? "allowed"
                                                 : "took off the allow-list";
        std::string when = c != "ban" ? "" : until.empty() ? " for good" : " until " + until;
        std::printf("%s %s%s\n", verb, what.c_str(), when.c_str());
        // The note needs `saved` to be present and false; a reply without the field prints
        // nothing.
        if (reply.get("saved") && !reply.flag_at("saved"))
            std::printf("(not saved: the server has no --ban-list file)\n");
        print_kicked(reply, "kicked");
    }
    if (c == "bans") print_entries(reply, "bans");
    if (c == "allow" && a.words[0] == "list") print_entries(reply, "allowed");
    if (c == "reload")
        std::printf("read again: %.0f bans, %.0f allowed\n", reply.number_at("bans"),
                    reply.number_at("allowed"));
    return EXIT_HEALTHY;
}
