// The host's view of players and rooms: copied under the server mutex, link
// figures read outside it, rendered as JSON for /status and as histograms for
// /metrics.
#include "host_view.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "metrics.h"

namespace {

std::string virtual_address_text(uint16_t a) {
    char text[24];
    snprintf(text, sizeof text, "10.77.%u.%u", static_cast<unsigned>(a >> 8),
             static_cast<unsigned>(a & 0xFF));
    return text;
}

// The connection id of the member's slot, 0 when it has none.
uint64_t member_connection(const room_slot& room, uint16_t index) {
    const client_slot& c = S.clients[room.member_slots[index] % MAX_CLIENTS];
    return c.in_use && c.room_id == room.info.room_id ? c.accept_seq : 0;
}

void fill_room(room_row& row, const room_slot& room) {
    row = room_row{};
    row.room_id = room.info.room_id;
    row.world = room.info.world;
    row.slots = room.info.slots;
    row.flags = room.info.flags;
    row.password = room.info.has_password != 0;
    row.member_count = std::min<uint16_t>(room.info.member_count, ROOM_MAX_MEMBERS);
    for (uint16_t i = 0; i < row.member_count; ++i) {
        row.members[i] = member_connection(room, i);
        if (room.info.members[i].member_id == room.info.owner_id) row.owner = row.members[i];
    }
}

void fill_player(player_row& row, const client_slot& c, uint64_t now_ms) {
    row = player_row{};
    row.id = c.accept_seq;
    row.slot = static_cast<uint16_t>(slot_index(c));
    row.socket = c.socket;
    memcpy(row.name, c.name, sizeof row.name);
    row.name[sizeof row.name - 1] = '\0';
    row.virtual_address = c.virtual_address;
    row.room_id = c.room_id;
    row.member_id = c.member_id;
    row.reported_latency = c.latency;
    row.udp_registered = c.udp_known != 0;
    row.connected_ms = now_ms >= c.accepted_ms ? now_ms - c.accepted_ms : 0;
    row.queued_output = queued_output(c);
    row.relay = player_stats_read(row.slot);
}

// Figures the platform does not report are null, not 0: Windows gives no
// variation, no retransmission time-out and no unsent bytes.
void append_link_json(std::string& out, const net_link_info& link) {
    if (!link.known) {
        out += ",\"link\":null";
        return;
    }
#ifdef _WIN32
    constexpr bool FULL_FIGURES = false;
#else
    constexpr bool FULL_FIGURES = true;
#endif
    append_format(out,
                  ",\"link\":{\"rtt_ms\":%.3f,\"retransmits\":%" PRIu64
                  ",\"unacked_bytes\":%u,\"acked_bytes\":%" PRIu64,
                  link.rtt_us / 1000.0, link.retransmitted, link.unacked_bytes, link.bytes_acked);
    if (FULL_FIGURES)
        append_format(out, ",\"rtt_var_ms\":%.3f,\"rto_ms\":%u,\"unsent_bytes\":%u}",
                      link.rtt_var_us / 1000.0, link.rto_ms, link.unsent_bytes);
    else
        out += ",\"rtt_var_ms\":null,\"rto_ms\":null,\"unsent_bytes\":null}";
}

void append_drops_json(std::string& out, const player_relay_figures& relay) {
    uint64_t total = 0;
    for (uint64_t n : relay.dropped)
        total += n;
    append_format(out, ",\"dropped\":%" PRIu64 ",\"dropped_by_reason\":{", total);
    bool first = true;
    for (int r = 0; r < RELAY_DROP_REASONS; ++r) {
        if (relay.dropped[r] == 0) continue;
        append_format(out, "%s\"%s\":%" PRIu64, first ? "" : ",",
                      relay_drop_reason_name(static_cast<relay_drop_reason>(r)), relay.dropped[r]);
        first = false;
    }
    out += '}';
}

void append_player_json(std::string& out, const player_row& p) {
    append_format(out, "{\"id\":%" PRIu64 ",\"slot\":%u,\"name\":", p.id, p.slot);
    append_json_string(out, p.name, strnlen(p.name, sizeof p.name));
    out += ",\"name_shown\":";
    append_shown_name(out, p.name, strnlen(p.name, sizeof p.name));
    append_format(out,
                  ",\"address\":\"%s\",\"room_id\":%" PRIu64
                  ",\"member_id\":%u,\"connected_s\":%.3f"
                  ",\"reported_latency\":%u,\"udp_registered\":%s,\"output_queued_bytes\":%" PRIu64,
                  virtual_address_text(p.virtual_address).c_str(), p.room_id, p.room_id ? p.member_id : 0,
                  static_cast<double>(p.connected_ms) / 1000, p.reported_latency,
                  p.udp_registered ? "true" : "false", p.queued_output);
    append_format(out,
                  ",\"sent_datagrams\":%" PRIu64 ",\"sent_bytes\":%" PRIu64 ",\"received_datagrams\":%" PRIu64
                  ",\"received_bytes\":%" PRIu64 ",\"registrations\":%" PRIu64,
                  p.relay.datagrams_from, p.relay.bytes_from, p.relay.datagrams_to, p.relay.bytes_to,
                  p.relay.registrations);
    append_drops_json(out, p.relay);
    append_link_json(out, p.link);
    out += '}';
}

void append_room_json(std::string& out, const room_row& r) {
    append_format(out,
                  "{\"room_id\":%" PRIu64
                  ",\"world\":%u,\"slots\":%u,\"flags\":%u,\"password\":%s,\"owner\":%" PRIu64
                  ",\"members\":[",
                  r.room_id, r.world, r.slots, r.flags, r.password ? "true" : "false", r.owner);
    for (uint16_t i = 0; i < r.member_count; ++i)
        append_format(out, "%s%" PRIu64, i ? "," : "", r.members[i]);
    out += "]}";
}

// A histogram of one figure over the players now: a snapshot, not a count of
// observations, so it is read as it is (histogram_quantile without rate).
template <size_t N, class Value>
void snapshot_histogram(std::string& out, const char* name, const char* help,
                        const std::array<double, N>& bounds, const host_view& view, Value value) {
    append_format(out, "# HELP %s %s\n# TYPE %s histogram\n", name, help, name);
    std::array<uint64_t, N + 1> counts{};
    double sum = 0;
    for (uint32_t i = 0; i < view.player_count; ++i) {
        double v = 0;
        if (!value(view.players[i], v)) continue;
        size_t b = 0;
        while (b < N && v > bounds[b])
            ++b;
        counts[b]++;
        sum += v;
    }
    uint64_t cumulative = 0;
    for (size_t b = 0; b <= N; ++b) {
        cumulative += counts[b];
        if (b < N)
            append_format(out, "%s_bucket{le=\"%.10g\"} %" PRIu64 "\n", name, bounds[b], cumulative);
        else
            append_format(out, "%s_bucket{le=\"+Inf\"} %" PRIu64 "\n", name, cumulative);
    }
    append_format(out, "%s_sum %.9g\n%s_count %" PRIu64 "\n", name, sum, name, cumulative);
}

}  // namespace

void append_format(std::string& out, const char* fmt, ...) {
    // Formatted in place, and once more when the first guess was short: a
    // line of long names and 20-digit counters is never cut.
    constexpr size_t GUESS = 256;
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    size_t at = out.size();
    out.resize(at + GUESS);
    int n = vsnprintf(out.data() + at, GUESS, fmt, ap);
    if (n >= static_cast<int>(GUESS)) {
        out.resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, fmt, again);
    }
    out.resize(n > 0 ? at + static_cast<size_t>(n) : at);
    va_end(again);
    va_end(ap);
}

void host_view_fill(host_view& view, uint64_t now_ms) {
    view.player_count = 0;
    for (const auto& c : S.clients)
        if (c.in_use && c.said_hello) fill_player(view.players[view.player_count++], c, now_ms);
    view.room_count = 0;
    for (const auto& room : S.rooms)
        if (room.in_use) fill_room(view.rooms[view.room_count++], room);
}

// The reads happen without the server mutex: a getsockopt per player costs
// about a microsecond, so holding the mutex for a full server's 256 would
// stall the relay for a few hundred microseconds at every scrape. A read
// outside it may meet a socket that the network thread has closed meanwhile,
// its number perhaps already given to a new connection; reading such a
// socket's figures does no harm (the call only reads), and the check under
// the mutex afterwards throws them away: a slot that still holds the same
// connection id has not been cleared, so its socket was never closed.
void host_view_read_links(host_view& view) {
    for (uint32_t i = 0; i < view.player_count; ++i)
        net_read_link_info(view.players[i].socket, view.players[i].link);
    std::lock_guard<std::mutex> lock(S.mutex);
    for (uint32_t i = 0; i < view.player_count; ++i) {
        player_row& p = view.players[i];
        const client_slot& c = S.clients[p.slot];
        if (!c.in_use || c.accept_seq != p.id) p.link = net_link_info{};
    }
}

void append_json_string(std::string& out, const char* text, size_t n) {
    std::string escaped(n * 6 + 1, '\0');
    escaped.resize(wire_escape_json(text, n, escaped.data(), escaped.size(), WIRE_ESCAPE_MARKUP));
    out += '"';
    out += escaped;
    out += '"';
}

void append_shown_name(std::string& out, const char* text, size_t n) {
    std::string shown(n * 8 + 1, '\0');
    shown.resize(wire_escape_text(text, n, shown.data(), shown.size(), WIRE_ESCAPE_BACKSLASH));
    append_json_string(out, shown.data(), shown.size());
}

void append_host_view_json(std::string& out, const host_view& view, const status_parts& parts) {
    uint32_t first_player = 0, end_player = view.player_count, first_room = 0, end_room = view.room_count;
    if (parts.page >= 0 && parts.page_size > 0) {
        uint64_t first = static_cast<uint64_t>(parts.page) * parts.page_size;
        auto clamp = [](uint64_t v, uint32_t count) {
            return static_cast<uint32_t>(std::min<uint64_t>(v, count));
        };
        first_player = clamp(first, view.player_count);
        end_player = clamp(first + parts.page_size, view.player_count);
        first_room = clamp(first, view.room_count);
        end_room = clamp(first + parts.page_size, view.room_count);
        uint32_t rows = std::max(view.player_count, view.room_count);
        append_format(out, ",\"page\":%" PRId64 ",\"pages\":%u", parts.page,
                      std::max<uint32_t>(1, (rows + parts.page_size - 1) / parts.page_size));
    }
    if (parts.players) {
        out += ",\"players\":[";
        for (uint32_t i = first_player; i < end_player; ++i) {
            if (i > first_player) out += ',';
            append_player_json(out, view.players[i]);
        }
        out += ']';
    }
    if (parts.rooms) {
        out += ",\"rooms\":[";
        for (uint32_t i = first_room; i < end_room; ++i) {
            if (i > first_room) out += ',';
            append_room_json(out, view.rooms[i]);
        }
        out += ']';
    }
}

void append_host_view_prometheus(std::string& out, const host_view& view) {
    snapshot_histogram(
        out, "matchserver_player_rtt_seconds",
        "Smoothed TCP round-trip time of the players now (over the players whose link is known).",
        PLAYER_RTT_BOUNDS_S, view, [](const player_row& p, double& v) {
            v = p.link.rtt_us / 1e6;
            return p.link.known;
        });
    snapshot_histogram(
        out, "matchserver_player_unacked_bytes",
        "Bytes sent to each player and not yet acknowledged, now (players whose link is known).",
        PLAYER_BYTES_BOUNDS, view, [](const player_row& p, double& v) {
            v = p.link.unacked_bytes;
            return p.link.known;
        });
    snapshot_histogram(out, "matchserver_player_output_queue_bytes",
                       "Bytes the server holds for each player that its socket has not taken yet, now.",
                       PLAYER_BYTES_BOUNDS, view, [](const player_row& p, double& v) {
                           v = static_cast<double>(p.queued_output);
                           return true;
                       });
}
