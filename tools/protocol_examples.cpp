// Writes the byte examples of docs/protocol.md: a scripted session of two
// players runs through the server core in-process (fake connections, a fixed
// clock), every frame and datagram that crosses is captured, and the first of
// each kind is printed as a hex dump whose field notes come from walking its
// bytes with the document's own layout table. A table that does not read the
// bytes the server really sent stops the tool, so the tables are checked too.
//
//   protocol_examples --check docs/protocol.md   exit 1 when the examples are stale
//   protocol_examples --write docs/protocol.md   rewrite them in place
//   protocol_examples --print docs/protocol.md   print them
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core.h"
#include "protocol_doc.h"

namespace {

const char* const BEGIN_MARK = "<!-- examples:begin -->";
const char* const END_MARK = "<!-- examples:end -->";
constexpr size_t HEX_PER_LINE = 16;

// ---------------------------------------------------------------- capture

struct capture {
    std::string from, to;
    std::vector<uint8_t> bytes;
    // Picks the layout at rendering: a datagram starts with the relay header, a frame with the
    // 12-byte frame header.
    bool datagram = false;
};

// The socket and the UDP endpoint are the keys that lead from the core's output back to a label,
// so neither may be shared by two players.
struct player {
    const char* label;
    socket_handle socket;
    ipv4_endpoint udp;
};

// Kept in the order the tool recorded them, which is also the order of the examples; pin_token
// counts on the newest being last.
std::vector<capture> captures;
// Filled once by run_session, before the first connection. The session holds references into it,
// so it must not grow afterwards.
std::vector<player> players;

const char* label_of_socket(socket_handle socket) {
    for (const auto& p : players)
        if (p.socket == socket) return p.label;
    return "?";
}

const char* label_of_endpoint(const ipv4_endpoint& e) {
    for (const auto& p : players)
        if (p.udp == e) return p.label;
    return "?";
}

// Cuts what the core queued for the slot into frames and records them.
void take_output(client_slot& slot) {
    // Starts at the first byte not yet marked as written. A result of 0 (no full frame left) or -1
    // (length too large) ends the loop.
    size_t at = slot.tx_head;
    wire_frame frame;
    while (wire_cut_frame(slot.tx_data + at, slot.tx_len - at, frame) > 0) {
        captures.push_back({"server", label_of_socket(slot.socket),
                            std::vector<uint8_t>(slot.tx_data + at, slot.tx_data + at + frame.size), false});
        at += frame.size;
    }
    // Without this the next call would record the same frames again.
    mark_output_written(slot, slot.tx_len - slot.tx_head);
}

void on_close(client_slot& slot) {
    // collect_outputs visits slots in use, so frames still queued at closing are taken here before
    // the slot is given up.
    take_output(slot);
}

// Datagrams are recorded the moment the core hands them over, while frames wait in the slot's
// queue until take_output runs.
void on_datagram(const ipv4_endpoint& to, const uint8_t* bytes, size_t n) {
    captures.push_back({"server", label_of_endpoint(to), std::vector<uint8_t>(bytes, bytes + n), true});
}

void on_line(const char*, size_t) {}

uint64_t on_wall_seconds() {
    return 1700000000;  // 2023-11-14 22:13:20 UTC
}

// Needs a connected player: call it after accept_client. The result refers to the core's own slot,
// so pin_token can change it.
client_slot& slot_of(const player& p) {
    for (auto& s : S.clients)
        if (s.in_use && s.socket == p.socket) return s;
    fprintf(stderr, "protocol_examples: %s holds no slot\n", p.label);
    exit(1);
}

// Goes by slot, not by time: when one request produces frames for both players, those of the
// earlier slot are recorded first.
void collect_outputs() {
    for (auto& s : S.clients)
        if (s.in_use) take_output(s);
}

// Sends message Msg, its fields taken from `record`, as the player's request.
template <class Msg, class Record>
void request(const player& p, uint32_t request_id, const Record& record) {
    wire_buf w;
    wire_writer_init(w);
    wire_put_message<Msg>(w, request_id, record);
    std::vector<uint8_t> bytes(w.data, w.data + w.len);
    wire_free(w);
    captures.push_back({p.label, "server", bytes, false});
    receive_bytes(slot_of(p), bytes.data(), bytes.size());
    drop_overflowed_clients();
    // Visits both players, because a request by one can queue events for the other.
    collect_outputs();
}

void datagram(const player& p, const std::vector<uint8_t>& bytes) {
    captures.push_back({p.label, "server", bytes, true});
    handle_datagram(bytes.data(), bytes.size(), p.udp);
    drop_overflowed_clients();
    collect_outputs();
}

// ---------------------------------------------------------------- the session

struct bin_value {
    uint16_t key;
    const char* text;
};

// Static: lists are 8 KB each, and the session is run once.
const bin_list& make_bin_list(std::initializer_list<bin_value> entries) {
    // Each list has a heap block of its own, so references returned earlier stay valid when the
    // vector grows and moves its pointers.
    static std::vector<std::unique_ptr<bin_list>> lists;
    auto& list = *lists.emplace_back(std::make_unique<bin_list>());
    for (const auto& e : entries)
        wire_bin_set(list, e.key, e.text, static_cast<uint32_t>(strlen(e.text)));
    return list;
}

int_list make_int_list(std::initializer_list<int_entry> entries) {
    int_list list{};
    for (const auto& e : entries)
        wire_int_set(list, e.key, e.value);
    return list;
}

// Tokens are pinned below; what the core draws does not matter.
bool on_random(void* dst, size_t n) {
    memset(dst, 0x5a, n);
    return true;
}

// Relay tokens are random; the examples pin them so the document stays the
// same from run to run. The reply just captured gets the pinned value too.
void pin_token(const player& p, uint64_t token) {
    // The slot must hold the value too, because the registrations later in the session send it as
    // their token.
    slot_of(p).relay_token = token;
    // Takes the newest capture for the hello reply, so this has to run right after that request.
    auto& reply = captures.back().bytes;
    // The token starts 6 bytes into the payload, at frame offset 18, lowest byte first:
    // 0x0123456789abcdef becomes ef cd ab 89 67 45 23 01.
    for (int i = 0; i < 8; ++i)
        reply[WIRE_HEADER_SIZE + 6 + i] = static_cast<uint8_t>(token >> (8 * i));
}

void hello(const player& p, uint64_t key, const char* name, uint32_t kind, uint16_t wish, uint16_t port,
           uint64_t token) {
    server_msg::hello fields{wire_msg::PROTOCOL_VERSION, key, {}, kind, wish, port};
    snprintf(fields.name, sizeof fields.name, "%s", name);
    request<wire_msg::hello>(p, 1, fields);
    pin_token(p, token);
}

std::vector<uint8_t> registration(uint16_t src, uint64_t token, uint16_t port, uint32_t latency) {
    relay_header h{RELAY_MAGIC, src, 0, 0, 0, 0, RELAY_REGISTER, RELAY_VERSION};
    wire_buf w;
    wire_writer_init(w);
    // wire_put_payload writes the fields without a frame header, since a datagram begins directly
    // with the relay header.
    wire_put_payload<wire_msg::relay_registration>(w,
                                                   server_msg::relay_registration{h, token, port, latency});
    std::vector<uint8_t> bytes(w.data, w.data + w.len);
    wire_free(w);
    return bytes;
}

std::vector<uint8_t> game_datagram(uint16_t src, uint16_t dst, const char* payload) {
    relay_header h{RELAY_MAGIC, src, dst, 7, 8, 9, RELAY_DATA, RELAY_VERSION};
    std::vector<uint8_t> bytes(RELAY_HEADER_SIZE);
    wire_relay_pack(bytes.data(), h);
    bytes.insert(bytes.end(), payload, payload + strlen(payload));
    return bytes;
}

struct room_fields {
    uint64_t room_id;
};

struct member_fields {
    uint64_t room_id;
    uint16_t member_id;
};

struct update_room_fields {
    uint64_t room_id;
    // The mask picks the flags to change and flag_values gives their new state: mask
    // ROOM_FLAG_HANDOVER with value 0 clears that flag.
    uint32_t flag_mask, flag_values;
    const bin_list& room_attrs;
    uint8_t value_present;
    uint64_t room_value;
};

void join(const player& p, uint32_t request_id, uint64_t room, uint64_t password) {
    struct {
        uint64_t room_id;
        uint8_t password_given;
        uint64_t password;
        const bin_list& member_attrs;
    } fields{room, 1, password, make_bin_list({})};
    request<wire_msg::join_room>(p, request_id, fields);
}

void run_session() {
    // Gives the core the callbacks above in place of sockets, clock and random source; it has to
    // come before the first accept_client.
    core_reset(server_io{on_close, on_datagram, on_line, on_wall_seconds, nullptr, nullptr, on_random});
    // Both players share one IP address, so the ports must differ for label_of_endpoint to tell
    // them apart.
    players = {{"A", 1, {0x0100007f, 40001}}, {"B", 2, {0x0100007f, 40002}}};
    const player& a = players[0];
    const player& b = players[1];
    // The session relies on the first room after a reset getting this id; the create_room reply is
    // not read for it.
    const uint64_t room = FIRST_ROOM_ID;
    const uint64_t password = 0x1234;
    const uint64_t token_a = 0x0123456789abcdef, token_b = 0x1032547698badcfe;

    accept_client(a.socket, 0x0100007f);
    hello(a, 0x1122334455667788, "alice", 0, 0, 5000, token_a);
    // B's search below has to find this room: world 3, integer key 1 at 5 and string key 2 "eu"
    // are what it asks for.
    static create_room_params create{.world = 3,
                                     .slots = 4,
                                     .flags = ROOM_FLAG_HANDOVER,
                                     .creator_value = 0x77,
                                     .has_password = 1,
                                     .password = password,
                                     .room_value = 0x88,
                                     .param1 = 1,
                                     .param2 = 2,
                                     .param3 = 3,
                                     .room_attrs = make_bin_list({{1, "abc"}}),
                                     .search_attrs = make_bin_list({{2, "eu"}}),
                                     .search_ints = make_int_list({{1, 5}})};
    request<wire_msg::create_room>(a, 2, create);
    request<wire_msg::world_summary_request>(a, 3, wire_msg::world_summary_request{});

    accept_client(b.socket, 0x0100007f);
    hello(b, 0x99aabbccddeeff00, "bob", 2, 0x0102, 5002, token_b);
    join(b, 2, room, password);
    static server_msg::search_rooms search{};
    search.query.world = 3;
    search.query.max_results = 0;  // the default
    // flags_value stays 0 from the static initialisation, so this asks for rooms whose closed flag
    // is clear.
    search.query.flags_mask = ROOM_FLAG_CLOSED;
    search.query.int_filter_count = 1;
    search.query.int_filters[0] = {SEARCH_OP_GE, 1, 5};
    search.query.bin_filter_count = 1;
    search.query.bin_filters[0].op = SEARCH_OP_EQ;
    search.query.bin_filters[0].key = 2;
    search.query.bin_filters[0].len = 2;
    memcpy(search.query.bin_filters[0].value.data(), "eu", 2);
    request<wire_msg::search_rooms>(b, 3, search);
    const uint64_t ids[] = {room, 4242};
    struct {
        std::span<const uint64_t> room_ids;
    } get_rooms{ids};
    request<wire_msg::get_rooms>(b, 4, get_rooms);
    request<wire_msg::get_room>(b, 5, room_fields{room});
    request<wire_msg::get_member>(b, 6, member_fields{room, 1});
    update_room_fields update{room, 0x00000001, 0x00000001, make_bin_list({{1, "xyz"}}),
                              1,    0x99};  // a bit of the game's own
    request<wire_msg::update_room>(a, 4, update);
    struct {
        uint64_t room_id;
        int_list search_ints;
        const bin_list &search_attrs, &extra_attrs;
    } update_search{room, make_int_list({{1, 6}}), make_bin_list({}), make_bin_list({{9, "x"}})};
    request<wire_msg::update_room_search>(a, 5, update_search);
    struct {
        uint64_t room_id;
        uint16_t member_id;
        uint8_t team;
        const bin_list& member_attrs;
    } update_member{room, 2, 1, make_bin_list({{4, "ready"}})};
    // Member 2 is B, the second to enter; A as creator is member 1, the one get_member asked for.
    request<wire_msg::update_member>(b, 7, update_member);
    request<wire_msg::set_room_params>(a, 6, server_msg::set_room_params{room, 4, 5, 6});
    struct {
        uint64_t room_id;
        uint8_t mode, tag;
        std::span<const uint16_t> targets;
        std::string_view data;
    } room_data{room, ROOM_DATA_TO_ALL, 9, {}, "hi"};  // tag 9
    request<wire_msg::send_room_data>(a, 7, room_data);
    request<wire_msg::latency_update>(b, 8, server_msg::latency_update{40});
    struct {
        const bin_list& player_attrs;
    } attributes{make_bin_list({})};
    request<wire_msg::set_player_attributes>(b, 9, attributes);
    request<wire_msg::set_game_port>(b, 10, server_msg::set_game_port{5003});

    uint16_t va = slot_of(a).virtual_address, vb = slot_of(b).virtual_address;
    datagram(a, registration(va, token_a, 5000, 30));
    datagram(b, registration(vb, token_b, 0, 0));  // keep the stored port and latency
    // Sent after both registrations, from which the server learns the endpoints it relays between.
    datagram(a, game_datagram(va, vb, "ping"));

    request<wire_msg::get_room>(a, 8, room_fields{4242});
    request<wire_msg::kick_member>(a, 9, member_fields{room, 2});
    // B has to be back in the room when A leaves, or there would be nobody to hand it to.
    join(b, 11, room, password);
    request<wire_msg::leave_room>(a, 10, room_fields{room});
    // B owns the room now; without hand-over its leaving ends the room.
    join(a, 11, room, password);
    // Clears the flag set at creation. A has returned first, so a member is left to be told when
    // B's leaving ends the room.
    update_room_fields handover{room, ROOM_FLAG_HANDOVER, 0, make_bin_list({}), 0, 0};
    request<wire_msg::update_room>(b, 12, handover);
    request<wire_msg::leave_room>(b, 13, room_fields{room});
}

// ---------------------------------------------------------------- rendering

struct message_names {
    std::map<uint16_t, std::string> by_type;
};

message_names read_names(const protocol_doc& doc) {
    message_names names;
    for (const char* t : {"requests", "replies", "events"}) {
        const doc_table* table = doc.table(t);
        if (!table) continue;
        int tc = table->column("type"), nc = table->column("name");
        for (const auto& r : table->rows) {
            uint64_t type = std::stoull(r[tc]);
            names.by_type[static_cast<uint16_t>(type)] = field_name(r[nc]);
        }
    }
    return names;
}

std::string hex(uint64_t v, int digits) {
    char buf[32];
    snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(v));
    return buf;
}

bool contains(const std::string& s, const char* part) {
    return s.find(part) != std::string::npos;
}

std::string quoted(const uint8_t* p, size_t n) {
    std::string out = "\"";
    for (size_t i = 0; i < n; ++i) {
        // Quotes and backslashes are escaped as well, so the text can be read back without doubt:
        // 61 22 gives "a\x22".
        if (p[i] >= 0x20 && p[i] < 0x7f && p[i] != '"' && p[i] != '\\') {
            out += static_cast<char>(p[i]);
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", p[i]);
            out += buf;
        }
    }
    return out + "\"";
}

std::string value_text(const walked_field& f, const uint8_t* base) {
    const uint8_t* p = base + f.offset;
    // A string carries a 2-byte length before its text and a blob a 4-byte one, with f.value the
    // blob's length: 02 00 00 00 68 69 reads 2 bytes "hi".
    if (f.type == "string") return quoted(p + 2, f.size - 2);
    if (f.type == "blob")
        return std::to_string(f.value) + " bytes" + (f.value ? " " + quoted(p + 4, f.value) : "");
    if (f.type == "bytes") return quoted(p, f.size);
    int digits = static_cast<int>(f.size) * 2;
    const std::string& n = f.name;
    if (contains(n, "address") && f.size == 2 && f.value != 0 && f.value != 0xffff) {
        char buf[64];
        snprintf(buf, sizeof buf, "%s (10.77.%u.%u)", hex(f.value, 4).c_str(),
                 static_cast<unsigned>(f.value >> 8), static_cast<unsigned>(f.value & 0xff));
        return buf;
    }
    // The size test keeps short keys and values decimal: an 8-byte value 0x88 prints with 16
    // digits, a 4-byte value 5 as 5.
    bool as_hex = contains(n, "flag") || contains(n, "mask") || contains(n, "code") || contains(n, "magic") ||
                  (f.size == 8 && (contains(n, "key") || contains(n, "token") || contains(n, "value") ||
                                   contains(n, "password")));
    return as_hex ? hex(f.value, digits) : std::to_string(f.value);
}

// One line per field: offset from the frame's first byte, its bytes (16 to a
// line), and the field's name and value indented by its depth.
void render_fields(std::string& out, const walk_result& walk, const uint8_t* base, size_t origin,
                   int depth0) {
    for (const auto& f : walk.fields) {
        std::string note(2 * static_cast<size_t>(f.depth + depth0), ' ');
        note += f.heading ? f.label + ":" : f.label + " = " + value_text(f, base);
        size_t shown = 0;
        // The body runs at least once, so a heading or an empty field with no bytes still gets its
        // line.
        do {
            char line[160];
            // origin is added so payload offsets count from the frame's start: payload offset 6
            // prints as 0012, which is 12 + 6 in hex.
            int k = snprintf(line, sizeof line, "%04zx  ", origin + f.offset + shown);
            std::string bytes;
            for (size_t i = 0; i < HEX_PER_LINE && shown + i < f.size; ++i) {
                char b[4];
                snprintf(b, sizeof b, "%02x ", base[f.offset + shown + i]);
                bytes += b;
            }
            out.append(line, static_cast<size_t>(k));
            out += bytes;
            // Pads the hex column to 49 characters: a 2-byte field fills 6 and gets 43 spaces, so
            // the notes line up.
            out.append(HEX_PER_LINE * 3 - bytes.size() + 1, ' ');
            out += shown == 0 ? note : "";
            while (!out.empty() && out.back() == ' ')
                out.pop_back();
            out += '\n';
            shown += HEX_PER_LINE;
        } while (shown < f.size);
    }
}

[[noreturn]] void die(const std::string& what) {
    fprintf(stderr, "protocol_examples: %s\n", what.c_str());
    exit(1);
}

// Walks `bytes[0, n)` with a table and fails unless it reads exactly all of them.
walk_result walk_exactly(const protocol_doc& doc, const std::string& layout, const uint8_t* bytes, size_t n,
                         const std::string& what) {
    walk_result walk = walk_layout(doc, layout, bytes, n);
    if (!walk.error.empty()) die(what + ": " + walk.error);
    // A table that is too short ends without an error, so the count has to be compared as well.
    if (walk.consumed != n)
        die(what + ": table " + layout + " reads " + std::to_string(walk.consumed) + " of " +
            std::to_string(n) + " bytes");
    return walk;
}

std::string render_frame(const protocol_doc& doc, const message_names& names, const capture& c,
                         std::string& title) {
    uint16_t type = 0;
    uint32_t request_id = 0;
    wire_parse_header(c.bytes.data(), &type, &request_id);
    auto name = names.by_type.find(type);
    if (name == names.by_type.end())
        die("message type " + std::to_string(type) + " is in no catalogue table");
    // render_examples builds this same text to look for unsent messages, so the two formats must
    // stay equal.
    title = "`" + name->second + "` (" + std::to_string(type) + ")";
    std::string what = name->second + " (" + std::to_string(type) + ")";
    std::string out;
    render_fields(out, walk_exactly(doc, "frame_header", c.bytes.data(), WIRE_HEADER_SIZE, what),
                  c.bytes.data(), 0, 0);
    const uint8_t* payload = c.bytes.data() + WIRE_HEADER_SIZE;
    size_t n = c.bytes.size() - WIRE_HEADER_SIZE;
    // A message without a table is accepted if its payload is empty; otherwise bytes would go
    // undescribed.
    if (!doc.table(name->second)) {
        if (n != 0) die(what + " has a payload but no table");
        return out + "      (no payload)\n";
    }
    render_fields(out, walk_exactly(doc, name->second, payload, n, what), payload, WIRE_HEADER_SIZE, 0);
    return out;
}

std::string render_datagram(const protocol_doc& doc, const capture& c, std::string& title) {
    // Byte 14 of the relay header holds the kind; the size test comes first so a short datagram is
    // not read past its end.
    bool reg = c.bytes.size() > 14 && c.bytes[14] == RELAY_REGISTER;
    std::string layout = reg ? "relay_register" : "relay_data";
    title = reg ? "UDP registration" : "UDP game datagram";
    // The server's copies get titles of their own, so they count as separate kinds and are printed
    // too.
    if (c.from == "server") title += reg ? " echo" : ", relayed";
    std::string out;
    render_fields(out, walk_exactly(doc, layout, c.bytes.data(), c.bytes.size(), title), c.bytes.data(), 0,
                  0);
    return out;
}

std::string render_examples(const protocol_doc& doc, const std::string& section) {
    message_names names = read_names(doc);
    std::string out;
    out += "<!-- Generated by tools/protocol_examples.cpp from a session through the server core; run\n";
    out += "     build/bin/protocol_examples --write docs/protocol.md after a change. -->\n\n";
    std::set<std::string> seen;
    int number = 0;
    for (const auto& c : captures) {
        std::string title;
        // Rendering comes before the duplicate test, so captures that are not printed are still
        // walked with their tables.
        std::string body = c.datagram ? render_datagram(doc, c, title) : render_frame(doc, names, c, title);
        if (!seen.insert(title).second) continue;
        char heading[256];
        snprintf(heading, sizeof heading, "### %s.%d %s, %s to %s\n\n", section.c_str(), ++number,
                 title.c_str(), c.from.c_str(), c.to.c_str());
        out += heading;
        out += "```text\n";
        out += body;
        out += "```\n\n";
    }
    // Each catalogued type must have been captured, so a message added to the tables needs a step
    // in run_session.
    for (const auto& [type, name] : names.by_type)
        if (!seen.count("`" + name + "` (" + std::to_string(type) + ")"))
            die("the session sends no " + name + " (" + std::to_string(type) + ")");
    // Drops the last newline, which main puts back, leaving one blank line before the end mark.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// ---------------------------------------------------------------- the document

struct document_parts {
    // Together they give back the whole document: head ends with the begin mark and tail starts
    // with the end mark.
    std::string head, examples, tail;
    std::string section;  // number of the "## N." heading the examples stand under
};

document_parts split_document(const protocol_doc& doc, const std::string& path) {
    document_parts parts;
    // 0 before the begin mark, 1 between the marks, 2 from the end mark on.
    int state = 0;
    for (const auto& line : doc.lines) {
        // The last such heading before the mark wins: in "## 7. Examples" the dot is at 4, so one
        // character from 3 is taken, "7".
        if (state == 0 && line.rfind("## ", 0) == 0) parts.section = line.substr(3, line.find('.') - 3);
        if (line == BEGIN_MARK && state == 0) {
            parts.head += line + "\n";
            state = 1;
            continue;
        }
        // Changes state before the target is chosen, so the end mark goes to tail. An end mark
        // before the begin mark is plain text.
        if (line == END_MARK && state == 1) state = 2;
        std::string& to = state == 0 ? parts.head : state == 1 ? parts.examples : parts.tail;
        to += line + "\n";
    }
    if (state != 2) die(path + ": no " + BEGIN_MARK + " ... " + END_MARK + " section");
    return parts;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: protocol_examples --check|--write|--print docs/protocol.md\n");
        return 2;
    }
    std::string mode = argv[1], path = argv[2];
    protocol_doc doc;
    if (std::string err = read_protocol_doc(path, doc); !err.empty()) die(err);
    document_parts parts = split_document(doc, path);
    run_session();
    std::string examples = render_examples(doc, parts.section) + "\n";
    if (mode == "--print") {
        fputs(examples.c_str(), stdout);
        return 0;
    }
    if (mode == "--write") {
        // The examples are complete before the file is opened and cut to zero length, so a failed
        // table leaves the document as it was. Binary mode keeps line endings from being
        // translated.
        std::ofstream(path, std::ios::binary) << parts.head << examples << parts.tail;
        return 0;
    }
    if (mode != "--check") die("unknown mode " + mode);
    if (parts.examples == examples) {
        printf("protocol examples: up to date (%zu messages captured)\n", captures.size());
        return 0;
    }
    size_t line = 1, i = 0;
    while (i < parts.examples.size() && i < examples.size() && parts.examples[i] == examples[i])
        line += examples[i++] == '\n';
    fprintf(stderr,
            "protocol examples in %s differ from what the server sends, from line %zu of the section on;\n"
            "run build/bin/protocol_examples --write %s\n",
            path.c_str(), line, path.c_str());
    return 1;
}
