// matchctl room ID: one room with its members and attributes.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "commands.h"
#include "session.h"
#include "text.h"

namespace {

// The 16 bits are the last two octets, high byte first: 258 (0x0102) gives 10.77.1.2.
std::string virtual_address_text(uint16_t a) {
    return "10.77." + std::to_string(a >> 8) + "." + std::to_string(a & 0xFF);
}

// An array of key/value objects, so the list's order and any repeated keys survive; an empty list
// gives [].
std::string bin_list_json(const bin_list& list) {
    // The count comes with the data, so it is capped at LIST_MAX_ENTRIES before it serves as a
    // loop bound over `entries`.
    uint16_t count = std::min<uint16_t>(list.count, LIST_MAX_ENTRIES);
    std::string out = "[";
    for (uint16_t i = 0; i < count; ++i) {
        const auto& e = list.entries[i];
        // The stored length is capped in the same way before it is used to read the value's bytes.
        uint32_t len = std::min<uint32_t>(e.len, ATTR_VALUE_MAX);
        out += format("%s{\"key\":%u,\"value\":%s}", i ? "," : "", e.key,
                      json_bytes(e.value.data(), len).c_str());
    }
    return out + "]";
}

std::string int_list_json(const int_list& list) {
    uint16_t count = std::min<uint16_t>(list.count, LIST_MAX_ENTRIES);
    std::string out = "[";
    for (uint16_t i = 0; i < count; ++i)
        out +=
            format("%s{\"key\":%u,\"value\":%u}", i ? "," : "", list.entries[i].key, list.entries[i].value);
    return out + "]";
}

// Prints nothing for an empty list, not even the title, whereas the JSON form keeps an empty
// array. `indent` goes before the title and the entries, which sit two columns deeper.
void print_bin_list(const char* title, const bin_list& list, const char* indent) {
    uint16_t count = std::min<uint16_t>(list.count, LIST_MAX_ENTRIES);
    if (count == 0) return;
    std::printf("%s%s:\n", indent, title);
    for (uint16_t i = 0; i < count; ++i) {
        const auto& e = list.entries[i];
        uint32_t len = std::min<uint32_t>(e.len, ATTR_VALUE_MAX);
        std::printf("%s  %5u = %s\n", indent, e.key, show_value(e.value.data(), len).c_str());
    }
}

void print_int_list(const char* title, const int_list& list) {
    uint16_t count = std::min<uint16_t>(list.count, LIST_MAX_ENTRIES);
    if (count == 0) return;
    std::printf("%s:\n", title);
    for (uint16_t i = 0; i < count; ++i)
        std::printf("  %5u = %u\n", list.entries[i].key, list.entries[i].value);
}

// Ownership is read from the member's own flag bit here, not by comparing with the room's
// owner_id. The 64-bit fields are cast because %llu needs exactly unsigned long long.
std::string member_json(const member_info& m) {
    bool owner = (m.member_flags & MEMBER_FLAG_OWNER) != 0;
    return format(
        "{\"member_id\":%u,%s,\"address\":\"%s\",\"game_port\":%u,\"team\":%u,\"owner\":%s,"
        "\"member_flags\":%u,\"player_kind\":%u,\"latency\":%u,\"player_key\":%llu,"
        "\"join_time\":%llu,\"attributes\":%s}",
        m.member_id, json_name_fields("name", member_name(m)).c_str(),
        virtual_address_text(m.virtual_address).c_str(), m.game_port, m.team, owner ? "true" : "false",
        m.member_flags, m.player_kind, m.latency, static_cast<unsigned long long>(m.player_key),
        static_cast<unsigned long long>(m.join_time), bin_list_json(m.member_attrs).c_str());
}

void print_member(const member_info& m) {
    bool owner = (m.member_flags & MEMBER_FLAG_OWNER) != 0;
    // The name is padded by pad_columns, not by a printf width, which would count bytes and shift
    // the columns for names with multi-byte characters. The widths follow the header in
    // print_room.
    std::printf("  %5u  %s  %-15s  %5u  %4u  %7u  %s\n", m.member_id,
                pad_columns(display_text(member_name(m)), 16).c_str(),
                virtual_address_text(m.virtual_address).c_str(), m.game_port, m.team, m.latency,
                owner ? "owner" : "");
    // The nine spaces are 2 + 5 + 2, the width before the name, so attributes line up under it.
    print_bin_list("attributes", m.member_attrs, "         ");
}

// Builds the object in pieces: the first format call opens it and leaves it unclosed, each list
// adds its own leading comma, and the return closes both the member array and the object.
std::string room_json(const room_info& room) {
    // The cap bounds the member loop alone. "members" below reports member_count as received, so
    // it can exceed the length of member_list.
    uint16_t count = std::min<uint16_t>(room.member_count, ROOM_MAX_MEMBERS);
    // May be null, in which case the owner's name is left empty while owner_id is still reported.
    const member_info* owner = find_owner(room);
    std::string out = format(
        "{\"ok\":true,\"room_id\":%llu,\"world\":%u,\"members\":%u,\"slots\":%u,\"flags\":%u,\"flag_names\":%"
        "s,"
        "\"password\":%s,\"owner_id\":%u,%s,\"creator_value\":%llu,\"room_value\":%llu,"
        "\"param1\":%u,\"param2\":%u,\"param3\":%u",
        static_cast<unsigned long long>(room.room_id), room.world, room.member_count, room.slots, room.flags,
        json_string(flag_names(room.flags)).c_str(), room.has_password ? "true" : "false", room.owner_id,
        json_name_fields("owner", owner ? member_name(*owner) : "").c_str(),
        static_cast<unsigned long long>(room.creator_value), static_cast<unsigned long long>(room.room_value),
        room.param1, room.param2, room.param3);
    out += ",\"room_attrs\":" + bin_list_json(room.room_attrs);
    out += ",\"extra_attrs\":" + bin_list_json(room.extra_attrs);
    out += ",\"search_attrs\":" + bin_list_json(room.search_attrs);
    out += ",\"search_ints\":" + int_list_json(room.search_ints);
    out += ",\"member_list\":[";
    for (uint16_t i = 0; i < count; ++i)
        out += (i ? "," : "") + member_json(room.members[i]);
    return out + "]}";
}

// The text counterpart of room_json: a field added to one usually belongs in the other too. Names
// pass through display_text before they reach the terminal.
void print_room(const room_info& room) {
    uint16_t count = std::min<uint16_t>(room.member_count, ROOM_MAX_MEMBERS);
    const member_info* owner = find_owner(room);
    std::printf("room      %llu\n", static_cast<unsigned long long>(room.room_id));
    std::printf("world     %u\n", room.world);
    std::printf("members   %u/%u\n", room.member_count, room.slots);
    // Shows the names and the raw value together, so bits can be read off even where flag_names
    // has no word for them; %#x prints a plain 0 for zero.
    std::printf("flags     %s (%#x)\n", flag_names(room.flags).c_str(), room.flags);
    std::printf("password  %s\n", room.has_password ? "yes" : "no");
    std::printf("owner     %u %s\n", room.owner_id, owner ? display_text(member_name(*owner)).c_str() : "");
    std::printf("values    creator %llu, room %llu\n", static_cast<unsigned long long>(room.creator_value),
                static_cast<unsigned long long>(room.room_value));
    std::printf("params    %u %u %u\n", room.param1, room.param2, room.param3);
    print_bin_list("room attributes", room.room_attrs, "");
    print_bin_list("extra attributes", room.extra_attrs, "");
    print_bin_list("search attributes", room.search_attrs, "");
    print_int_list("search numbers", room.search_ints);
    std::printf("members:\n  %5s  %-16s  %-15s  %5s  %4s  %7s\n", "id", "name", "address", "port", "team",
                "latency");
    for (uint16_t i = 0; i < count; ++i)
        print_member(room.members[i]);
}

}  // namespace

// Checks the arguments before it connects, then makes one get_room request. A failed session
// returns open_session's own exit code, a failed request EXIT_FAILED.
int run_room(const ctl_options& o) {
    std::vector<std::pair<std::string, std::string>> opts;
    std::vector<std::string> words;
    std::string problem;
    // With an empty allowed list every option is refused as unknown, and the reason is then in
    // `problem`. It stays empty when the number of words is wrong.
    if (!command_options(o, {}, opts, words, problem) || words.size() != 1)
        return report_failure(o, EXIT_USAGE, problem.empty() ? "room needs exactly one room ID" : problem);
    char* end = nullptr;
    // Must be cleared first: strtoull sets errno on overflow but doesn't reset it on success.
    errno = 0;
    // Reads the full unsigned 64-bit range; parse_number stops at the largest long long, half of
    // that.
    unsigned long long id = std::strtoull(words[0].c_str(), &end, 10);
    // strtoull would accept both of the first two cases: an empty word reads as 0 with nothing
    // left over, and "-1" wraps to 18446744073709551615 without an error.
    if (words[0].empty() || words[0][0] == '-' || *end != '\0' || errno != 0)
        return report_failure(o, EXIT_USAGE, "room ID must be a number, not \"" + words[0] + "\"");
    session s;
    std::string reason;
    // Passes 0 where run_ping passes its UDP port, as no UDP socket is opened here.
    if (int rc = open_session(o, s, 0, reason); rc != EXIT_HEALTHY) return report_failure(o, rc, reason);
    std::unique_ptr<room_info> room;
    auto r = s.tcp.get_room(id, room);
    // `room` may be dereferenced only after this check has passed.
    if (!r) return report_failure(o, EXIT_FAILED, "room " + std::to_string(id) + ": " + client_describe(r));
    if (o.json)
        std::printf("%s\n", room_json(*room).c_str());
    else
        print_room(*room);
    return EXIT_HEALTHY;
}
