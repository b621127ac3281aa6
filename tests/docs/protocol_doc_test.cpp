// docs/protocol.md against wire/: the constants in its tables (message types,
// error codes, room flags, leave reasons, relay constants) against those that
// wire/wire.h declares, and its record layouts against the encoders' bytes for
// records whose every field holds a distinct value, so a table that lists two
// fields in the wrong order or at a wrong offset fails by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "protocol_doc.h"
#include "wire/wire.h"

namespace {

// Reads docs/protocol.md into parsed tables and wire.h as plain text, then compares what the two
// say. The constant tests match maps or sets built from both sides. The layout tests encode a
// sample record with the wire encoders and let walk_layout read the bytes back by the document's
// table. A further test compares the code points that wire_is_hidden_code_point reports with the
// lists in the protocol document and two man pages. The parsed inputs sit in function-local
// statics filled on first use, so test order does not matter, and doc() checks the stored parse
// error on each call, so an unreadable document fails each test that asks for it.
const protocol_doc& doc() {
    static protocol_doc d;
    static std::string error = read_protocol_doc(SOURCE_DIR "/docs/protocol.md", d);
    EXPECT_EQ(error, "");
    return d;
}

// Every `constexpr <type> NAME = <number>;` of wire.h, by name.
const std::map<std::string, uint64_t>& header_constants() {
    static std::map<std::string, uint64_t> constants = [] {
        std::map<std::string, uint64_t> out;
        std::ifstream in(SOURCE_DIR "/wire/wire.h");
        std::stringstream text;
        text << in.rdbuf();
        std::string s = text.str();
        // Takes a one-word type and a bare decimal or hex literal. A constant defined by an
        // expression or with a suffixed number does not match and stays out of the map.
        std::regex def(R"(constexpr\s+\w+\s+([A-Z][A-Z0-9_]*)\s*=\s*(0x[0-9A-Fa-f]+|[0-9]+)\s*;)");
        // Base 0 lets stoull follow the literal's own prefix, so 0x10 is stored as 16 and 10 as
        // 10.
        for (auto it = std::sregex_iterator(s.begin(), s.end(), def); it != std::sregex_iterator(); ++it)
            out[(*it)[1]] = std::stoull((*it)[2], nullptr, 0);
        return out;
    }();
    return constants;
}

std::map<std::string, uint64_t> constants_with_prefix(const std::string& prefix) {
    std::map<std::string, uint64_t> out;
    for (const auto& [name, value] : header_constants())
        if (name.rfind(prefix, 0) == 0) out[name] = value;
    return out;
}

std::string upper(std::string s) {
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF, which a plain char above 0x7F can be.
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

const doc_table& table(const std::string& name) {
    const doc_table* t = doc().table(name);
    if (!t) {
        ADD_FAILURE() << "docs/protocol.md has no table " << name;
        // After the failure is recorded the caller still needs a valid reference. The static empty
        // table has no rows, so loops over it do nothing.
        static doc_table empty;
        return empty;
    }
    return *t;
}

// Name column -> value column of a constants table, both as the doc writes them.
std::map<std::string, uint64_t> doc_constants(const std::string& name, const char* name_col,
                                              const char* value_col, const std::string& prefix = "") {
    std::map<std::string, uint64_t> out;
    const doc_table& t = table(name);
    int nc = t.column(name_col), vc = t.column(value_col);
    EXPECT_GE(nc, 0);
    EXPECT_GE(vc, 0);
    // EXPECT_GE records a failure but carries on, so this return is what keeps a column index of
    // -1 from reaching row[].
    if (nc < 0 || vc < 0) return out;
    for (const auto& row : t.rows) {
        std::string key = field_name(row[nc]);
        // rfind with position 0 is a starts-with test. Skipping here also keeps the value cell of
        // such a row away from stoull, which throws on text that is not a number. With an empty
        // prefix no row is skipped.
        if (key.rfind(prefix, 0) != 0) continue;  // rows such as "other bits"
        // Without a prefix the table holds bare message names, so a row named join becomes
        // MSG_JOIN to match the header's spelling. With a prefix the key is already the full
        // constant name.
        out[prefix.empty() ? "MSG_" + upper(key) : key] = std::stoull(row[vc], nullptr, 0);
    }
    return out;
}

// Merges the three message tables into one map before comparing. Map equality works in both
// directions: a type missing from the document fails, and so does a documented one that the header
// does not declare.
TEST(ProtocolDocConstants, MessageCatalogueListsEveryTypeOfTheHeaderWithItsNumber) {
    std::map<std::string, uint64_t> documented;
    for (const char* t : {"requests", "replies", "events"})
        for (const auto& entry : doc_constants(t, "Name", "Type"))
            documented.insert(entry);
    auto declared = constants_with_prefix("MSG_");
    declared.erase("MSG_REQUEST_LAST");  // a bound, not a message
    EXPECT_EQ(documented, declared);
}

// Compares the numbers alone, as sets; the names of the codes play no part in the result.
TEST(ProtocolDocConstants, ErrorCodesAreTheHeadersCodes) {
    std::set<uint64_t> documented, declared;
    const doc_table& t = table("error_codes");
    for (const auto& row : t.rows)
        documented.insert(std::stoull(row[t.column("Code")], nullptr, 0));
    for (const auto& [name, value] : constants_with_prefix("ERR_"))
        declared.insert(value);
    EXPECT_EQ(documented, declared);
}

TEST(ProtocolDocConstants, RoomFlagsAndLeaveReasonsMatchTheHeader) {
    EXPECT_EQ(doc_constants("room_flags", "Name", "Value", "ROOM_FLAG_"),
              constants_with_prefix("ROOM_FLAG_"));
    EXPECT_EQ(doc_constants("leave_reasons", "Name", "Value", "LEAVE_"), constants_with_prefix("LEAVE_"));
}

// The Meaning cell of a layout row, found by field name.
std::string meaning(const std::string& layout, const std::string& field) {
    const doc_table& t = table(layout);
    for (const auto& row : t.rows)
        if (field_name(row[t.column("Field")]) == field) return row[t.column("Meaning")];
    ADD_FAILURE() << "table " << layout << " has no field " << field;
    // The empty string makes a caller's search for a constant fail as well, without a null or an
    // exception to handle.
    return "";
}

// Gives upper-case digits without padding, so 31 becomes 0x1F. The callers look for this exact
// text, so the document has to spell its hex values the same way.
std::string hex(uint64_t v) {
    char buf[24];
    snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

TEST(ProtocolDocConstants, RelayAndMemberConstantsAreThoseOfTheHeader) {
    // The lookups below use at(), which throws when the header has no such constant. The test then
    // fails instead of comparing against a default 0.
    const auto& c = header_constants();
    EXPECT_NE(meaning("relay_header", "magic").find(hex(c.at("RELAY_MAGIC"))), std::string::npos);
    std::string kind = meaning("relay_header", "kind");
    // The cell must hold the name in backquotes, one space and the decimal value, which ties each
    // number to its own name.
    for (const char* name : {"RELAY_DATA", "RELAY_REGISTER"})
        EXPECT_NE(kind.find("`" + std::string(name) + "` " + std::to_string(c.at(name))), std::string::npos)
            << name << " in: " << kind;
    EXPECT_NE(meaning("relay_header", "version").find(std::to_string(c.at("RELAY_VERSION"))),
              std::string::npos);
    EXPECT_NE(meaning("member", "member_flags")
                  .find("`MEMBER_FLAG_OWNER` (" + hex(c.at("MEMBER_FLAG_OWNER")) + ")"),
              std::string::npos);
}

// ---------------------------------------------------------------- escaping

using code_ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// The code points above U+007F that the console and matchctl show as
// \u{...}, as runs, asked of the function itself.
code_ranges escaped_by_the_code() {
    code_ranges runs;
    for (uint32_t cp = 0x80; cp <= 0x10ffff; ++cp) {
        if (cp >= 0xd800 && cp <= 0xdfff) continue;  // no surrogate is ever decoded
        if (!wire_is_hidden_code_point(cp)) continue;
        // Extends the last run when cp follows it directly, else starts a new one: hidden points
        // 0x80, 0x81 and 0x85 give the runs 80-81 and 85-85. A run cannot cross the skipped
        // surrogates, since 0xD7FF + 1 is not 0xE000.
        if (!runs.empty() && runs.back().second + 1 == cp)
            runs.back().second = cp;
        else
            runs.emplace_back(cp, cp);
    }
    return runs;
}

// The "U+XXXX" and "U+XXXX to U+YYYY" between a doc's check and end marks,
// joined into runs.
code_ranges escaped_by_the_doc(const std::string& path, const std::string& begin, const std::string& end) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    size_t from = s.find(begin), to = s.find(end);
    EXPECT_NE(from, std::string::npos) << path << " has no " << begin;
    EXPECT_NE(to, std::string::npos) << path << " has no " << end;
    // The checks above do not stop the function, so missing or reversed marks must leave here,
    // before substr would throw or take the wrong span.
    if (from == std::string::npos || to == std::string::npos || to < from) return {};
    std::string part = s.substr(from, to - from);
    // The second group is optional: a lone U+00AD gives a run of one, U+0080 to U+009F a run of
    // 32. Because \s also matches a newline, a range may wrap across two lines.
    std::regex range(R"(U\+([0-9A-Fa-f]{4,6})(?:\s+to\s+U\+([0-9A-Fa-f]{4,6}))?)");
    code_ranges listed;
    for (auto it = std::sregex_iterator(part.begin(), part.end(), range); it != std::sregex_iterator();
         ++it) {
        uint32_t first = static_cast<uint32_t>(std::stoul((*it)[1], nullptr, 16));
        uint32_t last = (*it)[2].matched ? static_cast<uint32_t>(std::stoul((*it)[2], nullptr, 16)) : first;
        listed.emplace_back(first, last);
    }
    // The document may list its ranges in any order, but the joining below looks only at the last
    // run and so needs them sorted by start.
    std::sort(listed.begin(), listed.end());
    code_ranges runs;
    for (const auto& r : listed) {
        // Joins ranges that touch or overlap: 80-9F and A0-A0 become 80-A0. The max keeps a range
        // inside the run from shortening it, so 80-9F followed by 85-86 stays 80-9F.
        if (!runs.empty() && runs.back().second + 1 >= r.first)
            runs.back().second = std::max(runs.back().second, r.second);
        else
            runs.push_back(r);
    }
    return runs;
}

std::string describe(const code_ranges& runs) {
    std::string out;
    char buf[40];
    for (const auto& [first, last] : runs) {
        // For a single code point the shorter format is used and the extra argument is ignored,
        // which printf-style functions allow.
        snprintf(buf, sizeof buf, first == last ? "U+%04X " : "U+%04X-U+%04X ", first, last);
        out += buf;
    }
    return out;
}

TEST(DocsEscaping, EveryListOfEscapedCharactersIsTheCodesOwn) {
    code_ranges code = escaped_by_the_code();
    // Without this, a code list that came out empty would match documents whose lists were empty
    // too.
    ASSERT_FALSE(code.empty());
    // The flag picks the style of the marks: HTML comments in Markdown, roff comments in the man
    // pages.
    const std::pair<const char*, bool> docs[] = {
        {"/docs/protocol.md", true}, {"/man/matchserver.1", false}, {"/man/matchctl.1", false}};
    for (const auto& [file, markdown] : docs) {
        code_ranges doc = markdown ? escaped_by_the_doc(SOURCE_DIR + std::string(file),
                                                        "<!-- check escaped -->", "<!-- end escaped -->")
                                   : escaped_by_the_doc(SOURCE_DIR + std::string(file), ".\\\" check escaped",
                                                        ".\\\" end escaped");
        EXPECT_EQ(describe(doc), describe(code))
            << file << " lists other code points than the escaping hides";
    }
}

// ---------------------------------------------------------------- layouts

template <class Put>
std::vector<uint8_t> encode(Put put) {
    wire_buf w;
    wire_writer_init(w);
    put(w);
    EXPECT_EQ(w.err, 0u);
    // The bytes are copied out before wire_free gives up the buffer that w.data points to.
    std::vector<uint8_t> out(w.data, w.data + w.len);
    wire_free(w);
    return out;
}

// Walks the whole of `bytes` with the table and checks each named top-level
// field against the value the record was encoded from.
void expect_layout(const std::string& layout, const std::vector<uint8_t>& bytes,
                   const std::map<std::string, uint64_t>& want) {
    walk_result walk = walk_layout(doc(), layout, bytes.data(), bytes.size());
    ASSERT_EQ(walk.error, "") << "table " << layout;
    // A table that ends too early can still walk without an error, so the consumed size is
    // compared as well; a field the encoder writes after the last row shows up here.
    EXPECT_EQ(walk.consumed, bytes.size()) << "table " << layout << " does not cover the encoding";
    for (const auto& [name, value] : want) {
        const walked_field* f = walk.top(name);
        // Stops before the dereference below when the table lacks the field.
        ASSERT_NE(f, nullptr) << "table " << layout << " has no field " << name;
        EXPECT_EQ(f->value, value) << "table " << layout << ", field " << name;
    }
}

// Returns void because ASSERT macros can only be used in functions that do. The length comes from
// strlen, so the terminating zero is not stored.
void set_bin(bin_list& list, uint16_t key, const char* text) {
    ASSERT_EQ(wire_bin_set(list, key, text, static_cast<uint32_t>(strlen(text))), 0);
}

// The numbers differ from field to field, and the bytes within the wide ones differ too, so a
// swapped pair of fields or a wrong width changes a value that the layout tests compare.
member_info sample_member(uint16_t id) {
    member_info m{};
    m.member_id = id;
    m.virtual_address = 0x0203;
    m.game_port = 0x0405;
    m.team = 6;
    m.member_marker = 2;
    m.member_flags = MEMBER_FLAG_OWNER;
    m.player_kind = 0x0708;
    m.latency = 0x090a;
    m.player_key = 0x1112131415161718;
    m.join_time = 0x2122232425262728;
    strcpy(m.name, "carol");
    set_bin(m.member_attrs, 9, "xy");
    return m;
}

TEST(ProtocolDocLayouts, FrameHeader) {
    auto bytes = encode([](wire_buf& w) {
        wire_begin(w, 0x0102, 0x03040506);
        // One payload byte makes the expected length 1, which a field left at zero could not pass
        // for.
        wire_put_u8(w, 0);
        wire_finish(w);
    });
    // Drops the payload byte, since the frame_header table describes the header alone and
    // expect_layout requires the walk to use up all bytes.
    bytes.resize(WIRE_HEADER_SIZE);
    expect_layout("frame_header", bytes,
                  {{"payload length", 1}, {"message type", 0x0102}, {"request_id", 0x03040506}});
}

TEST(ProtocolDocLayouts, MemberRecordInEncoderOrder) {
    member_info m = sample_member(0x0101);
    // For name the walker's value is the length, 5 for carol. The attributes are not in the
    // expected map, but the table still has to cover their bytes for the walk to end at the right
    // place.
    expect_layout("member", encode([&](wire_buf& w) { wire_put_member(w, m); }),
                  {{"member_id", m.member_id},
                   {"virtual_address", m.virtual_address},
                   {"game_port", m.game_port},
                   {"team", m.team},
                   {"member_marker", m.member_marker},
                   {"member_flags", m.member_flags},
                   {"player_kind", m.player_kind},
                   {"latency", m.latency},
                   {"player_key", m.player_key},
                   {"join_time", m.join_time},
                   {"name", 5}});
}

TEST(ProtocolDocLayouts, RoomRecordInEncoderOrder) {
    room_info r{};
    r.room_marker = 1;
    r.owner_id = 0x0102;
    r.self_id = 0x0304;
    r.world = 0x05060708;
    r.slots = 0x090a0b0c;
    r.flags = 0x0d0e0f10;
    r.creator_value = 0x1111111111111111;
    r.room_id = 0x2222222222222222;
    r.room_value = 0x3333333333333333;
    r.member_mask = 0x4444444444444444;
    r.password = 0x5555555555555555;
    r.has_password = 0x66;
    r.param1 = 0x77;
    r.param2 = 0x88;
    r.param3 = 0x99aa;
    // Texts of 1, 2 and 3 bytes give the three lists sizes of 9, 10 and 11 bytes, so rows listed
    // in the wrong order are told apart even though the lists share one format.
    set_bin(r.room_attrs, 1, "a");
    set_bin(r.extra_attrs, 2, "bb");
    set_bin(r.search_attrs, 3, "ccc");
    ASSERT_EQ(wire_int_set(r.search_ints, 4, 0xdeadbeef), 0);
    // Two members make the walker go through the nested member record more than once; the expected
    // value of members is this count, not a byte size.
    r.member_count = 2;
    r.members[0] = sample_member(1);
    r.members[1] = sample_member(2);
    expect_layout("room", encode([&](wire_buf& w) { wire_put_room(w, r); }),
                  {{"room_marker", r.room_marker},
                   {"owner_id", r.owner_id},
                   {"self_id", r.self_id},
                   {"world", r.world},
                   {"slots", r.slots},
                   {"flags", r.flags},
                   {"creator_value", r.creator_value},
                   {"room_id", r.room_id},
                   {"room_value", r.room_value},
                   {"member_mask", r.member_mask},
                   {"password", r.password},
                   {"has_password", r.has_password},
                   {"param1", r.param1},
                   {"param2", r.param2},
                   {"param3", r.param3},
                   // records and lists: their byte size
                   {"room_attrs", 2 + 6 + 1},
                   {"extra_attrs", 2 + 6 + 2},
                   {"search_attrs", 2 + 6 + 3},
                   {"search_ints", 2 + 6},
                   {"member_count", 2},
                   {"members", 2}});
}

TEST(ProtocolDocLayouts, SearchQueryInEncoderOrder) {
    room_search q{};
    q.world = 0x01020304;
    q.start = 0x05060708;
    q.max_results = 0x090a0b0c;
    q.flags_mask = 0x0d0e0f10;
    q.flags_value = 0x11121314;
    // Two number filters against one byte-string filter keep the counts n and m different, so
    // exchanging them in the table fails.
    q.int_filter_count = 2;
    q.int_filters[0] = {SEARCH_OP_LT, 7, 70};
    q.int_filters[1] = {SEARCH_OP_GE, 8, 80};
    q.bin_filter_count = 1;
    q.bin_filters[0].op = SEARCH_OP_NE;
    q.bin_filters[0].key = 9;
    q.bin_filters[0].len = 4;
    memcpy(q.bin_filters[0].value.data(), "abcd", 4);
    auto bytes = encode([&](wire_buf& w) { wire_put_search(w, q); });
    expect_layout("search_query", bytes,
                  {{"world", q.world},
                   {"start", q.start},
                   {"max_results", q.max_results},
                   {"flags_mask", q.flags_mask},
                   {"flags_value", q.flags_value},
                   {"n", 2},
                   {"m", 1}});
    // The filters' own fields, in order: two number filters, one byte-string filter.
    walk_result walk = walk_layout(doc(), "search_query", bytes.data(), bytes.size());
    std::vector<uint64_t> filter_values;
    // Depth 1 holds the fields of the repeated filters, and headings are left out. The expected
    // list has three values per filter; the last one is 4, the length of abcd.
    for (const auto& f : walk.fields)
        if (f.depth == 1 && !f.heading) filter_values.push_back(f.value);
    EXPECT_EQ(filter_values,
              (std::vector<uint64_t>{SEARCH_OP_LT, 7, 70, SEARCH_OP_GE, 8, 80, SEARCH_OP_NE, 9, 4}));
}

TEST(ProtocolDocLayouts, RelayHeaderInPackOrder) {
    relay_header h{RELAY_MAGIC, 0x0102, 0x0304, 0x0506, 0x0708090a, 0x0b0c, RELAY_REGISTER, RELAY_VERSION};
    // The relay header is packed straight into a buffer of fixed size, so encode is not used. The
    // consumed check in expect_layout then requires the table to span exactly RELAY_HEADER_SIZE
    // bytes.
    std::vector<uint8_t> bytes(RELAY_HEADER_SIZE);
    wire_relay_pack(bytes.data(), h);
    expect_layout("relay_header", bytes,
                  {{"magic", h.magic},
                   {"src_address", h.src_address},
                   {"dst_address", h.dst_address},
                   {"aux1", h.aux1},
                   {"aux2", h.aux2},
                   {"aux3", h.aux3},
                   {"kind", h.kind},
                   {"version", h.version}});
}

// The walker itself: a table whose stated offset disagrees with the bytes is
// reported, so the layout checks above can fail.
TEST(ProtocolDocWalker, ReportsAStatedOffsetTheBytesContradict) {
    protocol_doc d;
    // Field a takes bytes 0 and 1, so b really starts at 2 while its row says 4.
    d.tables["t"] = doc_table{{"Offset", "Type", "Field"}, {{"0", "u16", "`a`"}, {"4", "u16", "`b`"}}, 1};
    uint8_t bytes[4] = {1, 0, 2, 0};
    walk_result walk = walk_layout(d, "t", bytes, sizeof bytes);
    EXPECT_NE(walk.error.find("b is at offset 2, the table says 4"), std::string::npos) << walk.error;
    // Correcting just the stated offset must make the same bytes pass, which shows that the offset
    // alone caused the error. Bytes 2 and 0 then read as 2, low byte first.
    d.tables["t"].rows[1][0] = "2";
    walk = walk_layout(d, "t", bytes, sizeof bytes);
    EXPECT_EQ(walk.error, "");
    ASSERT_NE(walk.top("b"), nullptr);
    EXPECT_EQ(walk.top("b")->value, 2u);
}

}  // namespace
