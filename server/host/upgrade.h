// The live upgrade: the running server starts the new binary beside itself,
// holds still for a moment while it hands over its sockets and the record
// of its state (handover.h), and exits once the new process has checked
// the record and confirmed; players stay connected throughout. Any fault
// before that confirmation leaves the old process serving as before.
//
// The steps and where each can fail, old process on the left:
//   start the binary with the channel  -> cannot start: serve on
//   wait for its hello (format, layout) -> none in time, or it exited: serve on
//                                          another format: drain instead
//   hold still: the metrics listener, the lobby and the relay threads end
//   their turn; write the record; pass the sockets and the record
//   wait for its answer                 -> a refusal, none in time, it exited:
//                                          send abort, end it, start again
//   tell the service manager the new pid, send go, exit 0
// The new process takes over on go, or when the channel closes after its
// answer (the old one is gone, nobody else serves); never after an abort.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net_types.h"

// What the old process waits for at most.
constexpr int UPGRADE_HELLO_TIMEOUT_MS = 10000;
constexpr int UPGRADE_ANSWER_TIMEOUT_MS = 5000;
// What the new process waits for the go at most once it has answered.
constexpr int UPGRADE_GO_TIMEOUT_MS = 10000;

// The binary an upgrade starts and the arguments it gets (argv[0] first).
void upgrade_configure(const std::string& binary, const std::vector<std::string>& argv);

// From a signal handler: an upgrade is asked for.
void upgrade_request_from_signal();
enum class upgrade_request_result { started, busy, unavailable };
// From the admin channel: asks for one unless one waits or runs.
upgrade_request_result upgrade_request();
// On the host's thread: takes a waiting request.
bool upgrade_take_request();

enum class upgrade_outcome { failed, other_format };
// On the host's thread, with the server running. Returns only when the old
// process serves on: after a hand-over the process has exited 0.
// `stop_or_drain_asked` is looked at between the steps: a stop or a drain
// asked for meanwhile ends the upgrade before the go, so that this process
// takes it up instead of exiting with it unheard.
upgrade_outcome upgrade_run(bool (*stop_or_drain_asked)());

// ---------------------------------------------------------------- the new process

// True when this process was started by an upgrade.
bool upgrade_is_taking_over();
// Before notify_init: the service manager's watchdog named the old process.
void upgrade_adopt_environment();
// In place of runtime_matchserver_start: takes the server over from the old
// process. `format` is the record format this build reads. 0 success (the
// server runs; `metrics_listener` is the old one's metrics listener or
// invalid), -1 failure (printed; the old process serves on).
int runtime_matchserver_take_over(uint32_t format, socket_handle& metrics_listener);

// What the new process was handed, for the server API (server.cpp).
struct taken_over {
    socket_handle listener = INVALID_SOCKET_HANDLE;
    socket_handle metrics_listener = INVALID_SOCKET_HANDLE;
    uint16_t port = 0;
    int relay_active = 1;
    int old_pid = 0;
};
// With S.mutex held and S.io installed: the whole exchange up to the go,
// the record read into S and the relay's sockets in their threads' places.
// False when this process must not serve (said why on the console; the old
// one was told, or is told by the channel closing).
bool upgrade_receive(uint32_t format, taken_over& out);

// ,"pid":N,"upgrade":{...} for /status.
void upgrade_append_status_json(std::string& out);
