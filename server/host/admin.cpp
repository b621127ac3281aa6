// The admin channel's worker and the lobby's side of it: the worker thread
// carries each accepted request out (lists saved whole before they are
// confirmed, hand edits of a list file taken in first, bans that end taken
// out, reloads on SIGHUP) and waits for the lobby, which applies what changes
// players and rooms at a safe point of its turn, through a queue. The checks
// on the metrics listener's thread are in admin_intake.cpp.
#include "admin.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "admin_state.h"
#include "console.h"
#include "core.h"
#include "file_store.h"
#include "upgrade.h"

// Runs two sides of one exchange. The worker takes jobs from A.jobs under A.mu, edits or rereads
// the stores, and posts the HTTP answer to A.results. Whatever touches players or rooms becomes a
// lobby_command that ask_lobby queues under A.lobby_mu; admin_apply_pending carries it out in the
// lobby's turn and signals the result back. Once the worker runs, it reads and replaces the stores
// in A without a lock, so admin_load and admin_adopt_lists must finish before admin_start. The
// counters in C are atomic and are read directly for the metrics text.
admin_state A;
admin_counters C;

bool admin_quiet() {
    return S.quiet.load(std::memory_order_relaxed) != 0;
}

// ---------------------------------------------------------------- the lobby's side

socket_handle admin_wake_handle() {
    // The waker exists only after admin_load has found at least one configured file, so without an
    // admin setup the caller gets the invalid handle.
    return A.waker ? net_waker_handle(A.waker) : INVALID_SOCKET_HANDLE;
}

namespace {

// Kicks the player, or (find) only tells who it is.
void apply_kick(lobby_command& c, bool kick) {
    // Both modes add exactly one record to c.kicked when the player is found; find_player_key
    // relies on that to read the key from a lookup that kicks nobody.
    client_slot* slot = nullptr;
    switch (moderation_find_player(c.target, slot)) {
        case mod_find::found:
            c.kicked.push_back(kick ? moderation_kick(*slot, c.by.c_str(), c.reason.c_str())
                                    : moderation_player_record(*slot));
            return;
        case mod_find::none:
            c.status = 404;
            c.error = "no such player";
            return;
        case mod_find::ambiguous:
            c.status = 409;
            c.error = "more than one player is called that; name the key or id:N";
            return;
        case mod_find::bad:
            c.status = 400;
            c.error = "bad player: a name, 0xKEY, 10.77.X.Y or id:N";
            return;
    }
}

// Success leaves status as it was, and the callers take 200 as success; only the failing branches
// write a status and an error.
void apply(lobby_command& c) {
    switch (c.op) {
        case lobby_op::kick:
            return apply_kick(c, true);
        case lobby_op::find:
            return apply_kick(c, false);
        case lobby_op::end_room:
            if (!moderation_end_room(c.room_id, c.by.c_str(), c.reason.c_str(), c.kicked)) {
                c.status = 404;
                c.error = "no such room";
            }
            return;
        case lobby_op::set_bans:
            // The new bans are in force before players are matched against them. What
            // moderation_set_bans returns travels back in replaced, so the worker lets go of it in
            // install.
            c.replaced = moderation_set_bans(c.list);
            if (c.kick_matching) c.kicked = moderation_kick_banned(*c.list, c.by.c_str());
            return;
        case lobby_op::set_allow:
            // Unlike new bans, a new allow-list kicks nobody here.
            c.replaced = moderation_set_allow(c.list, A.allow_mode);
            return;
    }
}

}  // namespace

void admin_apply_pending() {
    if (!A.waker) return;
    // Cleared before the queue is taken: a command queued after this wakes
    // the next turn.
    net_waker_clear(A.waker);
    // Swapping the whole queue out keeps the lock short: the worker can queue again while the
    // lobby applies this batch, and commands run in the order they were queued.
    std::deque<std::shared_ptr<lobby_command>> todo;
    {
        std::lock_guard<std::mutex> lock(A.lobby_mu);
        todo.swap(A.lobby_queue);
    }
    for (auto& c : todo) {
        // The worker writes nothing of a queued command; its answer is
        // handed over under the lock.
        lobby_command answer = *c;
        // Applied without the lock held, so a slow kick never blocks the worker on lobby_mu.
        apply(answer);
        std::lock_guard<std::mutex> lock(A.lobby_mu);
        c->status = answer.status;
        c->error = std::move(answer.error);
        c->kicked = std::move(answer.kicked);
        c->replaced = std::move(answer.replaced);
        // Set in the same locked section as the results: a worker that sees done as true also sees
        // the complete answer.
        c->done = true;
    }
    // The lock is free again here, so a woken worker can take it at once.
    if (!todo.empty()) A.lobby_done.notify_all();
}

// ---------------------------------------------------------------- the worker

namespace {

// Hands a command to the lobby and waits for its answer; false after the time-out.
bool ask_lobby(const std::shared_ptr<lobby_command>& c) {
    {
        std::lock_guard<std::mutex> lock(A.lobby_mu);
        A.lobby_queue.push_back(c);
    }
    // Signalled after the push. With admin_apply_pending clearing the waker before it takes the
    // queue, a command is either in the batch being taken or leaves the waker set for the next
    // turn.
    net_waker_signal(A.waker);
    std::unique_lock<std::mutex> lock(A.lobby_mu);
    // The condition is tested before the first sleep, so an answer that arrives between the signal
    // and this lock is not missed.
    return A.lobby_done.wait_for(lock, std::chrono::milliseconds(ADMIN_LOBBY_TIMEOUT_MS),
                                 [&] { return c->done; });
}

uint64_t wall_now() {
    return system_wall_seconds();
}

// The name is cleaned and cut to MOD_BY_MAX before it reaches the console, the list file or a
// kick; an absent or empty one becomes "admin".
std::string by_of(const json_value& body) {
    std::string by = mod_clean_text(body.text_at("by"), MOD_BY_MAX, true);
    return by.empty() ? "admin" : by;
}

// Publishes the size for the metrics text, which must not read the store itself while the worker
// may be replacing it.
void count_entries(const list_store& s) {
    (s.is_bans ? C.bans : C.allowed).store(s.list->entries().size(), std::memory_order_relaxed);
}

// Puts the store's list in force in the lobby; bans also kick whom they match.
bool install(list_store& s, const std::string& by, std::vector<mod_kicked>* kicked) {
    // The store must already hold the new list: this only shares the pointer with the lobby. False
    // means no answer in time, not that the list was turned down.
    auto c = std::make_shared<lobby_command>();
    c->op = s.is_bans ? lobby_op::set_bans : lobby_op::set_allow;
    c->list = s.list;
    c->by = by;
    c->kick_matching = s.is_bans;
    // Counted before asking, so the gauge follows the worker's list even when the lobby is late.
    count_entries(s);
    if (!ask_lobby(c)) return false;
    std::lock_guard<std::mutex> lock(A.lobby_mu);
    if (kicked) *kicked = std::move(c->kicked);
    // Released here, on the worker, rather than in the lobby's turn.
    c->replaced.reset();
    return true;
}

// Reads a list file; a missing file is an empty list, which is then written.
bool read_list(list_store& s, mod_list& out, std::string& text, std::string& fault) {
    // On success, text is exactly what the file holds, and callers keep it as disk_text to
    // recognise later edits. A file that exists but cannot be read is a fault and is never
    // overwritten with an empty list.
    bool missing = false;
    std::string reason;
    if (!file_read_whole(s.path, text, reason, &missing)) {
        if (!missing) return fault = reason, false;
        text = s.header;
        if (!file_replace_whole(s.path, text, reason)) return fault = reason, false;
    }
    if (!mod_list_parse(text, out, reason)) return fault = s.path + ": " + reason, false;
    return true;
}

// The file as the host may have edited it since the server last read or
// wrote it: taken in first, so a change never overwrites a hand edit.
bool take_disk_edits(list_store& s, std::string& fault) {
    // A store without a path lives in memory only and has no edits to take in.
    if (s.path.empty()) return true;
    std::string text, reason;
    bool missing = false;
    if (!file_read_whole(s.path, text, reason, &missing) && !missing) return fault = reason, false;
    // A deleted file counts as one holding just the header. If the store had three bans and the
    // host deletes the file, the text differs from disk_text and the list becomes empty.
    if (missing) text = s.header;
    // The whole text is compared, not a file time, so the usual unchanged case costs one read and
    // no parse.
    if (text == s.disk_text) return true;
    // Parsed into a separate list, so a file with a fault leaves the store as it was and the
    // change is refused with 409 instead of overwriting the host's work.
    auto fresh = std::make_shared<mod_list>();
    if (!mod_list_parse(text, *fresh, reason))
        return fault = s.path + " was changed on disk and has a fault: " + reason, false;
    // Only the store changes here; the lobby keeps its own list until install runs.
    s.list = fresh;
    s.disk_text = text;
    if (!admin_quiet()) console_print("Server: %s %s changed on disk; read again\n", s.what, s.path.c_str());
    return true;
}

// A change of a list, saved whole before the new list replaces the old one
// in memory: on any failure memory and disk still agree.
template <class Edit>
int change_list(list_store& s, Edit edit, std::string& error) {
    // edit gets the copy and an error text and returns an HTTP status; anything but 200 stops
    // before the file is touched. The caller still has to run install to bring the result to the
    // lobby.
    if (!take_disk_edits(s, error)) return 409;
    // Edited as a copy because the lobby may be reading the very object s.list points to; a list
    // that has been handed over is not modified in place.
    auto next = std::make_shared<mod_list>(*s.list);
    if (int code = edit(*next, error); code != 200) return code;
    if (!s.path.empty()) {
        std::string text = mod_list_format(*next, s.header);
        std::string reason;
        if (!file_replace_whole(s.path, text, reason)) {
            // Returning here leaves both disk_text and list at their earlier values.
            admin_bump(C.save_failures);
            if (!admin_quiet()) console_print("Server: cannot save the %s: %s\n", s.what, reason.c_str());
            error = "not saved, nothing changed: " + reason;
            return 500;
        }
        // Remembering our own text keeps the next take_disk_edits from mistaking this save for a
        // hand edit.
        s.disk_text = std::move(text);
    }
    // Reached only once the file is written, or when the store has no file at all.
    s.list = std::move(next);
    return 200;
}

// "90", 90, "90s", "30m", "2h", "7d", "2w", from 1 second to 10 years; absent:
// for good. A length of 0 is refused, never read as for good.
bool parse_duration(const json_value* v, uint64_t& seconds) {
    // Zero with a true result means "for good"; a request that works out to zero returns false
    // instead, so the two cannot be confused.
    seconds = 0;
    if (!v || v->type == json_value::kind::null) return true;
    if (v->type == json_value::kind::number) {
        // The range is tested before the cast, because converting a double that does not fit the
        // integer type is undefined. The last test refuses fractions: 1.5 casts to 1, which
        // differs.
        if (v->number < 1 || v->number > static_cast<double>(ADMIN_MAX_BAN_SECONDS) ||
            v->number != static_cast<uint64_t>(v->number))
            return false;
        seconds = static_cast<uint64_t>(v->number);
        return true;
    }
    // At most 12 characters means at most 12 digits, so n stays far below the 64-bit limit in the
    // loop.
    if (v->type != json_value::kind::string || v->text.empty() || v->text.size() > 12) return false;
    uint64_t n = 0;
    size_t i = 0;
    for (; i < v->text.size() && v->text[i] >= '0' && v->text[i] <= '9'; ++i)
        n = n * 10 + static_cast<uint64_t>(v->text[i] - '0');
    // At least one digit and at most one character after the digits. "h" fails with i = 0; "2h30m"
    // fails with four characters left over.
    if (i == 0 || v->text.size() - i > 1) return false;
    // A bare count such as "90" is taken as seconds.
    char unit = i < v->text.size() ? v->text[i] : 's';
    uint64_t scale = unit == 's'   ? 1
                     : unit == 'm' ? 60
                     : unit == 'h' ? 3600
                     : unit == 'd' ? 86400
                     : unit == 'w' ? 604800
                                   : 0;
    // An unknown unit has scale 0 and must be caught before the division. Dividing the limit
    // instead of multiplying n avoids overflow: "2w" compares 2 with the limit divided by 604800,
    // then gives 1209600 seconds.
    if (scale == 0 || n > ADMIN_MAX_BAN_SECONDS / scale) return false;
    seconds = n * scale;
    // Catches "0", "0d" and the like.
    return seconds != 0;
}

struct reply {
    int code = 200;
    std::string body;
};

reply fail(int code, const std::string& error) {
    return {code, admin_error_json(error)};
}

// The command stays queued: the lobby may still carry it out.
reply lobby_failed(const char* what) {
    // The text starts with what the caller was trying to do; 503 tells the client that the outcome
    // is open.
    return fail(503, std::string(what) + ": the lobby did not answer in time");
}

reply do_kick(const json_value& body) {
    std::string target = body.text_at("player");
    if (target.empty()) return fail(400, "name the player: {\"player\": NAME, 0xKEY, 10.77.X.Y or id:N}");
    // The command is filled completely before ask_lobby shares it; after that the worker only
    // reads it under lobby_mu, once the lobby is done.
    auto c = std::make_shared<lobby_command>();
    c->op = lobby_op::kick;
    c->target = target;
    c->by = by_of(body);
    c->reason = mod_clean_text(body.text_at("reason"), MOD_REASON_MAX, false);
    if (c->reason.empty()) c->reason = "no reason given";
    if (!ask_lobby(c)) return lobby_failed("not kicked");
    std::lock_guard<std::mutex> lock(A.lobby_mu);
    if (c->status != 200) return fail(c->status, c->error);
    // Counted only on a confirmed kick; one the lobby carries out after the time-out is not
    // counted.
    admin_bump(C.actions[ACTION_KICK]);
    return {200, "{\"ok\":true,\"kicked\":" + admin_kicked_json(c->kicked) + "}"};
}

reply do_end_room(const json_value& body) {
    const json_value* room = body.get("room");
    // Room ids arrive as JSON doubles. The upper bound lies just under 2^53, up to which a double
    // holds every whole number exactly, and it also keeps the cast in range.
    if (!room || room->type != json_value::kind::number || room->number < 1 || room->number > 9.007e15)
        return fail(400, "name the room: {\"room\": ID}");
    auto c = std::make_shared<lobby_command>();
    c->op = lobby_op::end_room;
    c->room_id = static_cast<uint64_t>(room->number);
    c->by = by_of(body);
    c->reason = mod_clean_text(body.text_at("reason"), MOD_REASON_MAX, false);
    if (c->reason.empty()) c->reason = "no reason given";
    if (!ask_lobby(c)) return lobby_failed("not ended");
    std::lock_guard<std::mutex> lock(A.lobby_mu);
    if (c->status != 200) return fail(c->status, c->error);
    admin_bump(C.actions[ACTION_END_ROOM]);
    return {200, "{\"ok\":true,\"room_id\":" + std::to_string(c->room_id) +
                     ",\"members\":" + admin_kicked_json(c->kicked) + "}"};
}

// {"player": ...} names a player who is on the server now: its key.
bool find_player_key(const json_value& body, mod_entry& e, std::string& error, int& code) {
    auto c = std::make_shared<lobby_command>();
    // The lobby owns the player table, so even a lookup goes through the queue.
    c->op = lobby_op::find;
    c->target = body.text_at("player");
    if (!ask_lobby(c)) return code = 503, error = "the lobby did not answer in time", false;
    std::lock_guard<std::mutex> lock(A.lobby_mu);
    if (c->status != 200) return code = c->status, error = c->error, false;
    e.kind = MOD_KEY;
    // Status 200 guarantees one record, since apply_kick either adds one or sets an error. The ban
    // is then on the key, not on the name or address that was asked for.
    e.key = c->kicked[0].key;
    return true;
}

bool read_target(const json_value& body, mod_entry& e, std::string& error) {
    // Needs no lobby: the target is spelled out as a key, an address or a range, and need not be
    // online.
    std::string target = body.text_at("target");
    if (target.empty()) return error = "name the target: {\"target\": 0xKEY, A.B.C.D or A.B.C.D/N}", false;
    return mod_parse_target(target, e, error);
}

reply do_put(list_store& s, const json_value& body, admin_action action) {
    mod_entry e;
    std::string error;
    // Stands for a malformed target; find_player_key replaces it with its own 503, 404, 409 or
    // 400.
    int code = 400;
    // Only a ban may name a player, and an explicit target wins when both are given.
    bool by_player = action == ACTION_BAN && body.get("player") && !body.get("target");
    if (by_player ? !find_player_key(body, e, error, code) : !read_target(body, e, error))
        return fail(code, error);
    uint64_t seconds = 0;
    // "for" is read only for bans, so an allow entry keeps seconds at 0 and does not end.
    if (action == ACTION_BAN && !parse_duration(body.get("for"), seconds))
        return fail(400,
                    "\"for\" must be seconds or a count with s, m, h, d or w, from 1 second to 10 years");
    uint64_t now = wall_now();
    e.at = now;
    // An absolute wall-clock second, with 0 for no end: at now = 1000, "90s" gives 1090, and an
    // absent length gives 0.
    e.until = seconds ? now + seconds : 0;
    e.by = by_of(body);
    e.reason = mod_clean_text(body.text_at("reason"), MOD_REASON_MAX, false);
    code = change_list(
        s,
        [&](mod_list& l, std::string& why) {
            // The entry is refused when put reports no room; the copy is then dropped and the file
            // stays untouched.
            if (!l.put(e)) return why = "the list is full", 409;
            return 200;
        },
        error);
    if (code != 200) return fail(code, error);
    // From here the change is made and counted, whatever the lobby answers below.
    admin_bump(C.actions[action]);
    std::string target = mod_target_text(e);
    if (!admin_quiet()) {
        if (action == ACTION_BAN)
            console_print("Server: %s banned %s %s: %s\n", e.by.c_str(), target.c_str(),
                          e.until ? ("until " + mod_time_text(e.until)).c_str() : "for good",
                          e.reason.empty() ? "no reason given" : e.reason.c_str());
        else
            console_print("Server: %s allowed %s\n", e.by.c_str(), target.c_str());
    }
    std::vector<mod_kicked> kicked;
    // Without a file the change holds only for this process, and the answer says so.
    std::string saved = s.path.empty() ? "false" : "true";
    // A late lobby does not undo the save: the file and the store keep the entry and the command
    // is still queued, so the client should not take this 503 as "nothing happened".
    if (!install(s, e.by, &kicked))
        return fail(503, "saved, but the lobby did not answer in time; it takes the change when it can");
    return {200, "{\"ok\":true,\"saved\":" + saved + ",\"entry\":" + admin_entry_json(e, now) +
                     ",\"kicked\":" + admin_kicked_json(kicked) + "}"};
}

reply do_remove(list_store& s, const json_value& body, admin_action action) {
    mod_entry e;
    std::string error;
    if (!read_target(body, e, error)) return fail(400, error);
    // Same order as do_put: edit a copy, save, count, then install. A target that is not listed
    // ends with 404 before any write.
    int code = change_list(
        s,
        [&](mod_list& l, std::string& why) {
            if (!l.remove(e)) return why = mod_target_text(e) + " is not on the " + s.what, 404;
            return 200;
        },
        error);
    if (code != 200) return fail(code, error);
    admin_bump(C.actions[action]);
    std::string by = by_of(body);
    if (!admin_quiet())
        console_print("Server: %s %s %s\n", by.c_str(),
                      action == ACTION_UNBAN ? "unbanned" : "took off the allow-list",
                      mod_target_text(e).c_str());
    // No kicked list is wanted, hence the null pointer, which install accepts.
    if (!install(s, by, nullptr))
        return fail(503, "saved, but the lobby did not answer in time; it takes the change when it can");
    return {200, "{\"ok\":true,\"removed\":\"" + mod_target_text(e) + "\"}"};
}

reply do_list(list_store& s, const char* key) {
    std::string error;
    // Reads the file first, so the answer shows hand edits too, and a file with a fault gives 409
    // rather than an outdated list.
    if (!take_disk_edits(s, error)) return fail(409, error);
    uint64_t now = wall_now();
    std::string out = std::string("{\"ok\":true,\"file\":") +
                      (s.path.empty() ? "null" : admin_json_text(s.path)) + ",\"" + key + "\":[";
    bool first = true;
    for (const auto& e : s.list->entries()) {
        if (!first) out += ',';
        first = false;
        out += admin_entry_json(e, now);
    }
    return {200, out + "]}"};
}

// Reads one list again; on a fault the list in force stays.
bool reload_one(list_store& s, std::string& fault) {
    if (s.path.empty()) return true;
    // Reads without comparing with disk_text, so an asked-for reload parses even an unchanged
    // file. Through read_list it also writes a missing file anew, which take_disk_edits does not.
    auto fresh = std::make_shared<mod_list>();
    std::string text;
    if (!read_list(s, *fresh, text, fault)) return false;
    s.list = fresh;
    s.disk_text = std::move(text);
    return true;
}

reply do_reload(const char* why) {
    std::string fault;
    // Each list is read and installed before the next is looked at. If the allow-list has a fault,
    // the bans just read are already in force although the answer is 409.
    for (list_store* s : {&A.bans, &A.allow}) {
        if (s->path.empty()) continue;
        if (!reload_one(*s, fault)) {
            if (!admin_quiet())
                console_print("Server: cannot read the %s again: %s\n", s->what, fault.c_str());
            return fail(409, fault);
        }
        if (!admin_quiet())
            console_print("Server: %s read again from %s (%s): %llu entries\n", s->what, s->path.c_str(), why,
                          static_cast<unsigned long long>(s->list->entries().size()));
        // This name is given as the one who kicks when reloaded bans match players who are online.
        if (!install(*s, "the ban list", nullptr))
            return fail(503, "read, but the lobby did not answer in time");
    }
    admin_bump(C.actions[ACTION_RELOAD]);
    return {200, "{\"ok\":true,\"bans\":" + std::to_string(A.bans.list->entries().size()) +
                     ",\"allowed\":" + std::to_string(A.allow.list->entries().size()) + "}"};
}

// The host's thread carries the upgrade out; the answer says only that it began.
reply do_upgrade() {
    // 202 rather than 200, since the work is still ahead when the answer goes out.
    switch (upgrade_request()) {
        case upgrade_request_result::started:
            return {202, "{\"upgrade\":\"started\",\"pid\":" + std::to_string(platform_process_id()) + "}"};
        case upgrade_request_result::busy:
            return fail(409, "an upgrade is under way");
        case upgrade_request_result::unavailable:
            break;
    }
    return fail(501, "live upgrade is not available on this platform");
}

reply route(const job& j) {
    const std::string& p = j.path;
    if (p == "/admin/kick") return do_kick(j.body);
    if (p == "/admin/ban") return do_put(A.bans, j.body, ACTION_BAN);
    if (p == "/admin/unban") return do_remove(A.bans, j.body, ACTION_UNBAN);
    if (p == "/admin/bans") return do_list(A.bans, "bans");
    if (p == "/admin/end-room") return do_end_room(j.body);
    if (p == "/admin/reload") return do_reload("asked by the admin channel");
    if (p == "/admin/upgrade") return do_upgrade();
    if (p == "/admin/allow/add" || p == "/admin/allow/remove" || p == "/admin/allow/list") {
        // Without the mode there is no allow-list to work on, so the three paths are refused
        // together before any store is touched.
        if (!A.allow_mode) return fail(409, "allow-list mode is off (--allow-list PATH)");
        if (p == "/admin/allow/add") return do_put(A.allow, j.body, ACTION_ALLOW);
        if (p == "/admin/allow/remove") return do_remove(A.allow, j.body, ACTION_DISALLOW);
        return do_list(A.allow, "allowed");
    }
    return fail(404, "no such admin request");
}

// Bans that ended are taken out of the file now and then; matching has
// ignored them from the moment they ended.
void prune_ended() {
    // Zero when no entry has an end. Checking the earliest end first keeps this cheap enough to
    // run on every pass of the worker, with no file access until something is due.
    uint64_t next = A.bans.list->next_end();
    uint64_t now = wall_now();
    // The retry delay uses the monotonic clock, so setting the wall clock cannot stretch or cancel
    // it; the ends of bans are wall-clock times.
    if (next == 0 || next > now || net_monotonic_ms() < A.prune_after_ms) return;
    std::string error;
    size_t ended = 0;
    int code = change_list(
        A.bans,
        [&](mod_list& l, std::string&) {
            ended = l.remove_ended(now);
            return 200;
        },
        error);
    if (code != 200) {
        // A failed save or a faulty hand edit would otherwise be tried again on every pass,
        // printing each time.
        A.prune_after_ms = net_monotonic_ms() + ADMIN_PRUNE_RETRY_MS;
        return;
    }
    if (ended && !admin_quiet())
        console_print("Server: %llu ban%s ended\n", static_cast<unsigned long long>(ended),
                      ended == 1 ? "" : "s");
    install(A.bans, "expiry", nullptr);
}

void run_worker() {
    for (;;) {
        job j;
        bool have = false;
        {
            std::unique_lock<std::mutex> lock(A.mu);
            // The time-out matters: a reload request only sets a flag and an ended ban notifies
            // nobody, so both are noticed because the worker wakes on its own.
            A.wake.wait_for(lock, std::chrono::milliseconds(ADMIN_WORKER_WAIT_MS),
                            [] { return A.stop || !A.jobs.empty(); });
            // Stop is checked before the queue, so jobs still waiting at shutdown are not run.
            if (A.stop) return;
            if (!A.jobs.empty()) {
                // Taken out under the lock and run without it, so new requests can be queued while
                // this one waits for a file or the lobby.
                j = std::move(A.jobs.front());
                A.jobs.pop_front();
                have = true;
            }
        }
        // Done before the job, so the request works on the reloaded lists. The exchange folds
        // several SIGHUPs since the last pass into one reload.
        if (A.reload.exchange(0)) do_reload("SIGHUP");
        prune_ended();
        if (!have) continue;
        reply r = route(j);
        std::lock_guard<std::mutex> lock(A.mu);
        // erase returns 1 when the ticket was marked abandoned: the mark is removed and the answer
        // dropped, so results does not collect answers nobody will fetch.
        if (A.abandoned.erase(j.ticket) == 0)
            A.results[j.ticket] = result{0, admin_http_json(r.code, r.body)};
    }
}

std::string token_text() {
    uint8_t random[ADMIN_TOKEN_BYTES];
    // An empty string means the random source failed; load_token then refuses to start the channel
    // rather than write a weak token.
    if (!platform_fill_random(random, sizeof random)) return {};
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : random) {
        // High half first, two characters a byte: 0xAF becomes "af".
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}

bool load_token(const char* path, std::string& fault) {
    std::string text, reason;
    bool missing = false;
    A.token_path = path;
    // Only a missing file leads to a new token; one that exists but cannot be read is a fault, so
    // it is never replaced.
    if (!file_read_whole(path, text, reason, &missing)) {
        if (!missing) return fault = reason, false;
        text = token_text();
        if (text.empty()) return fault = "no random source for the admin token", false;
        if (!file_create_private(path, text + "\n", reason)) return fault = reason, false;
        console_print("Server: created the admin token in %s\n", path);
    }
    size_t end = text.find_last_not_of(" \t\r\n");
    // The newline that ends the file is not part of the token. A file of nothing but blanks
    // becomes empty and fails the length check.
    text = end == std::string::npos ? std::string() : text.substr(0, end + 1);
    if (text.size() < ADMIN_TOKEN_MIN_CHARS)
        return fault = std::string("the admin token in ") + path + " is shorter than 16 characters", false;
    // Blanks at the end are already gone, so any left stand inside or before the token.
    if (text.find_first_of(" \t\r\n") != std::string::npos)
        return fault = std::string("the admin token in ") + path + " is more than one line", false;
    // Only a warning: loading goes on.
    if (file_is_shared(path))
        console_print("Server: warning: %s can be read by other users (chmod 600 it)\n", path);
    A.token = text;
    // Set last, so the channel counts as open only with an accepted token.
    A.channel = true;
    return true;
}

bool load_store(list_store& s, const char* path, std::string& fault) {
    // No path is not an error: the store stays in memory, and its empty path makes the later steps
    // skip the file.
    if (!path) return true;
    s.path = path;
    auto list = std::make_shared<mod_list>();
    std::string text;
    if (!read_list(s, *list, text, fault)) return false;
    s.list = list;
    s.disk_text = std::move(text);
    count_entries(s);
    return true;
}

}  // namespace

namespace {

// The lists in force come from the old process; the file, read at this
// one's start, may hold a hand edit the old one had not taken in. Then it
// is not what was last read or written, and the next change takes the edit
// in first, as it would have there.
void adopt_list(list_store& s, std::shared_ptr<const mod_list> in_force) {
    // No list in force to take over: the one read from the file stays.
    if (!in_force) return;
    std::string text = mod_list_format(*in_force, s.header);
    // Example: the old process had two bans and the host added a third by hand. disk_text becomes
    // the two-ban text, so the next take_disk_edits finds the file different and reads all three.
    // If both lists format alike, the text read at start stays.
    if (!s.path.empty() && text != mod_list_format(*s.list, s.header)) s.disk_text = std::move(text);
    s.list = std::move(in_force);
}

}  // namespace

void admin_adopt_lists() {
    // Call after admin_load, which reads the files this compares with, and before admin_start,
    // since it changes the stores without a lock.
    adopt_list(A.bans, moderation_bans());
    adopt_list(A.allow, moderation_allow());
}

bool admin_load(const admin_config& config, std::string& fault) {
    A.bans.what = "ban list";
    A.bans.header = ADMIN_BAN_HEADER;
    A.allow.what = "allow-list";
    A.allow.header = ADMIN_ALLOW_HEADER;
    // Must be set before load_store, whose count goes to the gauge this flag picks; install later
    // uses it to choose the command.
    A.allow.is_bans = false;
    if (config.token_file && !load_token(config.token_file, fault)) return false;
    if (!load_store(A.bans, config.ban_file, fault) || !load_store(A.allow, config.allow_file, fault))
        return false;
    // The mode follows from the option, not from the entries: an empty allow-list file still turns
    // it on.
    A.allow_mode = config.allow_file != nullptr;
    A.loaded = config.token_file || config.ban_file || config.allow_file;
    if (!A.loaded) return true;
    // Before the lobby runs: nobody else reads the lists yet.
    if (config.ban_file) moderation_set_bans(A.bans.list);
    if (A.allow_mode) moderation_set_allow(A.allow.list, true);
    // Made before the worker can start, because ask_lobby signals it without a check.
    A.waker = net_waker_create();
    if (!A.waker) return fault = "cannot make the admin channel's waker", false;
    return true;
}

bool admin_start() {
    // Nothing configured is a success without a thread; admin_stop then finds nothing to join.
    if (!A.loaded) return true;
    try {
        // The thread constructor throws when the system cannot start one; that becomes a plain
        // false for the caller.
        A.worker = std::thread(run_worker);
    } catch (...) {
        return false;
    }
    return true;
}

void admin_stop() {
    // Makes a second call, or one without a started worker, do nothing.
    if (!A.worker.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(A.mu);
        // Changed under the mutex the worker waits with, so the change cannot fall between its
        // test of the condition and its sleep, where the notify would be lost.
        A.stop = true;
    }
    A.wake.notify_all();
    // A job under way is finished first, which can include waiting out the lobby's time-out.
    A.worker.join();
}

void admin_request_reload() {
    // Takes no lock and wakes nobody; an idle worker picks it up within ADMIN_WORKER_WAIT_MS.
    A.reload.store(1);
}

void admin_append_status_json(std::string& out) {
    // Starts with a comma, so out must already hold an open object with at least one field.
    if (A.channel) out += ",\"admin_channel\":true";
}

void admin_append_prometheus(std::string& out) {
    // A server without any admin file shows none of these series, not even zeros.
    if (!A.loaded) return;
    auto line = [&out](const char* text) { out += text; };
    line(
        "# HELP matchserver_admin_actions_total Admin actions carried out, by action.\n"
        "# TYPE matchserver_admin_actions_total counter\n");
    // The action number indexes both arrays, so ACTION_NAMES and the counters must keep the same
    // order.
    for (int i = 0; i < ACTIONS; ++i)
        out += "matchserver_admin_actions_total{action=\"" + std::string(ACTION_NAMES[i]) + "\"} " +
               std::to_string(C.actions[static_cast<size_t>(i)].load()) + "\n";
    line(
        "# HELP matchserver_admin_refused_total Admin requests refused before any action, by reason.\n"
        "# TYPE matchserver_admin_refused_total counter\n");
    for (int i = 0; i < REFUSALS; ++i)
        out += "matchserver_admin_refused_total{reason=\"" + std::string(REFUSAL_NAMES[i]) + "\"} " +
               std::to_string(C.refused[static_cast<size_t>(i)].load()) + "\n";
    out +=
        "# HELP matchserver_admin_save_failures_total List changes not made because the file could not be "
        "saved.\n"
        "# TYPE matchserver_admin_save_failures_total counter\nmatchserver_admin_save_failures_total " +
        std::to_string(C.save_failures.load()) + "\n";
    out +=
        "# HELP matchserver_hellos_refused_total Hellos refused by the ban list or the allow-list.\n"
        "# TYPE matchserver_hellos_refused_total counter\n"
        "matchserver_hellos_refused_total{reason=\"banned\"} " +
        std::to_string(MOD_COUNTERS.refused_banned.load()) +
        "\nmatchserver_hellos_refused_total{reason=\"not_allowed\"} " +
        std::to_string(MOD_COUNTERS.refused_not_allowed.load()) + "\n";
    // Ended bans still count until prune_ended has taken them out.
    out +=
        "# HELP matchserver_bans Entries on the ban list.\n# TYPE matchserver_bans gauge\nmatchserver_bans " +
        std::to_string(C.bans.load()) + "\n";
    out +=
        "# HELP matchserver_allowed Entries on the allow-list.\n# TYPE matchserver_allowed "
        "gauge\nmatchserver_allowed " +
        std::to_string(C.allowed.load()) + "\n";
}
