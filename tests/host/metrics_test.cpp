// In-process tests of the operator metrics: the snapshot of the core's counts,
// its Prometheus and JSON renderings, the turn histogram, and the bounded HTTP
// request handling of the metrics listener.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "metrics.h"
#include "metrics_http.h"
#include "room_helpers.h"

namespace {

// Checks the operator metrics from the counts to the bytes sent over HTTP. A snapshot is filled
// from the running core or written by hand, then rendered as Prometheus text or JSON, and the
// request parser and response builder are called directly without a socket. Tests that need
// players use the room fixture. The turn histogram is not reset between tests, so its test works
// on the difference of two snapshots.
bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Adds nothing to the room fixture but a suite name of its own. Being in the unnamed namespace, it
// can also be used by the test after that namespace closes.
class MetricsTest : public RoomTest {};

TEST_F(MetricsTest, SnapshotCountsPlayersConnectionsRoomsAndMembersOfEveryWorld) {
    int a = player("alice", 1);
    int b = player("bob", 2);
    int c = player("carol", 3);
    connect();  // a connection that never says hello is no player
    create_request far;
    far.world = 17;  // outside the world summary's 1..16, still a room
    // World 17 gets alice and bob in one room and world 3 gets carol alone, so rooms and members
    // differ and can't be swapped unnoticed.
    uint64_t r17 = create(a, far);
    join(b, r17);
    create_request near;
    near.world = 3;
    create(c, near);
    // The queue's size is the distance from tx_head to tx_len, so this fakes 1234 waiting bytes
    // without writing any.
    S.clients[0].tx_len = S.clients[0].tx_head + 1234;  // output waiting for a socket

    metrics_snapshot s;
    metrics_fill_snapshot(s);
    // Undone as soon as the snapshot has its copy, because the bytes claimed as waiting were never
    // put there.
    S.clients[0].tx_len = S.clients[0].tx_head;
    EXPECT_EQ(s.players, 3u);
    EXPECT_EQ(s.connections, 4u);
    EXPECT_EQ(s.rooms, 2u);
    EXPECT_EQ(s.room_members, 3u);
    EXPECT_EQ(s.rooms_created, 2u);
    EXPECT_EQ(s.connections_accepted, 4u);
    EXPECT_EQ(s.output_queue_bytes, 1234u);
    // Only worlds that have rooms are listed, by ascending number: 3 comes before 17 although the
    // room in 17 was created first.
    ASSERT_EQ(s.world_count, 2u);
    EXPECT_EQ(s.worlds[0].world, 3u);
    EXPECT_EQ(s.worlds[0].members, 1u);
    EXPECT_EQ(s.worlds[1].world, 17u);
    EXPECT_EQ(s.worlds[1].rooms, 1u);
    EXPECT_EQ(s.worlds[1].members, 2u);

    std::string text = metrics_prometheus_text(s, process_figures{});
    for (const char* line :
         {"matchserver_players 3", "matchserver_connections 4", "matchserver_rooms 2",
          "matchserver_room_members 3", "matchserver_rooms_created_total 2",
          "matchserver_connections_accepted_total 4", "matchserver_output_queue_bytes 1234",
          "# TYPE matchserver_datagrams_dropped_total counter",
          "matchserver_datagrams_dropped_total{reason=\"bad_token\"} 0"})
        EXPECT_TRUE(has_line(text, line)) << line << " in\n" << text;
    EXPECT_EQ(text.find("process_"), std::string::npos) << "figures the platform did not give are left out";

    std::string json = metrics_status_json(s);
    EXPECT_NE(json.find("\"player_count\":3,\"connections\":4,"), std::string::npos) << json;
    EXPECT_NE(
        json.find(
            "\"worlds\":[{\"world\":3,\"rooms\":1,\"members\":1},{\"world\":17,\"rooms\":1,\"members\":2}]"),
        std::string::npos)
        << json;
}

TEST_F(MetricsTest, EveryRelayDropReasonHasItsOwnLabel) {
    metrics_snapshot s{};
    // A different value for each reason, from 100 upwards, shows up a count that is printed under
    // another reason's label.
    for (int r = 0; r < RELAY_DROP_REASONS; ++r)
        s.datagrams_dropped[r] = 100 + static_cast<uint64_t>(r);
    std::string text = metrics_prometheus_text(s, process_figures{});
    std::vector<std::string> seen;
    for (int r = 0; r < RELAY_DROP_REASONS; ++r) {
        std::string name = relay_drop_reason_name(static_cast<relay_drop_reason>(r));
        EXPECT_TRUE(has_line(
            text, "matchserver_datagrams_dropped_total{reason=\"" + name + "\"} " + std::to_string(100 + r)))
            << name;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), name), 0) << "label used twice: " << name;
        seen.push_back(name);
    }
}

TEST(TurnHistogram, BucketsAreCumulativeAndCountMatchesInf) {
    // The turn counts belong to the process and may already hold turns from other tests, so only
    // the growth between the two snapshots is checked.
    metrics_snapshot before;
    metrics_fill_snapshot(before);
    metrics_observe_turn(50'000);         // 50 µs: first bucket
    metrics_observe_turn(100'000);        // on the bound: still the first
    // In the text each bucket includes the smaller ones: two turns up to 0.0025 s, three from
    // 0.005 s on, and four in +Inf.
    metrics_observe_turn(3'000'000);      // 3 ms: the 5 ms bucket
    metrics_observe_turn(5'000'000'000);  // 5 s: only +Inf
    metrics_snapshot after;
    metrics_fill_snapshot(after);
    metrics_snapshot delta{};
    for (size_t i = 0; i < TURN_BUCKETS; ++i)
        delta.turn_counts[i] = after.turn_counts[i] - before.turn_counts[i];
    // 50000 + 100000 + 3000000 + 5000000000 ns is 5003150000 ns, written as 5.003150000 seconds.
    delta.turn_sum_ns = after.turn_sum_ns - before.turn_sum_ns;

    std::string text = metrics_prometheus_text(delta, process_figures{});
    for (const char* line :
         {"# TYPE matchserver_turn_seconds histogram", "matchserver_turn_seconds_bucket{le=\"0.0001\"} 2",
          "matchserver_turn_seconds_bucket{le=\"0.0025\"} 2",
          "matchserver_turn_seconds_bucket{le=\"0.005\"} 3", "matchserver_turn_seconds_bucket{le=\"1\"} 3",
          "matchserver_turn_seconds_bucket{le=\"+Inf\"} 4", "matchserver_turn_seconds_count 4",
          "matchserver_turn_seconds_sum 5.003150000"})
        EXPECT_TRUE(has_line(text, line)) << line << " in\n" << text;
}

// The largest counters make the longest lines; none may be cut.
TEST(StatusJson, LargestCountersAreWrittenWhole) {
    // make_unique value-initialises the snapshot, so whatever is not set below is zero, such as
    // the registrations and drops expected at the end.
    auto s = std::make_unique<metrics_snapshot>();
    s->players = s->connections = s->rooms = s->room_members = UINT32_MAX;
    s->connections_accepted = s->rooms_created = s->datagrams_relayed = UINT64_MAX;
    s->slow_client_drops = s->dead_peer_drops = s->output_queue_bytes = UINT64_MAX;
    s->view.player_count = 1;
    player_row& p = s->view.players[0];
    p.id = p.room_id = p.queued_output = p.connected_ms = UINT64_MAX;
    p.member_id = UINT16_MAX;
    p.reported_latency = UINT32_MAX;
    p.relay.datagrams_from = p.relay.bytes_from = p.relay.datagrams_to = p.relay.bytes_to = UINT64_MAX;
    std::string json = metrics_status_json(*s);
    // Each part runs on into the next key, so a number that lost its last digits or its comma
    // fails to match.
    for (const char* part : {"\"datagrams_relayed\":18446744073709551615,\"slow_client_drops\":",
                             "\"output_queued_bytes\":18446744073709551615,\"sent_datagrams\":",
                             "\"registrations\":0,\"dropped\":0"})
        EXPECT_NE(json.find(part), std::string::npos) << part << " in\n" << json;
    EXPECT_EQ(json.substr(json.size() - 2), "}\n");
}

TEST(ProcessFigures, AreReadOnThisPlatform) {
    process_figures p = read_process_figures();
    // Zero is allowed, since a short run may not have used a measurable amount of processor time
    // yet.
    EXPECT_GE(p.cpu_seconds, 0);
    EXPECT_GT(p.resident_bytes, 0);
    EXPECT_GT(p.open_fds, 2);  // at least the three standard streams
    // Seconds since the Unix epoch pass this bound, whereas an uptime in seconds would need about
    // fifty years to do so.
    EXPECT_GT(p.start_time_seconds, 1.6e9);
}

// ---------------------------------------------------------------- HTTP

TEST(MetricsHttp, RequestHeadsAreParsedWithinTheirBound) {
    // The bytes are a std::string so that a request may contain NUL bytes; that case passes its
    // length of 15 explicitly.
    struct parse_case {
        std::string bytes;
        http_parse expected;
        const char* method;
        const char* target;
    };
    // A line may end in a bare newline as well as in CR LF. A filler of HTTP_REQUEST_MAX bytes
    // exceeds the bound together with the request line before it, and the head is then refused
    // whether or not its closing blank line has arrived. A missing target, an empty one between
    // two spaces, or a control byte in it makes the request bad, not incomplete.
    const std::vector<parse_case> cases = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", http_parse::complete, "GET", "/metrics"},
        {"GET /status?x=1 HTTP/1.0\n\n", http_parse::complete, "GET", "/status?x=1"},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n", http_parse::incomplete, "", ""},
        {"GET /metrics HTTP/1.1\r\nX: " + std::string(HTTP_REQUEST_MAX, 'a'), http_parse::too_large, "", ""},
        {"GET /metrics HTTP/1.1\r\nX: " + std::string(HTTP_REQUEST_MAX, 'a') + "\r\n\r\n",
         http_parse::too_large, "", ""},
        {"GET /metrics\r\n\r\n", http_parse::bad, "", ""},
        {"GET  HTTP/1.1\r\n\r\n", http_parse::bad, "", ""},
        {"GET /metrics SPDY/3\r\n\r\n", http_parse::bad, "", ""},
        {"GET /met\x01rics HTTP/1.1\r\n\r\n", http_parse::bad, "", ""},
        {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), http_parse::bad, "", ""},
    };
    for (const auto& c : cases) {
        // Cut to 40 bytes, so a failure does not print the filler of the oversized requests.
        SCOPED_TRACE(c.bytes.substr(0, 40));
        std::string_view method, target;
        EXPECT_EQ(parse_http_request(c.bytes, method, target), c.expected);
        // The empty method and target in the other rows are only placeholders and are not
        // compared.
        if (c.expected != http_parse::complete) continue;
        EXPECT_EQ(method, c.method);
        EXPECT_EQ(target, c.target);
    }
}

TEST_F(MetricsTest, OnlyGetOfTheTwoPathsIsServed) {
    // One player makes matchserver_players 1, and gives /status a single page with one entry.
    player("alice", 1);
    struct response_case {
        http_parse parsed;
        const char* method;
        const char* target;
        int code;
        const char* in_body;
    };
    // Page 1 lies past the only page, 0, and still gets 200 with an empty list, while a page
    // number as long as 123456 is refused as a bad query. The last two rows have no method or
    // target, because the answer to a failed parse depends on the parse result alone.
    const std::vector<response_case> cases = {
        {http_parse::complete, "GET", "/metrics", 200, "matchserver_players 1\n"},
        {http_parse::complete, "GET", "/metrics?name[]=x", 200, "matchserver_players 1\n"},
        {http_parse::complete, "GET", "/status", 200, "\"player_count\":1,"},
        {http_parse::complete, "GET", "/status?players=0", 200, "\"worlds\":["},
        {http_parse::complete, "GET", "/status?page=0", 200, "\"page\":0,\"pages\":1,\"players\":[{"},
        {http_parse::complete, "GET", "/status?page=1&x=y", 200, "\"page\":1,\"pages\":1,\"players\":[],"},
        {http_parse::complete, "GET", "/status?page=x", 400, "bad query"},
        {http_parse::complete, "GET", "/status?players=no", 400, "bad query"},
        {http_parse::complete, "GET", "/status?page=123456", 400, "bad query"},
        {http_parse::complete, "GET", "/", 200, "Content-Type: text/html; charset=utf-8\r\n"},
        {http_parse::complete, "GET", "/?refresh=1", 200, "<!DOCTYPE html>"},
        {http_parse::complete, "HEAD", "/", 200, "Content-Security-Policy: default-src 'none'; "},
        {http_parse::complete, "POST", "/", 405, "Allow: GET, HEAD"},
        {http_parse::complete, "HEAD", "/metrics", 200, "Content-Length: "},
        {http_parse::complete, "POST", "/metrics", 405, "Allow: GET, HEAD"},
        {http_parse::complete, "DELETE", "/status", 405, "only GET"},
        {http_parse::complete, "GET", "/index.html", 404, "not found"},
        {http_parse::complete, "GET", "/metrics/../etc", 404, "not found"},
        {http_parse::bad, "", "", 400, "bad request"},
        {http_parse::too_large, "", "", 431, "request too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        int code = 0;
        std::string response = http_response(c.parsed, c.method, c.target, code);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(response.rfind("HTTP/1.1 " + std::to_string(c.code) + " ", 0), 0u) << response;
        EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos);
        // Searches the whole response and not just the body, which is how the rows that expect a
        // header such as Allow can match.
        EXPECT_NE(response.find(c.in_body), std::string::npos) << response;
        // Without a blank line find gives npos, and adding 4 wraps round to 3, so the HEAD
        // comparison below would still fail.
        size_t body = response.find("\r\n\r\n") + 4;
        if (std::string(c.method) == "HEAD") {
            EXPECT_EQ(body, response.size()) << "HEAD gets no body";
        }
    }
    int code = 0;
    std::string counts = http_response(http_parse::complete, "GET", "/status?players=0&rooms=0", code);
    EXPECT_EQ(counts.find("\"players\":"), std::string::npos) << counts;
    // This key also occurs in each entry of "worlds", so the check works only because nobody has
    // created a room in this test.
    EXPECT_EQ(counts.find("\"rooms\":"), std::string::npos) << counts;
}

TEST(MetricsHttp, ListenAddressesAreDottedIpv4AndAPort) {
    struct address_case {
        const char* text;
        bool ok;
        uint8_t a, b, c, d;
        uint16_t port;
    };
    // Ports 1 and 65535 are the accepted ends; 0 and 65536 lie just outside. The whole text has to
    // be used up, so a trailing letter after a valid port is refused, and a host name is not
    // looked up.
    const address_case cases[] = {
        {"127.0.0.1:9188", true, 127, 0, 0, 1, 9188},
        {"0.0.0.0:1", true, 0, 0, 0, 0, 1},
        {"10.1.2.3:65535", true, 10, 1, 2, 3, 65535},
        {"127.0.0.1:0", false, 0, 0, 0, 0, 0},
        {"127.0.0.1:65536", false, 0, 0, 0, 0, 0},
        {"127.0.0.1", false, 0, 0, 0, 0, 0},
        {":9188", false, 0, 0, 0, 0, 0},
        {"256.0.0.1:9188", false, 0, 0, 0, 0, 0},
        {"1.2.3:9188", false, 0, 0, 0, 0, 0},
        {"localhost:9188", false, 0, 0, 0, 0, 0},
        {"127.0.0.1:9188x", false, 0, 0, 0, 0, 0},
        {"127.0.0.1:-1", false, 0, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t ipv4 = 0;
        uint16_t port = 0;
        ASSERT_EQ(parse_listen_address(c.text, ipv4, port), c.ok);
        if (!c.ok) continue;
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&ipv4);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{c.a, c.b, c.c, c.d}));
        EXPECT_EQ(port, c.port);
    }
}

}  // namespace

// The connections the server ended: a counter per cause, and on the status
// page the latest, newest first, their names escaped.
TEST_F(MetricsTest, DropsAreCountedByCauseAndTheLatestListedNewestFirst) {
    metrics_snapshot s{};
    // The totals are set apart from the list of recent drops and need not agree with it; each
    // rendering is checked against its own source.
    s.drops_by_cause[DROP_TOO_SLOW] = 3;
    s.drops_by_cause[DROP_DEAD_PEER] = 2;
    const char* names[] = {"old", "a<b", "new"};
    const drop_cause causes[] = {DROP_QUEUE_LIMIT, DROP_DEAD_PEER, DROP_TOO_SLOW};
    // Three more drops than the ring holds, so the first three entries are overwritten. The newest
    // is at 1000 + RECENT_DROPS + 2, which is the 1010 expected below for a ring of 8; another
    // size needs other literals there.
    for (uint64_t i = 0; i < RECENT_DROPS + 3; ++i) {
        recent_drop& r = s.recent_drops[i % RECENT_DROPS];
        r = recent_drop{};
        // The last three drops take names 0, 1 and 2 and all earlier ones take name 0, so the
        // newest two can be told from the rest.
        size_t k = i < RECENT_DROPS ? 0 : i - RECENT_DROPS;
        // Copies at most one byte less than the field holds; the entry was cleared just before, so
        // the name stays terminated.
        strncpy(r.name, names[k], sizeof r.name - 1);
        r.cause = causes[k];
        r.wall_seconds = 1000 + i;
    }
    // Counts the drops ever recorded, not those held. With 11 recorded in a ring of 8, the newest
    // is at index 10 % 8 = 2.
    s.recent_drop_count = RECENT_DROPS + 3;
    std::string text = metrics_prometheus_text(s, process_figures{});
    EXPECT_TRUE(has_line(text, "matchserver_connection_drops_total{cause=\"too_slow\"} 3")) << text;
    EXPECT_TRUE(has_line(text, "matchserver_connection_drops_total{cause=\"dead_peer\"} 2")) << text;
    EXPECT_TRUE(has_line(text, "matchserver_connection_drops_total{cause=\"no_progress\"} 0")) << text;
    EXPECT_EQ(text.find("cause=\"none\""), std::string::npos)
        << "a peer's own close is not the server's drop";

    std::string json = metrics_status_json(s);
    EXPECT_NE(json.find("\"drops_by_cause\":{\"no_progress\":0,\"too_slow\":3,\"dead_peer\":2,"),
              std::string::npos)
        << json;
    size_t at = json.find("\"recent_drops\":[{\"name\":\"new\",\"cause\":\"too_slow\",\"at\":1010}");
    EXPECT_NE(at, std::string::npos) << json;
    EXPECT_EQ(json.find("\"name\":\"a<b\""), std::string::npos) << "names are escaped";
    EXPECT_NE(json.find("\"cause\":\"dead_peer\",\"at\":1009}"), std::string::npos) << json;
    size_t entries = 0;
    // Starts at the newest entry. The opening quote in the search text keeps "drops_by_cause" from
    // matching, so each hit is one listed drop.
    for (size_t p = json.find("\"cause\":", at); p != std::string::npos; p = json.find("\"cause\":", p + 1))
        ++entries;
    EXPECT_EQ(entries, static_cast<size_t>(RECENT_DROPS)) << "only the latest are kept";
}
