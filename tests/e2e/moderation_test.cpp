// End-to-end tests of host moderation against the real server: the admin
// channel on the metrics listener (its token, its refusals of other origins
// and of forms), kicks, bans by key, address and block, the allow-list, the
// end of a room, and the list files (kept across restarts, read again on
// SIGHUP, never torn by a kill -9, unchanged when a save fails).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "e2e/server_process.h"

namespace {

constexpr int WAIT_MS = 5000;

std::string temp_folder() {
    char path[] = "/tmp/matchserver-moderation-XXXXXX";
    return mkdtemp(path) ? path : "";
}

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

struct http_reply {
    int code = 0;
    std::string body;
};

http_reply parse_reply(const std::string& response) {
    http_reply r;
    if (response.size() > 12 && response.rfind("HTTP/1.1 ", 0) == 0) r.code = std::atoi(response.c_str() + 9);
    size_t at = response.find("\r\n\r\n");
    if (at != std::string::npos) r.body = response.substr(at + 4);
    return r;
}

// A server with the admin channel, its token, and lists in a folder of its own.
class admin_server {
  public:
    explicit admin_server(std::string folder) : folder_(std::move(folder)) {}

    bool start(std::vector<std::string> extra = {}) {
        metrics_hold_ = held_port::pick();
        if (!metrics_hold_) return false;
        metrics_port_ = metrics_hold_.number();
        metrics_hold_.hand_over();
        std::vector<std::string> args = {"--metrics",          "127.0.0.1:" + std::to_string(metrics_port_),
                                         "--admin-token-file", folder_ + "/token",
                                         "--ban-list",         folder_ + "/bans"};
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = std::make_unique<server_process>();
        if (!process_->start(args)) return false;
        if (!process_->wait_for_line("Server: admin channel on", WAIT_MS)) return false;
        token_ = read_file(folder_ + "/token");
        while (!token_.empty() && token_.back() == '\n')
            token_.pop_back();
        return !token_.empty();
    }

    http_reply post(const std::string& path, const std::string& json, const std::string& headers = "") {
        std::string request =
            "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(metrics_port_) +
            "\r\nAuthorization: Bearer " + token_ +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) + "\r\n" +
            headers + "\r\n" + json;
        return parse_reply(http_exchange(metrics_port_, request));
    }
    http_reply raw(const std::string& request) { return parse_reply(http_exchange(metrics_port_, request)); }

    std::unique_ptr<match_client> player(const std::string& name, uint64_t key,
                                         client_result* refused = nullptr) {
        auto c = std::make_unique<match_client>();
        if (!c->connect("127.0.0.1", process_->port(), WAIT_MS)) return nullptr;
        c->set_timeout(WAIT_MS);
        hello_reply reply;
        client_result r = c->hello({.player_key = key, .name = name}, reply);
        if (refused) *refused = r;
        return r ? std::move(c) : nullptr;
    }

    std::string metrics() {
        return parse_reply(http_exchange(metrics_port_, "GET /metrics HTTP/1.0\r\n\r\n")).body;
    }

    server_process& process() { return *process_; }
    const std::string& folder() const { return folder_; }
    uint16_t metrics_port() const { return metrics_port_; }

  private:
    std::string folder_;
    held_port metrics_hold_;
    uint16_t metrics_port_ = 0;
    std::unique_ptr<server_process> process_;
    std::string token_;
};

class Moderation : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(folder_.empty()); }
    void TearDown() override { std::system(("rm -rf " + folder_).c_str()); }

    std::string folder_ = temp_folder();
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(Moderation, KickFromARoomTellsTheRoomAndClosesTheConnection) {
    admin_server s(folder_);
    ASSERT_TRUE(s.start());
    auto ann = s.player("ann", 0x11);
    auto bob = s.player("bob", 0x22);
    auto cid = s.player("cid", 0x33);
    ASSERT_TRUE(ann && bob && cid);
    std::unique_ptr<room_info> room, joined;
    ASSERT_TRUE(ann->create_room({.slots = 4, .flags = ROOM_FLAG_HANDOVER}, room));
    ASSERT_TRUE(bob->join_room(room->room_id, std::nullopt, nullptr, joined));
    ASSERT_TRUE(cid->join_room(room->room_id, std::nullopt, nullptr, joined));

    // The owner, by key: the others see the kick and the hand-over.
    http_reply r = s.post("/admin/kick", R"({"player":"0x11","reason":"griefing","by":"alice"})");
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_TRUE(contains(r.body, "\"name\":\"ann\"")) << r.body;
    client_event e;
    ASSERT_TRUE(ann->wait_event(MSG_REMOVED_FROM_ROOM, WAIT_MS, e));
    EXPECT_EQ(e.as<removed_from_room_event>()->reason, LEAVE_KICKED);
    EXPECT_TRUE(ann->wait_closed(WAIT_MS));
    for (auto* c : {bob.get(), cid.get()}) {
        ASSERT_TRUE(c->wait_event(MSG_MEMBER_LEFT, WAIT_MS, e));
        EXPECT_EQ(e.as<member_event>()->value, LEAVE_KICKED);
        ASSERT_TRUE(c->wait_event(MSG_OWNER_CHANGED, WAIT_MS, e));
    }
    EXPECT_TRUE(s.process().wait_for_line(
        "alice kicked ann (key 0x0000000000000011) from room 1000: griefing", WAIT_MS));
    EXPECT_TRUE(contains(s.metrics(), "matchserver_admin_actions_total{action=\"kick\"} 1"));
}

TEST_F(Moderation, KickFindsPlayersByEveryKindOfName) {
    admin_server s(folder_);
    ASSERT_TRUE(s.start());
    struct kick_case {
        const char* player;
        int code;
    };
    auto one = s.player("one", 0x101);
    auto two = s.player("two", 0x102);
    auto dup1 = s.player("twin", 0x103);
    auto dup2 = s.player("twin", 0x104);
    ASSERT_TRUE(one && two && dup1 && dup2);
    const kick_case cases[] = {
        {"nobody", 404},   {"twin", 409},      {"id:99999", 404},
        {"0xZZ", 400},     {"10.77.0.1", 200},                 // one, the first to say hello
        {"name:two", 200}, {"0x103", 200},     {"twin", 200},  // one twin left
    };
    for (const auto& c : cases) {
        http_reply r = s.post("/admin/kick", std::string(R"({"player":")") + c.player + "\"}");
        EXPECT_EQ(r.code, c.code) << c.player << ": " << r.body;
    }
    for (auto* c : {one.get(), two.get(), dup1.get(), dup2.get()})
        EXPECT_TRUE(c->wait_closed(WAIT_MS));
    EXPECT_TRUE(s.process().wait_for_line("kicked one (key 0x0000000000000101) from the lobby", WAIT_MS));
}

TEST_F(Moderation, BanKicksNowAndRefusesTheNextHello) {
    admin_server s(folder_);
    ASSERT_TRUE(s.start());
    auto ann = s.player("ann", 0x4d2);
    ASSERT_TRUE(ann);
    http_reply r = s.post("/admin/ban", R"({"target":"0x4d2","reason":"cheating","by":"alice"})");
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_TRUE(contains(r.body, "\"saved\":true")) << r.body;
    EXPECT_TRUE(ann->wait_closed(WAIT_MS));
    client_result refused;
    EXPECT_FALSE(s.player("ann", 0x4d2, &refused));
    EXPECT_TRUE(refused.is_server_error(ERR_IN_USE)) << client_describe(refused);
    EXPECT_EQ(refused.text, "banned from this server");
    EXPECT_TRUE(
        s.process().wait_for_line("ann refused: banned (key 0x00000000000004d2, 127.0.0.1)", WAIT_MS));
    EXPECT_TRUE(contains(s.metrics(), "matchserver_hellos_refused_total{reason=\"banned\"} 1"));
    EXPECT_TRUE(contains(read_file(folder_ + "/bans"), "key 0x00000000000004d2 at="));
    // Another key is not touched.
    EXPECT_TRUE(s.player("bob", 0x4d3));
}

TEST_F(Moderation, BansByAddressAndBlockMatchTheirAddressesOnly) {
    admin_server s(folder_);
    ASSERT_TRUE(s.start());
    struct ban_case {
        const char* target;
        bool refuses;  // the test's players come from 127.0.0.1
    };
    const ban_case cases[] = {{"127.0.0.1", true},
                              {"127.0.0.0/8", true},
                              {"0.0.0.0/0", true},
                              {"10.0.0.0/8", false},
                              {"127.0.0.2", false}};
    for (const auto& c : cases) {
        ASSERT_EQ(s.post("/admin/ban", std::string(R"({"target":")") + c.target + "\"}").code, 200)
            << c.target;
        client_result r;
        bool admitted = s.player("p", 0x55, &r) != nullptr;
        EXPECT_EQ(admitted, !c.refuses) << c.target << ": " << client_describe(r);
        ASSERT_EQ(s.post("/admin/unban", std::string(R"({"target":")") + c.target + "\"}").code, 200)
            << c.target;
        EXPECT_TRUE(s.player("p", 0x56)) << "after unban of " << c.target;
    }
    const char* bad[] = {"10.0.0.1/8", "10.0.0.0/33", "300.1.1.1", "0x", "1.2.3"};
    for (const char* t : bad)
        EXPECT_EQ(s.post("/admin/ban", std::string(R"({"target":")") + t + "\"}").code, 400) << t;
    EXPECT_EQ(s.post("/admin/unban", R"({"target":"0x77"})").code, 404);
}

TEST_F(Moderation, ATemporaryBanEndsByItself) {
    admin_server s(folder_);
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.post("/admin/ban", R"({"target":"0x9","for":"2s"})").code, 200);
    EXPECT_FALSE(s.player("tmp", 0x9));
    bool admitted = false;
    for (int i = 0; i < 100 && !admitted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        admitted = s.player("tmp", 0x9) != nullptr;
    }
    EXPECT_TRUE(admitted);
    EXPECT_TRUE(s.process().wait_for_line("Server: 1 ban ended", WAIT_MS));
    EXPECT_FALSE(contains(read_file(folder_ + "/bans"), "key 0x0000000000000009"));
}

TEST_F(Moderation, BansSurviveARestartAndHandEditsAreReadOnSighup) {
    {
        admin_server s(folder_);
        ASSERT_TRUE(s.start());
        ASSERT_EQ(s.post("/admin/ban", R"({"target":"0x21","reason":"kept"})").code, 200);
        EXPECT_EQ(s.process().stop(), 0);
    }
    admin_server s(folder_);
    ASSERT_TRUE(s.start());
    EXPECT_FALSE(s.player("kept", 0x21));
    auto hand = s.player("hand", 0x22);
    ASSERT_TRUE(hand);
    write_file(folder_ + "/bans", read_file(folder_ + "/bans") + "key 0x22 by=host # edited by hand\n");
    ASSERT_TRUE(s.process().process().send_signal(SIGHUP));
    EXPECT_TRUE(hand->wait_closed(WAIT_MS));
    EXPECT_TRUE(s.process().wait_for_line("ban list read again from", WAIT_MS));
    http_reply list = s.post("/admin/bans", "{}");
    EXPECT_TRUE(contains(list.body, "edited by hand")) << list.body;
    // A broken hand edit is refused; the list in force stays.
    write_file(folder_ + "/bans", "key 0x21\nkey banana\n");
    ASSERT_TRUE(s.process().process().send_signal(SIGHUP));
    EXPECT_TRUE(s.process().wait_for_line("cannot read the ban list again", WAIT_MS));
    EXPECT_TRUE(s.process().wait_for_line("line 2", WAIT_MS));
    EXPECT_FALSE(s.player("hand", 0x22));
}

TEST_F(Moderation, ABadListFileStopsTheStartNamingFileAndLine) {
    write_file(folder_ + "/bans", "# ok\nkey 0x1\naddress 10.0.0.1/8\n");
    run_result r = run_command({server_binary(), "--port", "0", "--ban-list", folder_ + "/bans"}, 10000);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.out, folder_ + "/bans: line 3:")) << r.out;
    EXPECT_TRUE(contains(r.out, "host bits set")) << r.out;
}

TEST_F(Moderation, AKillDuringSavesLeavesAWholeFileWithEveryConfirmedBan) {
    std::mt19937 rng(std::random_device{}());
    std::set<std::string> confirmed;
    for (int round = 0; round < 8; ++round) {
        admin_server s(folder_);
        ASSERT_TRUE(s.start()) << "round " << round;
        std::atomic<bool> stop{false};
        std::vector<std::string> done;
        std::thread banner([&] {
            for (int i = 0; i < 200 && !stop.load(); ++i) {
                char target[32];
                snprintf(target, sizeof target, "0x%x%04x", round + 1, i);
                http_reply r =
                    s.post("/admin/ban", std::string(R"({"target":")") + target + R"(","reason":"round"})");
                if (r.code == 200) done.push_back(target);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 250));
        kill(s.process().process().pid(), SIGKILL);
        stop.store(true);
        banner.join();
        s.process().process().wait_exit(WAIT_MS);
        for (const auto& t : done)
            confirmed.insert(t);
    }
    // The file must start a server (it is read strictly) and hold every ban
    // that was confirmed before its kill.
    admin_server s(folder_);
    ASSERT_TRUE(s.start());
    std::string list = s.post("/admin/bans", "{}").body;
    for (const auto& t : confirmed) {
        char padded[32];
        snprintf(padded, sizeof padded, "0x%016llx", std::strtoull(t.c_str(), nullptr, 16));
        EXPECT_TRUE(contains(list, padded)) << t << " was confirmed and is lost";
    }
    EXPECT_FALSE(confirmed.empty());
}

TEST_F(Moderation, WrongOrMissingTokensAreRefusedCountedAndChangeNothing) {
    admin_server s(folder_);
    ASSERT_TRUE(s.start());
    std::string host = "Host: 127.0.0.1:" + std::to_string(s.metrics_port()) + "\r\n";
    std::string body = R"({"target":"0x5"})";
    std::string tail = "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body;
    const char* auths[] = {"", "Authorization: Bearer \r\n",
                           "Authorization: Bearer wrong-token-of-some-length\r\n",
                           "Authorization: Basic YWRtaW46YWRtaW4=\r\n", "authorization: bearer x\r\n"};
    for (const char* a : auths) {
        http_reply r = s.raw("POST /admin/ban HTTP/1.1\r\n" + host + a + tail);
        EXPECT_EQ(r.code, 401) << a;
        EXPECT_TRUE(contains(r.body, "not authorised")) << r.body;
    }
    EXPECT_TRUE(contains(s.metrics(), "matchserver_admin_refused_total{reason=\"token\"} 5"));
    EXPECT_FALSE(contains(s.post("/admin/bans", "{}").body, "0x0000000000000005"));
    EXPECT_TRUE(s.player("five", 0x5));
    // Read-only views need no token; /status tells the page the channel is there.
    std::string status = s.raw("GET /status HTTP/1.0\r\n\r\n").body;
    EXPECT_TRUE(contains(status, "\"players\"") && contains(status, "\"admin_channel\":true")) << status;
}

// A refused token is answered late, and the wait holds up nobody else: a
// scrape sent after it is answered before it.
TEST_F(Moderation, AWrongTokenIsAnsweredAfterLaterRequests) {
    admin_server s(folder_);
    ASSERT_TRUE(s.start());
    int guess = connect_loopback(s.metrics_port());
    ASSERT_GE(guess, 0);
    std::string request =
        "POST /admin/bans HTTP/1.1\r\nAuthorization: Bearer guess-guess-guess-guess\r\n\r\n";
    ASSERT_EQ(send(guess, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string scrape = http_get(s.metrics_port(), "/metrics");
    EXPECT_EQ(parse_reply(scrape).code, 200);
    // The guess has no answer yet: nothing is waiting to be read.
    char byte;
    EXPECT_EQ(recv(guess, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    std::string answer;
    timeval wait{WAIT_MS / 1000, 0};
    setsockopt(guess, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char chunk[1024];
    for (ssize_t n; (n = recv(guess, chunk, sizeof chunk, 0)) > 0;)
        answer.append(chunk, static_cast<size_t>(n));
    close(guess);
    EXPECT_EQ(parse_reply(answer).code, 401) << answer;
}

TEST_F(Moderation, RequestsFromAPageOfAnotherOriginDoNothing) {
    admin_server s(folder_);
    ASSERT_TRUE(s.start());
    std::string form = "target=0x6";
    struct origin_case {
        const char* headers;
        std::string type;
        int code;
    };
    const origin_case cases[] = {
        // A plain form post from another site: no token, a form type.
        {"Origin: http://evil.example\r\n", "application/x-www-form-urlencoded", 403},
        {"Sec-Fetch-Site: cross-site\r\n", "application/json", 403},
        {"", "text/plain", 415},
        {"", "multipart/form-data; boundary=x", 415},
        {"Origin: http://127.0.0.1:1\r\n", "application/json", 403},
    };
    for (const auto& c : cases) {
        // JSON with the right token: only the origin can refuse it; a form
        // has neither.
        http_reply r;
        if (c.type == "application/json") {
            r = s.post("/admin/ban", R"({"target":"0x6"})", c.headers);
        } else {
            r = s.raw("POST /admin/ban HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.metrics_port()) +
                      "\r\n" + c.headers + "Content-Type: " + c.type +
                      "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
        }
        EXPECT_EQ(r.code, c.code) << c.headers << c.type << ": " << r.body;
    }
    EXPECT_TRUE(s.player("six", 0x6));
    // The page's own origin passes.
    std::string same = "Origin: http://127.0.0.1:" + std::to_string(s.metrics_port()) +
                       "\r\nSec-Fetch-Site: same-origin\r\n";
    EXPECT_EQ(s.post("/admin/bans", "{}", same).code, 200);
    // No CORS: nothing invites another origin to read an answer.
    std::string preflight =
        http_exchange(s.metrics_port(), "OPTIONS /admin/ban HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n");
    EXPECT_FALSE(contains(preflight, "Access-Control")) << preflight;
    EXPECT_NE(parse_reply(preflight).code, 200);
}

// Refusals by the lists are lines that repeat: a banned player's or a
// stranger's reconnect flood, from the host itself (no address budget), keeps
// the quarter of the common console budget left to the lines that matter.
TEST_F(Moderation, AReconnectFloodOfRefusedHellosLeavesTheLinesThatMatter) {
    write_file(folder_ + "/allow", "key 0x7 # friend\n");
    write_file(folder_ + "/bans", "key 0x66 # flooder\n");
    admin_server s(folder_);
    ASSERT_TRUE(s.start({"--allow-list", folder_ + "/allow"}));
    std::atomic<bool> stop{false};
    std::vector<std::thread> flooders;
    for (uint64_t key : {0x66, 0x66, 0x99, 0x99}) {
        flooders.emplace_back([&s, &stop, key] {
            for (int i = 0; i < 20000 && !stop.load(); ++i)
                s.player("flooder", key);
        });
    }
    // The common budget is spent once its summary line comes.
    bool drained = s.process().wait_for_line("lines about players not shown", 15000).has_value();
    auto ann = drained ? s.player("ann", 0x7) : nullptr;
    std::vector<uint64_t> made;
    for (int i = 0; ann && i < 5; ++i) {
        std::unique_ptr<room_info> room;
        if (!ann->create_room({.slots = 2}, room) || !ann->leave_room(room->room_id)) break;
        made.push_back(room->room_id);
    }
    stop.store(true);
    for (auto& t : flooders)
        t.join();
    ASSERT_TRUE(drained);
    ASSERT_EQ(made.size(), 5u);
    for (uint64_t id : made)
        EXPECT_TRUE(s.process().wait_for_line("ann created room " + std::to_string(id), WAIT_MS)) << id;
}

TEST_F(Moderation, AllowListModeAdmitsOnlyListedPlayers) {
    write_file(folder_ + "/allow", "key 0x7 # friend\n");
    admin_server s(folder_);
    ASSERT_TRUE(s.start({"--allow-list", folder_ + "/allow"}));
    EXPECT_TRUE(s.player("friend", 0x7));
    client_result r;
    EXPECT_FALSE(s.player("stranger", 0x8, &r));
    EXPECT_TRUE(r.is_server_error(ERR_IN_USE));
    EXPECT_EQ(r.text, "not on this server's allow-list");
    EXPECT_TRUE(s.process().wait_for_line("stranger refused: not on the allow-list (key 0x0000000000000008",
                                          WAIT_MS));
    ASSERT_EQ(s.post("/admin/allow/add", R"({"target":"0x8","reason":"new friend"})").code, 200);
    EXPECT_TRUE(s.player("stranger", 0x8));
    EXPECT_TRUE(contains(read_file(folder_ + "/allow"), "key 0x0000000000000008"));
    ASSERT_EQ(s.post("/admin/allow/remove", R"({"target":"0x8"})").code, 200);
    EXPECT_FALSE(s.player("stranger", 0x8));
    EXPECT_TRUE(contains(s.post("/admin/allow/list", "{}").body, "friend"));
    EXPECT_TRUE(contains(s.metrics(), "matchserver_hellos_refused_total{reason=\"not_allowed\"} 2"));
}

TEST_F(Moderation, EndingARoomTakesEveryMemberOutAndTheRoomGoes) {
    admin_server s(folder_);
    ASSERT_TRUE(s.start());
    auto ann = s.player("ann", 1);
    auto bob = s.player("bob", 2);
    auto cid = s.player("cid", 3);
    ASSERT_TRUE(ann && bob && cid);
    std::unique_ptr<room_info> room, joined;
    ASSERT_TRUE(ann->create_room({.slots = 4}, room));
    ASSERT_TRUE(bob->join_room(room->room_id, std::nullopt, nullptr, joined));
    ASSERT_TRUE(cid->join_room(room->room_id, std::nullopt, nullptr, joined));
    http_reply r =
        s.post("/admin/end-room", "{\"room\":" + std::to_string(room->room_id) + ",\"reason\":\"closing\"}");
    ASSERT_EQ(r.code, 200) << r.body;
    client_event e;
    for (auto* c : {ann.get(), bob.get(), cid.get()}) {
        ASSERT_TRUE(c->wait_event(MSG_REMOVED_FROM_ROOM, WAIT_MS, e));
        EXPECT_EQ(e.as<removed_from_room_event>()->reason, LEAVE_KICKED);
    }
    EXPECT_TRUE(s.process().wait_for_line("room 1000 is empty and gone", WAIT_MS));
    std::unique_ptr<room_info> gone;
    EXPECT_TRUE(bob->get_room(room->room_id, gone).is_server_error(ERR_NO_SUCH_ROOM));
    // The members stay connected and may play on.
    EXPECT_TRUE(ann->create_room({.slots = 2}, room));
    EXPECT_EQ(s.post("/admin/end-room", R"({"room":99999})").code, 404);
}

TEST_F(Moderation, AFailedSaveReportsAndChangesNothing) {
    admin_server s(folder_);
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.post("/admin/ban", R"({"target":"0x1"})").code, 200);
    // The temporary file cannot be made: a folder is in its place.
    ASSERT_EQ(mkdir((folder_ + "/bans.tmp").c_str(), 0700), 0);
    http_reply r = s.post("/admin/ban", R"({"target":"0x2"})");
    EXPECT_EQ(r.code, 500);
    EXPECT_TRUE(contains(r.body, "not saved")) << r.body;
    EXPECT_TRUE(s.player("two", 0x2));
    EXPECT_FALSE(contains(s.post("/admin/bans", "{}").body, "0x0000000000000002"));
    EXPECT_EQ(s.post("/admin/unban", R"({"target":"0x1"})").code, 500);
    EXPECT_FALSE(s.player("one", 0x1));
    EXPECT_TRUE(contains(s.metrics(), "matchserver_admin_save_failures_total 2"));
}

TEST_F(Moderation, MalformedAdminRequestsGetClearErrors) {
    admin_server s(folder_);
    ASSERT_TRUE(s.start());
    auto ann = s.player("ann", 1);
    ASSERT_TRUE(ann);
    EXPECT_EQ(s.post("/admin/kick", "not json").code, 400);
    EXPECT_EQ(s.post("/admin/kick", "[1,2]").code, 400);
    EXPECT_EQ(s.post("/admin/kick", "{}").code, 400);
    EXPECT_EQ(s.post("/admin/nothing", "{}").code, 404);
    // A length a ban cannot have is refused, none taken for "for good".
    for (const char* length :
         {R"("forever")", "0", R"("0s")", R"("0d")", "-1", "1.5", R"("1.5h")", R"("")"}) {
        http_reply r = s.post("/admin/ban", std::string(R"({"target":"0x1","for":)") + length + "}");
        EXPECT_EQ(r.code, 400) << length << ": " << r.body;
    }
    EXPECT_FALSE(contains(s.post("/admin/bans", "{}").body, "0x0000000000000001"));
    EXPECT_EQ(s.post("/admin/ban", std::string(5000, ' ')).code, 413);
    EXPECT_EQ(s.raw("GET /admin/bans HTTP/1.0\r\n\r\n").code, 405);
    // A body that never comes in full is cut off by the listener's time-out,
    // and the lobby serves on meanwhile.
    int fd = connect_loopback(s.metrics_port());
    std::string slow =
        "POST /admin/ban HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
    ASSERT_GT(send(fd, slow.data(), slow.size(), MSG_NOSIGNAL), 0);
    std::vector<world_entry> worlds;
    EXPECT_TRUE(ann->world_summary(worlds));
    close(fd);
}

TEST_F(Moderation, TheCountersPassPromtool) {
    const char* promtool = "/usr/bin/promtool";
    if (access(promtool, X_OK) != 0) {
        if (std::getenv("CI")) FAIL() << promtool << " is missing (apt-get install prometheus)";
        GTEST_SKIP() << "SKIPPED: " << promtool << " not found (apt-get install prometheus)";
    }
    write_file(folder_ + "/allow", "key 0x1\n");
    admin_server s(folder_);
    ASSERT_TRUE(s.start({"--allow-list", folder_ + "/allow"}));
    EXPECT_FALSE(s.player("stranger", 0x2));
    std::string text = s.metrics();
    ASSERT_TRUE(contains(text, "matchserver_hellos_refused_total{reason=\"not_allowed\"} 1")) << text;
    write_file(folder_ + "/metrics", text);
    run_result r = run_command(
        {"/bin/sh", "-c", std::string(promtool) + " check metrics < " + folder_ + "/metrics"}, 20000);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(ModerationOff, WithoutTheOptionsThereIsNoAdminChannel) {
    held_port hold = held_port::pick();
    ASSERT_TRUE(hold);
    uint16_t port = hold.number();
    hold.hand_over();
    server_process s;
    ASSERT_TRUE(s.start({"--metrics", "127.0.0.1:" + std::to_string(port)}));
    http_reply r =
        parse_reply(http_exchange(port, "POST /admin/kick HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}"));
    EXPECT_EQ(r.code, 404);
    EXPECT_FALSE(contains(http_get(port, "/status"), "admin_channel"));
}

}  // namespace

namespace {

TEST_F(Moderation, MatchctlCommandsAndTheirExitCodes) {
    admin_server s(folder_);
    ASSERT_TRUE(s.start());
    auto ann = s.player("ann", 0xa1);
    auto bea = s.player("bea", 0xa2);
    ASSERT_TRUE(ann && bea);
    std::string metrics = "127.0.0.1:" + std::to_string(s.metrics_port());
    write_file(folder_ + "/wrong", "not-the-token-at-all\n");
    struct ctl_case {
        std::vector<std::string> args;
        int exit_code;
        const char* output;  // on standard output, or standard error for a failure
    };
    const ctl_case cases[] = {
        {{"kick", "ann", "--reason", "spam"}, 0, "kicked ann (key 0x00000000000000a1) from the lobby"},
        {{"kick", "ann"}, 1, "no such player"},
        {{"ban", "--player", "bea", "--reason", "spam"}, 0, "kicked bea (key 0x00000000000000a2)"},
        {{"ban", "0xb2", "--for", "1h", "--reason", "cheat"}, 0, "banned 0x00000000000000b2 until "},
        {{"ban", "10.0.0.0/8"}, 0, "banned 10.0.0.0/8 for good"},
        {{"ban", "10.0.0.1/8"}, 1, "host bits set"},
        {{"ban", "--player", "nobody"}, 1, "no such player"},
        {{"bans"}, 0, "cheat"},
        {{"bans", "--json"}, 0, "\"target\":\"10.0.0.0/8\""},
        {{"unban", "0xb2"}, 0, "unbanned 0x00000000000000b2"},
        {{"unban", "0xb2", "--json"}, 1, "\"ok\":false"},
        {{"end-room", "4242"}, 1, "no such room"},
        {{"allow", "list"}, 1, "allow-list mode is off"},
        {{"reload"}, 0, "read again: 2 bans"},
        {{"ban"}, 2, "usage: matchctl ban"},
        {{"bans", "--token-file", folder_ + "/wrong"}, 5, "not authorised"},
        {{"bans", "--metrics", "127.0.0.1:1"}, 3, "server not reachable"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {sibling_binary("matchctl")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        bool own_token = std::find(c.args.begin(), c.args.end(), "--token-file") != c.args.end();
        bool own_metrics = std::find(c.args.begin(), c.args.end(), "--metrics") != c.args.end();
        if (!own_token) argv.insert(argv.end(), {"--token-file", folder_ + "/token"});
        if (!own_metrics) argv.insert(argv.end(), {"--metrics", metrics});
        run_result r = run_command(argv, 10000);
        std::string where = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.exit_code, c.exit_code) << where << "\n" << r.out << r.err;
        EXPECT_TRUE(contains(r.out + r.err, c.output)) << where << "\n" << r.out << r.err;
    }
    EXPECT_TRUE(ann->wait_closed(WAIT_MS));
    EXPECT_TRUE(bea->wait_closed(WAIT_MS));
    EXPECT_FALSE(s.player("bea", 0xa2));
}

}  // namespace
