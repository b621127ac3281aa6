// What the admin channel's two files share: the state of the channel (its
// token, the jobs and answers between the metrics listener's thread and the
// worker, the lobby's queue, the lists) and the JSON answers. Internal to
// admin.cpp (the worker and the lobby's side) and admin_intake.cpp (the
// listener's side).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "budget.h"
#include "moderation.h"
#include "platform.h"
#include "tools/json_read.h"

constexpr size_t ADMIN_JOBS_MAX = 32;
constexpr int ADMIN_WORKER_WAIT_MS = 250;
constexpr uint64_t ADMIN_PRUNE_RETRY_MS = 60000;
constexpr size_t ADMIN_TOKEN_MIN_CHARS = 16;
constexpr uint64_t ADMIN_MAX_BAN_SECONDS = 10ull * 366 * 24 * 3600;
// Console lines about refused admin requests: a burst, then a rate.
constexpr uint32_t ADMIN_REFUSAL_LOG_BURST = 5;
constexpr uint32_t ADMIN_REFUSAL_LOG_PER_SECOND = 1;
constexpr const char* ADMIN_BAN_HEADER =
    "# matchserver ban list: one entry a line, written whole by the server.\n"
    "#   key 0x1234abcd until=2027-01-01T00:00:00Z at=... by=NAME # reason\n"
    "#   address 10.20.0.0/16 by=NAME # reason\n"
    "# Edit it by hand and send SIGHUP (or `matchctl reload`) to read it again.\n";
constexpr const char* ADMIN_ALLOW_HEADER =
    "# matchserver allow-list: only these keys and addresses may say hello.\n"
    "#   key 0x1234abcd by=NAME # who it is\n"
    "#   address 192.168.1.0/24 # the LAN\n"
    "# Edit it by hand and send SIGHUP (or `matchctl reload`) to read it again.\n";

enum admin_action : uint8_t {
    ACTION_KICK,
    ACTION_BAN,
    ACTION_UNBAN,
    ACTION_ALLOW,
    ACTION_DISALLOW,
    ACTION_END_ROOM,
    ACTION_RELOAD,
    ACTIONS
};
constexpr const char* ACTION_NAMES[ACTIONS] = {"kick",     "ban",      "unban", "allow",
                                               "disallow", "end_room", "reload"};

enum admin_refusal : uint8_t { REFUSAL_TOKEN, REFUSAL_ORIGIN, REFUSAL_CONTENT_TYPE, REFUSALS };
constexpr const char* REFUSAL_NAMES[REFUSALS] = {"token", "cross_origin", "content_type"};

struct admin_counters {
    std::array<std::atomic<uint64_t>, ACTIONS> actions{};
    std::array<std::atomic<uint64_t>, REFUSALS> refused{};
    std::atomic<uint64_t> save_failures{0};
    std::atomic<uint64_t> bans{0};
    std::atomic<uint64_t> allowed{0};
};

// One list and its file. Owner: the worker thread (admin_load before it starts).
struct list_store {
    const char* what = "";
    const char* header = "";
    std::string path;  // empty: kept in memory only
    std::shared_ptr<const mod_list> list = std::make_shared<mod_list>();
    std::string disk_text;  // the file as last read or written
    bool is_bans = true;
};

enum class lobby_op : uint8_t { kick, find, end_room, set_bans, set_allow };

// What the worker asks of the lobby, and the lobby's answer.
struct lobby_command {
    lobby_op op;
    std::string target, by, reason;
    uint64_t room_id = 0;
    std::shared_ptr<const mod_list> list;
    bool kick_matching = false;
    // The answer, written by the lobby under lobby_mu.
    bool done = false;
    int status = 200;
    std::string error;
    std::vector<mod_kicked> kicked;
    std::shared_ptr<const mod_list> replaced;  // freed by the worker, not the lobby
};

struct job {
    uint64_t ticket;
    std::string path;
    json_value body;
};

struct result {
    uint64_t ready_ms;
    std::string response;
};

struct admin_state {
    bool loaded = false;
    bool channel = false;  // a token: the HTTP routes answer
    std::string token;
    std::string token_path;
    list_store bans;
    list_store allow;
    bool allow_mode = false;
    uint64_t prune_after_ms = 0;

    std::thread worker;
    std::mutex mu;  // jobs, results, stop
    std::condition_variable wake;
    std::deque<job> jobs;
    std::map<uint64_t, result> results;
    std::set<uint64_t> abandoned;  // queued jobs whose connection went away
    uint64_t next_ticket = 1;
    bool stop = false;
    std::atomic<int> reload{0};

    std::mutex lobby_mu;
    std::condition_variable lobby_done;
    std::deque<std::shared_ptr<lobby_command>> lobby_queue;
    net_waker* waker = nullptr;

    // Owner: the metrics listener's thread.
    rate_budget refusal_log{};
    uint64_t refusal_log_held = 0;
};

extern admin_state A;
extern admin_counters C;

inline void admin_bump(std::atomic<uint64_t>& c) {
    c.fetch_add(1, std::memory_order_relaxed);
}
// The console's quiet switch: admin lines are event lines.
bool admin_quiet();

// ---------------------------------------------------------------- answers (admin_intake.cpp)

// A whole HTTP response with a JSON body.
std::string admin_http_json(int code, const std::string& body, const char* extra = "");
std::string admin_json_text(const std::string& s);
std::string admin_error_json(const std::string& error);
std::string admin_kicked_json(const std::vector<mod_kicked>& kicked);
std::string admin_entry_json(const mod_entry& e, uint64_t now);
