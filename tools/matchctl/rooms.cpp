// matchctl rooms: every room of the paged search, one line (or one JSON
// object) each.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "session.h"
#include "text.h"

namespace {

// The owner part comes from json_name_fields without braces of its own, so it drops straight into
// this object as "owner" and "owner_hex". A room whose owner was not found has an empty name
// there, and both fields stay present but empty. A room with no flags gives flag_names "-", not an
// empty string.
std::string room_row_json(const room_row& room) {
    return format(
        "{\"room_id\":%llu,\"world\":%u,\"members\":%u,\"slots\":%u,\"flags\":%u,\"flag_names\":%s,"
        "\"password\":%s,%s}",
        static_cast<unsigned long long>(room.room_id), room.world, room.members, room.slots, room.flags,
        json_string(flag_names(room.flags)).c_str(), room.password ? "true" : "false",
        json_name_fields("owner", room.owner).c_str());
}

void print_room_row(const room_row& room) {
    // Joined before printing so that the pair pads as one column: 3 members of 8 slots become
    // "3/8", filled up to seven characters.
    std::string members = std::to_string(room.members) + "/" + std::to_string(room.slots);
    std::printf("%-10llu %5u  %-7s  %-24s  %-8s  %s\n", static_cast<unsigned long long>(room.room_id),
                room.world, members.c_str(), flag_names(room.flags).c_str(), room.password ? "yes" : "no",
                display_text(room.owner).c_str());
}

}  // namespace

int run_rooms(const ctl_options& o) {
    std::vector<std::pair<std::string, std::string>> opts;
    std::vector<std::string> words;
    std::string problem;
    // The problem text is empty when command_options gave no reason of its own, as with mere extra
    // words, and the general usage text then stands in.
    if (!command_options(o, {"--world"}, opts, words, problem) || !words.empty())
        return report_failure(o, EXIT_USAGE,
                              problem.empty() ? "rooms takes no arguments besides --world N" : problem);
    // Stays 0 without --world, and collect_rooms takes 0 as every world, so "--world 0" and no
    // option at all ask for the same list.
    long long world = 0;
    for (const auto& [name, value] : opts) {
        // The upper bound is the largest uint32_t, so the cast in the search call below cannot cut
        // the number short.
        if (!parse_number(value, 0, 0xFFFFFFFFll, world))
            return report_failure(o, EXIT_USAGE, "--world must be a number from 0 to 4294967295");
    }
    session s;
    std::string reason;
    // The game port is 0 because this command opens no UDP socket; status passes its real local
    // port here.
    if (int rc = open_session(o, s, 0, reason); rc != EXIT_HEALTHY) return report_failure(o, rc, reason);

    std::vector<room_row> rows;
    // All pages are gathered before anything is printed. A failure on a later page therefore gives
    // only the error, never half a table or a broken JSON object.
    auto r = collect_rooms(s, static_cast<uint32_t>(world), rows);
    if (!r) return report_failure(o, EXIT_FAILED, "search failed: " + client_describe(r));
    if (o.json) {
        std::string out = "{\"ok\":true,\"rooms\":[";
        for (size_t i = 0; i < rows.size(); ++i)
            out += (i ? "," : "") + room_row_json(rows[i]);
        std::printf("%s],\"count\":%zu}\n", out.c_str(), rows.size());
        return EXIT_HEALTHY;
    }
    // These widths must match those in print_room_row, or the headings drift from their columns.
    std::printf("%-10s %5s  %-7s  %-24s  %-8s  %s\n", "room", "world", "members", "flags", "password",
                "owner");
    for (const auto& row : rows)
        print_room_row(row);
    std::printf("%zu room%s\n", rows.size(), rows.size() == 1 ? "" : "s");
    return EXIT_HEALTHY;
}
