// matchctl's exit codes and its commands, one run_ function each; main.cpp
// picks one by the command line's command.
#pragma once

#include "args.h"

constexpr int EXIT_HEALTHY = 0;
constexpr int EXIT_FAILED = 1;  // unhealthy (status) or a request that failed
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_UNREACHABLE = 3;
constexpr int EXIT_HELLO_REFUSED = 4;

int run_status(const ctl_options& o);
int run_rooms(const ctl_options& o);
int run_room(const ctl_options& o);
int run_ping(const ctl_options& o);
int run_top(const ctl_options& o);
int run_health(const ctl_options& o);
// kick, ban, unban, bans, allow, end-room and reload.
int run_admin(const ctl_options& o);
// A live upgrade through the admin channel, watched on /status.
int run_upgrade(const ctl_options& o);
