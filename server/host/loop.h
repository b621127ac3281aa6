// The event loop's face towards the server API: the network thread's start
// and end, and the io hooks through which the core reaches the sockets.
#pragma once

#include "state.h"

server_io loop_io();
// Starts the network thread; connections already in the slots (a live
// upgrade's) are watched as their slots say.
bool loop_start();
void loop_join();
// Ends the network thread after its turn, for a live upgrade, and starts it
// again over the same sockets.
void loop_pause();
bool loop_resume();
// Gives queued output a short bounded chance to reach the peers (at stop).
void loop_drain_outputs();
void loop_release();
