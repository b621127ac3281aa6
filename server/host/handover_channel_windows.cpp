// Windows has no live upgrade: a socket can be duplicated into another
// process, but the server's state and its relay would not follow, so a host
// drains instead. Every call fails and says so.
#include "handover_channel.h"

std::string platform_program_path() {
    return {};
}

bool channel_spawn(const std::string&, const std::vector<std::string>&, channel_child&, std::string& fault) {
    fault = "live upgrade is not available on this platform";
    return false;
}

bool channel_send(int, const void*, size_t, const int*, size_t) {
    return false;
}

channel_wait channel_receive(int, int, std::vector<uint8_t>&, std::vector<int>&) {
    return channel_wait::closed;
}

void channel_close(int) {}

bool channel_is_channel(int) {
    return false;
}

int channel_file_with(const std::vector<uint8_t>&) {
    return -1;
}

bool channel_file_read(int, std::vector<uint8_t>&) {
    return false;
}

void channel_kill(channel_child&) {}

std::string channel_child_end(channel_child&, int) {
    return {};
}

void platform_install_interrupt() {}

void platform_interrupt_thread(std::thread&) {}

int platform_parent_id() {
    return 0;
}
