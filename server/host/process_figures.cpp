// The standard process figures of the metrics (CPU time, memory, open files,
// start time), read from the operating system when a scrape asks for them.
#include <cstdio>
#include <cstring>

#include "metrics.h"
#include "platform.h"

#ifdef _WIN32
#include <windows.h>

#include <psapi.h>

namespace {

double seconds_of(const FILETIME& t) {
    ULARGE_INTEGER v;
    v.LowPart = t.dwLowDateTime;
    v.HighPart = t.dwHighDateTime;
    return static_cast<double>(v.QuadPart) / 1e7;  // 100 ns units
}

}  // namespace

process_figures read_process_figures() {
    process_figures p;
    HANDLE self = GetCurrentProcess();
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
        p.cpu_seconds = seconds_of(kernel) + seconds_of(user);
        constexpr double UNIX_EPOCH_AS_FILETIME_SECONDS = 11644473600.0;
        p.start_time_seconds = seconds_of(created) - UNIX_EPOCH_AS_FILETIME_SECONDS;
    }
    PROCESS_MEMORY_COUNTERS memory;
    if (K32GetProcessMemoryInfo(self, &memory, sizeof memory)) {
        p.resident_bytes = static_cast<double>(memory.WorkingSetSize);
        p.virtual_bytes = static_cast<double>(memory.PagefileUsage);
    }
    DWORD handles = 0;
    if (GetProcessHandleCount(self, &handles)) p.open_fds = handles;
    return p;
}

#else
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The seconds since the epoch at which the machine booted, from /proc/stat.
double boot_time_seconds() {
    FILE* f = fopen("/proc/stat", "r");
    if (!f) return -1;
    char line[256];
    double btime = -1;
    while (fgets(line, sizeof line, f)) {
        unsigned long long v = 0;
        if (sscanf(line, "btime %llu", &v) == 1) {
            btime = static_cast<double>(v);
            break;
        }
    }
    fclose(f);
    return btime;
}

void read_stat(process_figures& p) {
    FILE* f = fopen("/proc/self/stat", "r");
    if (!f) return;
    char text[1024];
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = 0;
    // The command name in parentheses may hold blanks; the fields after it do not.
    const char* after = strrchr(text, ')');
    if (!after) return;
    unsigned long long utime = 0, stime = 0, start = 0, vsize = 0;
    long long rss = 0;
    // Fields 3 (state) to 24 (rss); see proc(5).
    int got =
        sscanf(after + 2,
               "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d %*d %*d %llu %llu %lld",
               &utime, &stime, &start, &vsize, &rss);
    if (got != 5) return;
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    p.cpu_seconds = static_cast<double>(utime + stime) / ticks;
    p.virtual_bytes = static_cast<double>(vsize);
    p.resident_bytes = static_cast<double>(rss) * static_cast<double>(sysconf(_SC_PAGESIZE));
    double boot = boot_time_seconds();
    if (boot >= 0) p.start_time_seconds = boot + static_cast<double>(start) / ticks;
}

double count_open_fds() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    double n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the directory stream's own descriptor
}

}  // namespace

process_figures read_process_figures() {
    process_figures p;
    read_stat(p);
    p.open_fds = count_open_fds();
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        p.max_fds = static_cast<double>(limit.rlim_cur);
    return p;
}
#endif
