// Small helpers shared by the load generators and the reference forwarder:
// command-line options, clocks, percentiles, loopback sockets, the tokens the
// forwarder hands out, frames over raw sockets, and reading a process's RSS.
// Every socket here talks to 127.0.0.1 only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "wire/messages.h"
#include "wire/wire.h"

// ---------------------------------------------------------------- options

// "--name value" or "--name=value"; unknown options make the program stop
// with its usage line.
class bench_options {
  public:
    bench_options(int argc, char** argv, const char* usage);
    int64_t get_int(const char* name, int64_t fallback);
    std::string get_str(const char* name, const char* fallback);
    bool has_flag(const char* name);
    // Exits with the usage line when an option was given that nobody asked for.
    void finish();

  private:
    struct option {
        std::string name;
        std::string value;
        bool used = false;
    };
    std::vector<option> options_;
    const char* usage_;
    const char* program_;
};

[[noreturn]] void bench_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------- clocks and figures

uint64_t bench_now_ns();

struct latency_figures {
    uint64_t samples = 0;
    double p50_us = 0;
    double p99_us = 0;
    double p999_us = 0;
    double max_us = 0;
};

// Sorts `ns` in place.
latency_figures bench_percentiles(std::vector<uint64_t>& ns);

// ---------------------------------------------------------------- sockets

constexpr const char* BENCH_HOST = "127.0.0.1";

// A UDP socket bound to 127.0.0.1 on a port of the system's choice and
// connected to 127.0.0.1:server_port, so that only the server's datagrams
// arrive. Non-blocking when asked. Exits on failure.
int bench_udp_socket(uint16_t server_port, bool nonblocking);
// A TCP connection to 127.0.0.1:port with TCP no-delay set; blocking.
int bench_tcp_connect(uint16_t port);
void bench_set_nonblocking(int fd);
void bench_set_receive_timeout(int fd, int ms);
// A port on which both a TCP and a UDP socket can be bound just now.
uint16_t bench_free_port();

// ---------------------------------------------------------------- relay

// What the reference forwarder gives player i (0..255): the virtual address
// i + 1 and a token derived from the shared seed, so that the load generator
// needs no TCP side channel to learn them.
uint16_t forwarder_address(int i);
uint64_t forwarder_token(uint64_t seed, int i);

std::vector<uint8_t> relay_registration(uint16_t src_address, uint64_t token);
// A data datagram of `size` bytes (at least the 16-byte header).
std::vector<uint8_t> relay_datagram(uint16_t src_address, uint16_t dst_address, size_t size);

// ---------------------------------------------------------------- frames over raw sockets

std::vector<uint8_t> bench_frame(uint16_t type, uint32_t request_id, const std::vector<uint8_t>& payload);
// The payload, or the whole frame, of message Msg (wire/messages.h) with the
// fields of `record`.
template <class Msg, class Record>
std::vector<uint8_t> bench_payload(const Record& record) {
    wire_buf w;
    wire_writer_init(w);
    wire_put_payload<Msg>(w, record);
    std::vector<uint8_t> out;
    if (!w.err) out.assign(w.data, w.data + w.len);
    wire_free(w);
    return out;
}
template <class Msg, class Record>
std::vector<uint8_t> bench_message(uint32_t request_id, const Record& record) {
    return bench_frame(Msg::TYPE, request_id, bench_payload<Msg>(record));
}
std::vector<uint8_t> bench_hello_payload(uint64_t key, const char* name);
// Sends all bytes on a blocking socket; false on failure.
bool bench_send_all(int fd, const std::vector<uint8_t>& bytes);
// Reads one whole frame from a blocking socket within the socket's receive
// time-out; false on failure, close or time-out.
bool bench_read_frame(int fd, uint16_t& type, uint32_t& request_id, std::vector<uint8_t>& payload);
// A TCP connection that said hello (waiting up to timeout_ms for the reply);
// fails the benchmark when it cannot.
int bench_say_hello(uint16_t port, uint64_t key, const char* name, int timeout_ms);

// ---------------------------------------------------------------- processes

// Resident and peak resident set size of a process, in KiB; 0 when unknown.
uint64_t bench_rss_kib(int pid);
uint64_t bench_peak_rss_kib(int pid);
// CPU time a process has used in user and kernel mode, in seconds; a
// negative value when unknown.
double bench_cpu_seconds(int pid);
// The same for each of its threads, by thread id.
std::vector<std::pair<int, double>> bench_thread_cpu_seconds(int pid);
// Datagrams the kernel dropped on the UDP sockets bound to `port` (any local
// address) for a full receive buffer, from /proc/net/udp.
uint64_t bench_udp_drops(uint16_t port);
