// A tiny loopback stand-in for the server, for testing the client alone: a
// thread that accepts one TCP connection on 127.0.0.1 and runs a script on it,
// plus blocking helpers (all with time-outs) to read frames and write bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "client/client.h"

class fake_server {
  public:
    using script = std::function<void(int fd)>;

    // Listens on 127.0.0.1 at a free port; the script runs on the accepted socket.
    explicit fake_server(script s);
    ~fake_server();
    uint16_t port() const { return port_; }

  private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// A UDP socket on 127.0.0.1 at a free port; every helper has a time-out.
class fake_udp {
  public:
    fake_udp();
    ~fake_udp();
    uint16_t port() const { return port_; }
    // One datagram and its sender, or nothing within the time-out.
    std::optional<std::vector<uint8_t>> receive(int timeout_ms);
    void reply(std::span<const uint8_t> bytes);

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<uint8_t> last_from_;
};

// One whole frame from the socket, or nothing within the time-out.
std::optional<client_frame> read_frame(int fd, int timeout_ms);
void write_all(int fd, std::span<const uint8_t> bytes);
std::vector<uint8_t> make_frame(uint16_t type, uint32_t request_id, const payload_writer& w);
// Blocks until the peer closes or the time-out passes.
void wait_peer_close(int fd, int timeout_ms);
