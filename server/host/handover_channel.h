// What a live upgrade needs of the operating system: a child process started
// beside the server with one end of a private channel, messages with sockets
// attached over that channel, a record passed as an anonymous file, and a
// way to wake a thread out of a blocking receive. Linux only; elsewhere each
// call fails and says so (handover_channel_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "net_types.h"

// Where the new process finds its end of the channel: the descriptor number.
constexpr const char* UPGRADE_FD_VARIABLE = "MATCHSERVER_UPGRADE_FD";
// Sockets attached to one message; the kernel takes at most 253.
constexpr size_t CHANNEL_FDS_PER_MESSAGE = 200;
constexpr size_t CHANNEL_MESSAGE_MAX = 4096;

struct channel_child {
    int pid = -1;
    int channel = -1;  // the parent's end
};

// The path of the running program, as it was when asked (a package that
// replaces the file later leaves this path naming the new one).
std::string platform_program_path();

// Starts `path` with these arguments (argv[0] first) and the environment of
// this process, plus UPGRADE_FD_VARIABLE naming the child's end of a new
// message channel. False with the reason in `fault`.
bool channel_spawn(const std::string& path, const std::vector<std::string>& argv, channel_child& out,
                   std::string& fault);

// One message, with sockets attached; false when the channel is broken.
bool channel_send(int channel, const void* bytes, size_t n, const int* fds = nullptr, size_t fd_count = 0);

enum class channel_wait { message, timeout, closed };
// Waits up to timeout_ms for one message: its bytes in `bytes`, the sockets
// that came with it appended to `fds` (each now this process's).
channel_wait channel_receive(int channel, int timeout_ms, std::vector<uint8_t>& bytes, std::vector<int>& fds);
void channel_close(int channel);
// True when the descriptor is a channel's end (a local message socket).
bool channel_is_channel(int fd);

// An anonymous file that holds `bytes`, for a record too large for a message;
// -1 on failure.
int channel_file_with(const std::vector<uint8_t>& bytes);
// The whole content of such a file; false when it cannot be read.
bool channel_file_read(int fd, std::vector<uint8_t>& out);

// Ends the child at once and waits for it.
void channel_kill(channel_child& child);
// How the child ended ("exit code 3", "signal 6"), reaped, once it has
// within wait_ms; empty while it runs.
std::string channel_child_end(channel_child& child, int wait_ms);

// Makes platform_interrupt_thread work: a handler for the interrupting
// signal that does nothing, so that a blocking receive returns early.
void platform_install_interrupt();
// Ends a blocking system call of that thread early (it returns EINTR).
void platform_interrupt_thread(std::thread& t);
// The parent process's id.
int platform_parent_id();
