// Players that keep a server busy while it is upgraded in place: full rooms
// whose members send each other room data (numbered, so that each receiver
// sees whether every event came once and in order), relay datagrams to a
// room-mate at a steady rate (numbered, with the time each was sent and each
// arrival, for the gaps and the losses), and lobby requests in flight all the
// time, each timed. The end-to-end test of the upgrade asserts on what it
// records; bench/upgrade_gap prints its figures. Everything talks to
// 127.0.0.1, and every loop is bounded in time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct upgrade_load_config {
    uint16_t port = 0;
    int rooms = 4;
    int room_size = 16;  // players per room, at most 16
    int room_data_hz = 10;
    int request_hz = 10;
    int relay_hz = 20;
    int datagram_bytes = 64;
    int request_timeout_ms = 10000;
    int max_seconds = 120;  // no thread runs longer, whatever stop() is told
};

// What a span of time looked like to the players: the longest time between
// two datagrams in a row at any receiver, and the 99th percentile of those
// times at all receivers, counting each pair of arrivals around any moment
// of the span; datagrams sent in the span, how many of those never came and
// how long the others took from sender to receiver (which shows a stall
// shorter than the time between two datagrams); the lobby requests in flight
// at some moment of the span and their latencies.
struct upgrade_window {
    double max_gap_ms = 0;
    double p99_gap_ms = 0;
    double max_delay_ms = 0;
    double p99_delay_ms = 0;
    uint64_t sent = 0;
    uint64_t lost = 0;
    uint64_t requests = 0;
    double request_p50_ms = 0;
    double request_p99_ms = 0;
    double request_max_ms = 0;
};

struct load_player;

class upgrade_load {
  public:
    upgrade_load();
    ~upgrade_load();
    upgrade_load(const upgrade_load&) = delete;
    upgrade_load& operator=(const upgrade_load&) = delete;

    // Every player says hello, the rooms fill up, and each player registers
    // its UDP socket on the relay. False, with `error`, when any step fails.
    bool setup(const upgrade_load_config& config, std::string& error);
    void start();
    // Stops sending, gives what is under way tail_ms to arrive, and joins the
    // threads; then nothing more is counted.
    void stop(int tail_ms);

    static int64_t now_ns();
    upgrade_window window(int64_t from_ns, int64_t to_ns) const;
    upgrade_window whole() const;

    int players() const;
    int rooms() const { return config_.rooms; }
    // Faults the players saw: a connection closed, a request unanswered or
    // answered wrongly, an event out of order, twice, unexpected or missing,
    // a datagram twice or from a stranger. Empty when all went well.
    std::vector<std::string> faults() const;
    uint64_t requests_answered() const;
    uint64_t events_received() const;
    uint64_t datagrams_sent() const;
    uint64_t datagrams_received() const;

  private:
    void run_lobby(load_player& p);
    void run_relay_sender();
    void run_relay_receiver();
    bool running() const;

    upgrade_load_config config_;
    std::vector<std::unique_ptr<load_player>> players_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_sending_{false};
    std::atomic<bool> stop_receiving_{false};
    int64_t deadline_ns_ = 0;
    std::vector<std::string> relay_faults_;
};
