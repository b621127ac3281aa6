// Helpers of the load generators; see load_util.h.
#include "load_util.h"

#include "server/core/wire_records.h"
#include "tests/port_range.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------- options

bench_options::bench_options(int argc, char** argv, const char* usage) : usage_(usage), program_(argv[0]) {
    // Accepts --name=value, --name value and a bare --name. Nothing is checked against a list of
    // known names here; that happens in finish(), once the program has asked for its options.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0)
            bench_fail("unexpected argument %s\nusage: %s %s", a.c_str(), program_, usage_);
        option o;
        size_t eq = a.find('=');
        if (eq != std::string::npos) {
            // For --port=80 the '=' is at index 6, so the name is the 4 characters from index 2,
            // "port", and the value is "80".
            o.name = a.substr(2, eq - 2);
            o.value = a.substr(eq + 1);
        } else {
            o.name = a.substr(2);
            // The next word becomes the value unless it starts with "--", so "-5" is taken as a
            // value. A value that itself starts with "--" needs the '=' form.
            if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) o.value = argv[++i];
        }
        options_.push_back(o);
    }
}

// Reads through get_str(), which also marks the option as used. An absent option and one without a
// value both give the fallback. Base 0 lets strtoll() read 0x10 as 16, and 010 as octal 8.
int64_t bench_options::get_int(const char* name, int64_t fallback) {
    std::string v = get_str(name, "");
    if (v.empty()) return fallback;
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 0);
    // Parsing must reach the end of the text: "15s" stops at the 's' and is refused.
    if (!end || *end) bench_fail("--%s needs a number, not %s", name, v.c_str());
    return n;
}

// The first option of that name wins. A repeated one stays unused, so finish() stops the program
// on it. An option given without a value returns an empty string, not the fallback.
std::string bench_options::get_str(const char* name, const char* fallback) {
    for (auto& o : options_)
        if (o.name == name) {
            o.used = true;
            return o.value;
        }
    return fallback;
}

// Only the presence of the name counts; a value given with it is ignored, so --x=0 is still set.
bool bench_options::has_flag(const char* name) {
    for (auto& o : options_)
        if (o.name == name) {
            o.used = true;
            return true;
        }
    return false;
}

// Call this after the last get_int(), get_str() or has_flag(): an option that none of them asked
// for by then counts as unknown.
void bench_options::finish() {
    for (auto& o : options_)
        if (!o.used) bench_fail("unknown option --%s\nusage: %s %s", o.name.c_str(), program_, usage_);
}

// Does not return, and callers rely on that by carrying on without a check after it.
void bench_fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("error: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::exit(1);
}

// ---------------------------------------------------------------- clocks and figures

uint64_t bench_now_ns() {
    // The steady clock does not jump when the system time is set. Its starting point is arbitrary,
    // so only differences between two readings mean anything.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Sorts the caller's vector in place, so the order of the samples is lost. With no samples it
// returns before indexing, with only the count set.
latency_figures bench_percentiles(std::vector<uint64_t>& ns) {
    latency_figures f;
    f.samples = ns.size();
    if (ns.empty()) return f;
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) {
        // Rounds to the nearest rank. With 10 samples p50 takes index 5 (4.5 + 0.5) and p99 index
        // 9 (8.91 + 0.5, cut), which is the maximum: high percentiles need many samples to differ
        // from it.
        size_t i = static_cast<size_t>(q * static_cast<double>(ns.size() - 1) + 0.5);
        return static_cast<double>(ns[std::min(i, ns.size() - 1)]) / 1000.0;
    };
    f.p50_us = at(0.50);
    f.p99_us = at(0.99);
    f.p999_us = at(0.999);
    f.max_us = static_cast<double>(ns.back()) / 1000.0;
    return f;
}

// ---------------------------------------------------------------- sockets

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

void bench_set_nonblocking(int fd) {
    // Reads the current flags first, as F_SETFL replaces the whole set and would otherwise clear
    // the others.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void bench_set_receive_timeout(int fd, int ms) {
    // 1500 ms becomes 1 s and 500000 us. Zero means no timeout at all. When the time runs out
    // recv() fails, which read_exact() reports as false.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int bench_udp_socket(uint16_t server_port, bool nonblocking) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) bench_fail("udp socket: %s", std::strerror(errno));
    int big = 4 << 20;  // the generator's sockets must not be where datagrams get lost
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    // Port 0 lets the kernel choose a free local port, so several sockets can be opened side by
    // side.
    sockaddr_in local = loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        bench_fail("udp bind: %s", std::strerror(errno));
    sockaddr_in server = loopback(server_port);
    // Connecting a UDP socket sends nothing; it fixes the peer, so send() needs no address and
    // datagrams from other senders are not delivered.
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
        bench_fail("udp connect: %s", std::strerror(errno));
    if (nonblocking) bench_set_nonblocking(fd);
    return fd;
}

int bench_tcp_connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) bench_fail("tcp socket: %s", std::strerror(errno));
    sockaddr_in server = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
        bench_fail("tcp connect to port %u: %s", static_cast<unsigned>(port), std::strerror(errno));
    // Turns off Nagle's algorithm, which could hold back a small frame until earlier data is
    // acknowledged and so distort reply times.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

uint16_t bench_free_port() {
    // Released at once: run.sh passes the number on to a program it starts.
    uint16_t port = held_port::pick().number();
    if (port == 0) bench_fail("no free port for TCP and UDP");
    return port;
}

// ---------------------------------------------------------------- relay

uint16_t forwarder_address(int i) {
    // Addresses start at 1, which leaves 0 unassigned; i must stay below 65535, where the cast
    // would wrap to 0.
    return static_cast<uint16_t>(i + 1);
}

uint64_t forwarder_token(uint64_t seed, int i) {
    // splitmix64: distinct, never-zero-in-practice tokens from one seed
    uint64_t z = seed + 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(i + 1);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // The same seed and index give the same token on each call, so it need not be stored. A zero
    // result is replaced by 1.
    return z ? z : 1;
}

std::vector<uint8_t> relay_registration(uint16_t src_address, uint64_t token) {
    relay_header h{RELAY_MAGIC, src_address, 0, 0, 0, 0, RELAY_REGISTER, RELAY_VERSION};
    // game port 0: keep the port given at hello
    return bench_payload<wire_msg::relay_registration>(
        server_msg::relay_registration{h, token, 0, std::nullopt});
}

std::vector<uint8_t> relay_datagram(uint16_t src_address, uint16_t dst_address, size_t size) {
    // A size below RELAY_HEADER_SIZE is raised to it, so the header fits. Packing the header then
    // overwrites the front, and the 0xab bytes that remain are the payload.
    std::vector<uint8_t> d(std::max<size_t>(size, RELAY_HEADER_SIZE), 0xab);
    relay_header h{RELAY_MAGIC, src_address, dst_address, 0, 0, 0, RELAY_DATA, RELAY_VERSION};
    wire_relay_pack(d.data(), h);
    return d;
}

// ---------------------------------------------------------------- frames over raw sockets

std::vector<uint8_t> bench_frame(uint16_t type, uint32_t request_id, const std::vector<uint8_t>& payload) {
    wire_buf w;
    wire_writer_init(w);
    wire_begin(w, type, request_id);
    wire_put_bytes(w, payload.data(), payload.size());
    wire_finish(w);
    std::vector<uint8_t> out;
    // Copies the bytes out before wire_free() releases them. If encoding failed the result is an
    // empty vector.
    if (!w.err) out.assign(w.data, w.data + w.len);
    wire_free(w);
    return out;
}

std::vector<uint8_t> bench_hello_payload(uint64_t key, const char* name) {
    server_msg::hello hello{wire_msg::PROTOCOL_VERSION, key, {}, 0, 0, 0};
    // Cuts a name that is too long for the field and still ends it with a zero byte.
    std::snprintf(hello.name, sizeof hello.name, "%s", name);
    return bench_payload<wire_msg::hello>(hello);
}

// One send() may take only part of the bytes, so it repeats from where the last one stopped.
// MSG_NOSIGNAL turns a closed connection into a false result instead of a SIGPIPE that would end
// the process. On a nonblocking socket a full buffer also gives false, perhaps after part of a
// frame has gone out.
bool bench_send_all(int fd, const std::vector<uint8_t>& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

namespace {

// False on a closed connection, an error or a timeout. Bytes read before that are not put back, so
// the stream may then be in the middle of a frame.
bool read_exact(int fd, uint8_t* dst, size_t n) {
    size_t at = 0;
    while (at < n) {
        ssize_t got = recv(fd, dst + at, n - at, 0);
        if (got <= 0) return false;
        at += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

bool bench_read_frame(int fd, uint16_t& type, uint32_t& request_id, std::vector<uint8_t>& payload) {
    uint8_t header[WIRE_HEADER_SIZE];
    if (!read_exact(fd, header, sizeof header)) return false;
    wire_frame f;
    // Only the header is passed in, so just a negative result is a failure here; the length left
    // in f tells how much payload to read next.
    if (wire_cut_frame(header, sizeof header, f) < 0) return false;
    type = f.type;
    request_id = f.request_id;
    payload.resize(f.payload_len);
    // A frame without payload is complete already, and reading on would wait for the next one.
    return payload.empty() || read_exact(fd, payload.data(), payload.size());
}

// ---------------------------------------------------------------- processes

namespace {

// The field name includes its colon, so it matches one whole label. strtoull() skips the blanks
// before the number and stops at the unit after it. The result is 0 when the file cannot be opened
// or lacks the field.
uint64_t status_field_kib(int pid, const char* field) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    char line[256];
    uint64_t kib = 0;
    size_t flen = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, flen) == 0) kib = std::strtoull(line + flen, nullptr, 10);
    std::fclose(f);
    return kib;
}

}  // namespace

uint64_t bench_rss_kib(int pid) {
    return status_field_kib(pid, "VmRSS:");
}
uint64_t bench_peak_rss_kib(int pid) {
    // VmHWM is the kernel's high-water mark of resident memory, so it does not fall when memory is
    // given back.
    return status_field_kib(pid, "VmHWM:");
}

namespace {

double stat_cpu_seconds(const char* path) {
    FILE* f = std::fopen(path, "r");
    if (!f) return -1;
    char line[1024];
    bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    // The command name may hold spaces and parentheses: fields count from the last ')'.
    const char* p = got ? std::strrchr(line, ')') : nullptr;
    if (!p) return -1;
    unsigned long long utime = 0, stime = 0;
    // After ')': state is field 3; utime and stime are fields 14 and 15.
    if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return -1;
    // The kernel counts in clock ticks: at 100 ticks a second, 250 user and 50 system ticks give
    // 3.0 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

// Covers all threads of the process since it started, so a load figure is the difference of two
// calls. It is -1 when the process cannot be read.
double bench_cpu_seconds(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    return stat_cpu_seconds(path);
}

std::vector<std::pair<int, double>> bench_thread_cpu_seconds(int pid) {
    std::vector<std::pair<int, double>> out;
    char dir[64];
    std::snprintf(dir, sizeof dir, "/proc/%d/task", pid);
    DIR* d = opendir(dir);
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        int tid = std::atoi(e->d_name);
        // Skips "." and "..", for which atoi() gives 0.
        if (tid <= 0) continue;
        char path[96];
        std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", pid, tid);
        double cpu = stat_cpu_seconds(path);
        // A thread can end between the directory listing and the reading of its file; it is then
        // left out.
        if (cpu >= 0) out.emplace_back(tid, cpu);
    }
    closedir(d);
    return out;
}

uint64_t bench_udp_drops(uint16_t port) {
    FILE* f = std::fopen("/proc/net/udp", "r");
    if (!f) return 0;
    char line[512];
    uint64_t drops = 0;
    std::fgets(line, sizeof line, f);  // the column names
    while (std::fgets(line, sizeof line, f)) {
        unsigned local_port = 0;
        unsigned long long n = 0;
        // sl, local address:port, ... and drops as the 13th column.
        if (std::sscanf(line, " %*s %*x:%x %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu", &local_port, &n) !=
            2)
            continue;
        // Adds up, since several sockets can be bound to the same port. The file prints ports in
        // hexadecimal, hence %x above: 1F90 is 8080.
        if (local_port == port) drops += n;
    }
    std::fclose(f);
    return drops;
}

// Returns a connected socket whose hello has been answered; the caller has to close it. The
// receive timeout stays in force for later reads. Any failure ends the program, including another
// kind of frame arriving before the reply.
int bench_say_hello(uint16_t port, uint64_t key, const char* name, int timeout_ms) {
    int fd = bench_tcp_connect(port);
    bench_set_receive_timeout(fd, timeout_ms);
    if (!bench_send_all(fd, bench_frame(MSG_HELLO, 1, bench_hello_payload(key, name))))
        bench_fail("hello not sent");
    uint16_t type = 0;
    uint32_t id = 0;
    std::vector<uint8_t> payload;
    if (!bench_read_frame(fd, type, id, payload) || type != MSG_HELLO_REPLY) bench_fail("hello not answered");
    return fd;
}
