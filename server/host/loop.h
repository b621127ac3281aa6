// The event loop's face towards the server API: the network thread's start
// and end, and the io hooks through which the core reaches the sockets.
#pragma once

#include "state.h"

server_io loop_io();
bool loop_start();
void loop_join();
// Gives queued output a short bounded chance to reach the peers (at stop).
void loop_drain_outputs();
void loop_release();
