// matchctl status: hello, world summary, room list and a UDP registration
// round trip; the rooms and members per world; healthy when TCP and UDP
// both answer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "session.h"
#include "text.h"

namespace {

// The tally of one world. The report's total uses the same type, with its world left at 0 and not
// printed.
struct world_count {
    uint32_t world = 0;
    uint32_t rooms = 0;
    uint32_t members = 0;
};

// Filled in by run_status and check_tcp and then only read by print_status. The error texts
// explain a flag that stayed false, and the times mean something only beside a flag that is true.
struct status_report {
    bool tcp = false;
    bool udp = false;
    std::string tcp_error;
    std::string udp_error;
    double hello_ms = 0;
    double udp_ms = 0;
    // From the room list, so that every room in use counts, whatever its world.
    std::vector<world_count> worlds;
    world_count total;
};

// Adds each room both to its world's entry and to the total. Rooms in worlds 7, 0 and 7 with 3, 2
// and 1 members give world 0 one room and 2 members, world 7 two rooms and 4 members, and a total
// of 3 rooms and 6 members.
void count_rooms(const std::vector<room_row>& rows, status_report& st) {
    for (const auto& row : rows) {
        auto it = std::find_if(st.worlds.begin(), st.worlds.end(),
                               [&row](const world_count& w) { return w.world == row.world; });
        // Inserting may move the vector's storage, so the iterator is taken from insert's return
        // value; the old one could no longer be used.
        if (it == st.worlds.end()) it = st.worlds.insert(st.worlds.end(), world_count{row.world, 0, 0});
        it->rooms++;
        it->members += row.members;
        st.total.rooms++;
        st.total.members += row.members;
    }
    // Ordered by number so that the output does not depend on the order in which the search
    // returned the rooms.
    std::sort(st.worlds.begin(), st.worlds.end(),
              [](const world_count& a, const world_count& b) { return a.world < b.world; });
}

void print_status(const ctl_options& o, const session& s, const status_report& st) {
    bool healthy = st.tcp && st.udp;
    if (o.json) {
        std::string out =
            format("{\"ok\":%s,\"host\":%s,\"port\":%u,\"healthy\":%s,\"tcp\":%s,\"udp\":%s",
                   healthy ? "true" : "false", json_string(o.host).c_str(), o.port,
                   healthy ? "true" : "false", st.tcp ? "true" : "false", st.udp ? "true" : "false");
        // Always EXIT_FAILED, which is also what run_status returns when either check fails, even
        // if open_session gave a more specific code.
        if (!healthy) out += format(",\"exit_code\":%d", EXIT_FAILED);
        if (!st.tcp_error.empty()) out += ",\"tcp_error\":" + json_string(st.tcp_error);
        if (!st.udp_error.empty()) out += ",\"udp_error\":" + json_string(st.udp_error);
        // Tests the whole TCP check, not just the hello: when the hello worked but the room search
        // failed, the server's name and port are left out as well.
        if (st.tcp) {
            out += "," + json_name_fields("server_name", s.hello.server_name);
            out += format(",\"server_port\":%u,\"hello_ms\":%.3f", s.hello.server_port, st.hello_ms);
        }
        if (st.udp) out += format(",\"udp_echo_ms\":%.3f", st.udp_ms);
        out += ",\"worlds\":[";
        for (size_t i = 0; i < st.worlds.size(); ++i) {
            const auto& w = st.worlds[i];
            // "players" is the same count under its earlier name, kept for
            // the scripts that read it.
            out += format("%s{\"world\":%u,\"rooms\":%u,\"members\":%u,\"players\":%u}", i ? "," : "",
                          w.world, w.rooms, w.members, w.members);
        }
        // Both branches close the worlds array. The totals appear only after a full room list,
        // since zeros after a failure would read as an empty server.
        if (st.tcp)
            out += format("],\"rooms_in_use\":%u,\"room_members\":%u", st.total.rooms, st.total.members);
        else
            out += "]";
        std::printf("%s}\n", out.c_str());
        return;
    }
    std::printf("server  %s:%u", display_text(o.host).c_str(), o.port);
    if (st.tcp) std::printf("  \"%s\"", display_text(s.hello.server_name).c_str());
    std::printf("\n");
    if (st.tcp)
        std::printf("tcp     ok (hello %.3f ms)\n", st.hello_ms);
    else
        std::printf("tcp     FAILED: %s\n", display_text(st.tcp_error).c_str());
    if (st.udp)
        std::printf("udp     ok (echo %.3f ms)\n", st.udp_ms);
    else
        std::printf("udp     FAILED: %s\n", display_text(st.udp_error).c_str());
    if (st.tcp) {
        std::printf("world   rooms  members\n");
        for (const auto& w : st.worlds)
            std::printf("%5u  %6u  %7u\n", w.world, w.rooms, w.members);
        std::printf("total  %6u  %7u   (rooms in use, every world)\n", st.total.rooms, st.total.members);
    }
    std::printf("%s\n", healthy ? "healthy" : "NOT healthy");
}

// TCP is healthy when hello, the world summary and the room list all answer.
void check_tcp(session& s, status_report& st) {
    // Only whether this request is answered counts. The numbers shown come from the room rows
    // gathered next.
    std::vector<world_entry> summary;
    auto r = s.tcp.world_summary(summary);
    if (!r) {
        st.tcp_error = "world summary: " + client_describe(r);
        return;
    }
    std::vector<room_row> rows;
    r = collect_rooms(s, 0, rows);
    if (!r) {
        st.tcp_error = "room search: " + client_describe(r);
        return;
    }
    // Reached only with the complete list, so a search that broke off leaves no partial counts in
    // the report.
    count_rooms(rows, st);
    st.tcp = true;
}

}  // namespace

// Runs both checks as far as they can go and prints a single report at the end, so a failure on
// one side does not hide the state of the other.
int run_status(const ctl_options& o) {
    session s;
    status_report st;
    relay_client udp;
    // The UDP socket is opened before the hello because the hello tells the server its local port.
    // If opening fails, the reason is kept and the TCP check still runs.
    auto opened = udp.open(o.host, o.port);
    if (!opened) st.udp_error = client_describe(opened);
    int rc = open_session(o, s, udp.local_port(), st.tcp_error);
    if (rc == EXIT_HEALTHY) {
        st.hello_ms = s.hello_ms;
        check_tcp(s, st);
    }
    // Depends on the hello's result, not on st.tcp: the registration needs just the address and
    // token from the hello, so it is tried even when the room search failed.
    if (rc == EXIT_HEALTHY && udp.is_open()) {
        auto start = std::chrono::steady_clock::now();
        auto r = udp.register_endpoint(s.hello.virtual_address, s.hello.relay_token, udp.local_port(),
                                       std::nullopt, o.timeout_ms);
        st.udp_ms = elapsed_ms(start);
        st.udp = static_cast<bool>(r);
        if (!r) st.udp_error = "registration echo: " + client_describe(r);
    } else if (st.udp_error.empty()) {
        // Set only when no earlier reason exists, so a failed open keeps its own text.
        st.udp_error = "not tried: no relay token without a hello";
    }
    print_status(o, s, st);
    return st.tcp && st.udp ? EXIT_HEALTHY : EXIT_FAILED;
}
