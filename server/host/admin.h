// The admin channel: POST /admin/... on the metrics listener behind the
// host's bearer token, and the lists it keeps on disk. Three threads meet
// here: the metrics listener hands each whole admin request in and polls for
// its answer (never waiting), a worker thread of this module does the slow
// part (saves, reloads, waiting for the lobby), and the lobby applies the
// actions at a safe point of its turn through a queue. Opt-in: without
// --admin-token-file, --ban-list or --allow-list none of it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net_types.h"

constexpr size_t ADMIN_BODY_MAX = 4096;
// A wrong or missing token is answered this late, without holding up others.
constexpr uint64_t ADMIN_FAILURE_DELAY_MS = 1000;
// How long an action may wait for the lobby before it is reported as failed.
constexpr uint64_t ADMIN_LOBBY_TIMEOUT_MS = 2000;
constexpr size_t ADMIN_TOKEN_BYTES = 32;

struct admin_config {
    const char* token_file = nullptr;  // the admin channel is on when given
    const char* ban_file = nullptr;
    const char* allow_file = nullptr;  // allow-list mode when given
};

// Reads the lists (a fault names the file and the line) and the token
// (created when missing), and puts the lists in force in the lobby. Before
// the server starts; false with `fault` set stops the start.
bool admin_load(const admin_config& config, std::string& fault);
// The worker thread; after the server started. Prints where the token is.
bool admin_start();
// A live upgrade's new process: the lists the record put in force are the
// channel's too.
void admin_adopt_lists();
void admin_stop();
// From a signal handler: read both lists again soon.
void admin_request_reload();

// ---------------------------------------------------------------- for the metrics listener

// True for a request target on the admin channel.
bool admin_route(std::string_view target);
enum class admin_intake {
    incomplete,  // the body has not all arrived yet
    answered,    // `response` holds the whole response
    delayed,     // refused; the answer waits for ADMIN_FAILURE_DELAY_MS (admin_poll)
    queued,      // accepted; the answer comes through admin_poll
};
// A whole admin request so far (head and what came of the body), from a peer.
admin_intake admin_take(std::string_view received, uint32_t peer_ipv4, uint64_t now_ms, uint64_t& ticket,
                        std::string& response);
// The response for a ticket once it is ready; false while it is not.
bool admin_poll(uint64_t ticket, uint64_t now_ms, std::string& response);
// A connection that went away before its answer.
void admin_forget(uint64_t ticket);
// Each turn of the listener: reports refusals whose console lines were held
// back, once the budget allows, so a flood that stops is still summed up.
void admin_tick(uint64_t now_ms);

// ---------------------------------------------------------------- for the lobby

// The handle the lobby's readiness wait watches (invalid when the channel is off).
socket_handle admin_wake_handle();
// Applies the actions that wait; the lobby thread, with the server mutex held.
void admin_apply_pending();

// ---------------------------------------------------------------- for the metrics

void admin_append_prometheus(std::string& out);
// ,"admin_channel":true for /status when the channel is on (the page then
// offers the token field); nothing otherwise.
void admin_append_status_json(std::string& out);
