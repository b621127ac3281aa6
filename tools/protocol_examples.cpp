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
#include <functional>
#include <set>
#include <string>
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
    bool datagram = false;
};

struct player {
    const char* label;
    socket_handle socket;
    ipv4_endpoint udp;
};

std::vector<capture> captures;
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
    size_t at = slot.tx_head;
    while (slot.tx_len - at >= WIRE_HEADER_SIZE) {
        int64_t len = wire_parse_header(slot.tx_data + at, nullptr, nullptr);
        size_t whole = WIRE_HEADER_SIZE + static_cast<size_t>(len);
        captures.push_back({"server", label_of_socket(slot.socket),
                            std::vector<uint8_t>(slot.tx_data + at, slot.tx_data + at + whole), false});
        at += whole;
    }
    mark_output_written(slot, slot.tx_len - slot.tx_head);
}

void on_close(client_slot& slot) {
    take_output(slot);
}

void on_datagram(const ipv4_endpoint& to, const uint8_t* bytes, size_t n) {
    captures.push_back({"server", label_of_endpoint(to), std::vector<uint8_t>(bytes, bytes + n), true});
}

void on_line(const char*, size_t) {}

uint64_t on_wall_seconds() {
    return 1700000000;  // 2023-11-14 22:13:20 UTC
}

client_slot& slot_of(const player& p) {
    for (auto& s : S.clients)
        if (s.in_use && s.socket == p.socket) return s;
    fprintf(stderr, "protocol_examples: %s holds no slot\n", p.label);
    exit(1);
}

void collect_outputs() {
    for (auto& s : S.clients)
        if (s.in_use) take_output(s);
}

using payload_writer = std::function<void(wire_buf&)>;

void request(const player& p, uint16_t type, uint32_t request_id, const payload_writer& payload) {
    wire_buf w;
    wire_writer_init(w);
    wire_begin(w, type, request_id);
    payload(w);
    wire_finish(w);
    std::vector<uint8_t> bytes(w.data, w.data + w.len);
    wire_free(w);
    captures.push_back({p.label, "server", bytes, false});
    receive_bytes(slot_of(p), bytes.data(), bytes.size());
    drop_overflowed_clients();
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

void put_bin_list(wire_buf& w, std::initializer_list<bin_value> entries) {
    wire_put_u16(w, static_cast<uint16_t>(entries.size()));
    for (const auto& e : entries) {
        wire_put_u16(w, e.key);
        wire_put_blob(w, e.text, static_cast<uint32_t>(strlen(e.text)));
    }
}

void put_int_list(wire_buf& w, std::initializer_list<int_entry> entries) {
    wire_put_u16(w, static_cast<uint16_t>(entries.size()));
    for (const auto& e : entries) {
        wire_put_u16(w, e.key);
        wire_put_u32(w, e.value);
    }
}

// Relay tokens are random; the examples pin them so the document stays the
// same from run to run. The reply just captured gets the pinned value too.
void pin_token(const player& p, uint64_t token) {
    slot_of(p).relay_token = token;
    auto& reply = captures.back().bytes;
    for (int i = 0; i < 8; ++i)
        reply[WIRE_HEADER_SIZE + 6 + i] = static_cast<uint8_t>(token >> (8 * i));
}

void hello(const player& p, uint64_t key, const char* name, uint32_t kind, uint16_t wish, uint16_t port,
           uint64_t token) {
    request(p, MSG_HELLO, 1, [&](wire_buf& w) {
        wire_put_u32(w, 1);
        wire_put_u64(w, key);
        wire_put_string(w, name);
        wire_put_u32(w, kind);
        wire_put_u16(w, wish);
        wire_put_u16(w, port);
    });
    pin_token(p, token);
}

std::vector<uint8_t> relay_datagram(uint16_t src, uint16_t dst, uint8_t kind,
                                    const std::function<void(wire_buf&)>& body) {
    relay_header h{RELAY_MAGIC, src, dst, 7, 8, 9, kind, RELAY_VERSION};
    if (kind == RELAY_REGISTER) h.aux1 = h.aux2 = h.aux3 = 0;
    std::vector<uint8_t> bytes(RELAY_HEADER_SIZE);
    wire_relay_pack(bytes.data(), h);
    wire_buf w;
    wire_writer_init(w);
    body(w);
    bytes.insert(bytes.end(), w.data, w.data + w.len);
    wire_free(w);
    return bytes;
}

void join(const player& p, uint32_t request_id, uint64_t room, uint64_t password) {
    request(p, MSG_JOIN_ROOM, request_id, [&](wire_buf& w) {
        wire_put_u64(w, room);
        wire_put_u8(w, 1);
        wire_put_u64(w, password);
        put_bin_list(w, {});
    });
}

void room_id_request(const player& p, uint16_t type, uint32_t request_id, uint64_t room) {
    request(p, type, request_id, [&](wire_buf& w) { wire_put_u64(w, room); });
}

void run_session() {
    core_reset(server_io{on_close, on_datagram, on_line, on_wall_seconds, nullptr, nullptr});
    players = {{"A", 1, {0x0100007f, 40001}}, {"B", 2, {0x0100007f, 40002}}};
    const player& a = players[0];
    const player& b = players[1];
    const uint64_t room = FIRST_ROOM_ID;
    const uint64_t password = 0x1234;
    const uint64_t token_a = 0x0123456789abcdef, token_b = 0x1032547698badcfe;

    accept_client(a.socket, 0x0100007f);
    hello(a, 0x1122334455667788, "alice", 0, 0, 5000, token_a);
    request(a, MSG_CREATE_ROOM, 2, [&](wire_buf& w) {
        wire_put_u32(w, 3);  // world
        wire_put_u32(w, 4);  // slots
        wire_put_u32(w, ROOM_FLAG_HANDOVER);
        wire_put_u64(w, 0x77);  // creator_value
        wire_put_u8(w, 1);
        wire_put_u64(w, password);
        wire_put_u64(w, 0x88);  // room_value
        wire_put_u8(w, 1);
        wire_put_u8(w, 2);
        wire_put_u16(w, 3);
        put_bin_list(w, {{1, "abc"}});
        put_bin_list(w, {});
        put_bin_list(w, {{2, "eu"}});
        put_int_list(w, {{1, 5}});
        put_bin_list(w, {});
    });
    request(a, MSG_WORLD_SUMMARY_REQUEST, 3, [](wire_buf&) {});

    accept_client(b.socket, 0x0100007f);
    hello(b, 0x99aabbccddeeff00, "bob", 2, 0x0102, 5002, token_b);
    join(b, 2, room, password);
    request(b, MSG_SEARCH_ROOMS, 3, [](wire_buf& w) {
        wire_put_u32(w, 3);  // world
        wire_put_u32(w, 0);  // start
        wire_put_u32(w, 0);  // max_results: the default
        wire_put_u32(w, ROOM_FLAG_CLOSED);
        wire_put_u32(w, 0);
        wire_put_u16(w, 1);
        wire_put_u8(w, SEARCH_OP_GE);
        wire_put_u16(w, 1);
        wire_put_u32(w, 5);
        wire_put_u16(w, 1);
        wire_put_u8(w, SEARCH_OP_EQ);
        wire_put_u16(w, 2);
        wire_put_blob(w, "eu", 2);
    });
    request(b, MSG_GET_ROOMS, 4, [&](wire_buf& w) {
        wire_put_u16(w, 2);
        wire_put_u64(w, room);
        wire_put_u64(w, 4242);
    });
    room_id_request(b, MSG_GET_ROOM, 5, room);
    request(b, MSG_GET_MEMBER, 6, [&](wire_buf& w) {
        wire_put_u64(w, room);
        wire_put_u16(w, 1);
    });
    request(a, MSG_UPDATE_ROOM, 4, [&](wire_buf& w) {
        wire_put_u64(w, room);
        wire_put_u32(w, 0x00000001);  // a bit of the game's own
        wire_put_u32(w, 0x00000001);
        put_bin_list(w, {{1, "xyz"}});
        wire_put_u8(w, 1);
        wire_put_u64(w, 0x99);
    });
    request(a, MSG_UPDATE_ROOM_SEARCH, 5, [&](wire_buf& w) {
        wire_put_u64(w, room);
        put_int_list(w, {{1, 6}});
        put_bin_list(w, {});
        put_bin_list(w, {{9, "x"}});
    });
    request(b, MSG_UPDATE_MEMBER, 7, [&](wire_buf& w) {
        wire_put_u64(w, room);
        wire_put_u16(w, 2);
        wire_put_u8(w, 1);
        put_bin_list(w, {{4, "ready"}});
    });
    request(a, MSG_SET_ROOM_PARAMS, 6, [&](wire_buf& w) {
        wire_put_u64(w, room);
        wire_put_u8(w, 4);
        wire_put_u8(w, 5);
        wire_put_u16(w, 6);
    });
    request(a, MSG_SEND_ROOM_DATA, 7, [&](wire_buf& w) {
        wire_put_u64(w, room);
        wire_put_u8(w, 1);  // every other member
        wire_put_u8(w, 9);  // tag
        wire_put_u16(w, 0);
        wire_put_blob(w, "hi", 2);
    });
    request(b, MSG_LATENCY_UPDATE, 8, [](wire_buf& w) {
        wire_put_u64(w, 0);
        wire_put_u32(w, 40);
    });
    request(b, MSG_SET_PLAYER_ATTRIBUTES, 9, [](wire_buf& w) { put_bin_list(w, {}); });
    request(b, MSG_SET_GAME_PORT, 10, [](wire_buf& w) { wire_put_u16(w, 5003); });

    uint16_t va = slot_of(a).virtual_address, vb = slot_of(b).virtual_address;
    datagram(a, relay_datagram(va, 0, RELAY_REGISTER, [&](wire_buf& w) {
                 wire_put_u64(w, token_a);
                 wire_put_u16(w, 5000);
                 wire_put_u32(w, 30);
             }));
    datagram(b, relay_datagram(vb, 0, RELAY_REGISTER, [&](wire_buf& w) {
                 wire_put_u64(w, token_b);
                 wire_put_u16(w, 0);  // keep the stored port
                 wire_put_u32(w, 0);  // and the stored latency
             }));
    datagram(a, relay_datagram(va, vb, RELAY_DATA, [](wire_buf& w) { wire_put_bytes(w, "ping", 4); }));

    room_id_request(a, MSG_GET_ROOM, 8, 4242);
    request(a, MSG_KICK_MEMBER, 9, [&](wire_buf& w) {
        wire_put_u64(w, room);
        wire_put_u16(w, 2);
    });
    join(b, 11, room, password);
    room_id_request(a, MSG_LEAVE_ROOM, 10, room);
    // B owns the room now; without hand-over its leaving ends the room.
    join(a, 11, room, password);
    request(b, MSG_UPDATE_ROOM, 12, [&](wire_buf& w) {
        wire_put_u64(w, room);
        wire_put_u32(w, ROOM_FLAG_HANDOVER);
        wire_put_u32(w, 0);
        put_bin_list(w, {});
        wire_put_u8(w, 0);
        wire_put_u64(w, 0);
    });
    room_id_request(b, MSG_LEAVE_ROOM, 13, room);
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
        do {
            char line[160];
            int k = snprintf(line, sizeof line, "%04zx  ", origin + f.offset + shown);
            std::string bytes;
            for (size_t i = 0; i < HEX_PER_LINE && shown + i < f.size; ++i) {
                char b[4];
                snprintf(b, sizeof b, "%02x ", base[f.offset + shown + i]);
                bytes += b;
            }
            out.append(line, static_cast<size_t>(k));
            out += bytes;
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
    title = "`" + name->second + "` (" + std::to_string(type) + ")";
    std::string what = name->second + " (" + std::to_string(type) + ")";
    std::string out;
    render_fields(out, walk_exactly(doc, "frame_header", c.bytes.data(), WIRE_HEADER_SIZE, what),
                  c.bytes.data(), 0, 0);
    const uint8_t* payload = c.bytes.data() + WIRE_HEADER_SIZE;
    size_t n = c.bytes.size() - WIRE_HEADER_SIZE;
    if (!doc.table(name->second)) {
        if (n != 0) die(what + " has a payload but no table");
        return out + "      (no payload)\n";
    }
    render_fields(out, walk_exactly(doc, name->second, payload, n, what), payload, WIRE_HEADER_SIZE, 0);
    return out;
}

std::string render_datagram(const protocol_doc& doc, const capture& c, std::string& title) {
    bool reg = c.bytes.size() > 14 && c.bytes[14] == RELAY_REGISTER;
    std::string layout = reg ? "relay_register" : "relay_data";
    title = reg ? "UDP registration" : "UDP game datagram";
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
    for (const auto& [type, name] : names.by_type)
        if (!seen.count("`" + name + "` (" + std::to_string(type) + ")"))
            die("the session sends no " + name + " (" + std::to_string(type) + ")");
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// ---------------------------------------------------------------- the document

struct document_parts {
    std::string head, examples, tail;
    std::string section;  // number of the "## N." heading the examples stand under
};

document_parts split_document(const protocol_doc& doc, const std::string& path) {
    document_parts parts;
    int state = 0;
    for (const auto& line : doc.lines) {
        if (state == 0 && line.rfind("## ", 0) == 0) parts.section = line.substr(3, line.find('.') - 3);
        if (line == BEGIN_MARK && state == 0) {
            parts.head += line + "\n";
            state = 1;
            continue;
        }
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
