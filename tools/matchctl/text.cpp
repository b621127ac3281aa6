// matchctl's text and JSON: escaping for the terminal and for scripts,
// column widths, printf into a string, the failure report, and the names
// of room flags and members.
#include "text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "args.h"

// Every byte from the server (names, attribute values, error texts) is
// outside input: it reaches the operator's terminal or a script only through
// these helpers, never raw.

namespace {

std::string hex_bytes(const uint8_t* p, size_t n) {
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += HEX[p[i] >> 4];
        out += HEX[p[i] & 15];
    }
    return out;
}

size_t utf8_sequence(const uint8_t* p, size_t n, uint32_t& cp) {
    return wire_utf8_decode(p, n, cp);
}

bool is_printable_utf8(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n;) {
        uint32_t cp = 0;
        size_t len = utf8_sequence(p + i, n - i, cp);
        if (len == 0 || wire_is_hidden_code_point(cp)) return false;
        i += len;
    }
    return true;
}

// Terminal columns of one code point: combining marks and joiners take
// none, East Asian wide and emoji characters two, the rest one.
int code_point_columns(uint32_t cp) {
    struct range {
        uint32_t first, last;
    };
    static const range ZERO[] = {{0x0300, 0x036f}, {0x0483, 0x0489}, {0x0591, 0x05bd}, {0x0610, 0x061a},
                                 {0x064b, 0x065f}, {0x1ab0, 0x1aff}, {0x1dc0, 0x1dff}, {0x200b, 0x200d},
                                 {0x20d0, 0x20ff}, {0xfe00, 0xfe0f}, {0xfe20, 0xfe2f}, {0xe0100, 0xe01ef}};
    static const range WIDE[] = {
        {0x1100, 0x115f}, {0x2e80, 0x303e},   {0x3041, 0x33ff},   {0x3400, 0x4dbf},   {0x4e00, 0x9fff},
        {0xa000, 0xa4cf}, {0xac00, 0xd7a3},   {0xf900, 0xfaff},   {0xfe30, 0xfe4f},   {0xff00, 0xff60},
        {0xffe0, 0xffe6}, {0x1f300, 0x1f64f}, {0x1f900, 0x1f9ff}, {0x20000, 0x2fffd}, {0x30000, 0x3fffd}};
    for (const range& r : ZERO)
        if (cp >= r.first && cp <= r.last) return 0;
    for (const range& r : WIDE)
        if (cp >= r.first && cp <= r.last) return 2;
    return 1;
}

// Columns that shown text (display_text's output, valid UTF-8) takes.
size_t display_columns(const std::string& shown) {
    const auto* p = reinterpret_cast<const uint8_t*>(shown.data());
    size_t columns = 0;
    for (size_t i = 0; i < shown.size();) {
        uint32_t cp = 0;
        size_t len = utf8_sequence(p + i, shown.size() - i, cp);
        if (len == 0) len = 1;  // not reached: display_text escapes such bytes
        columns += static_cast<size_t>(code_point_columns(cp));
        i += len;
    }
    return columns;
}

}  // namespace

// Text for the terminal, escaped exactly as the server's console escapes it,
// and the backslash doubled, so what is shown can always be read back to the
// bytes.
std::string display_text(const uint8_t* p, size_t n) {
    std::string out(n * 8 + 1, '\0');
    size_t len =
        wire_escape_text(reinterpret_cast<const char*>(p), n, out.data(), out.size(), WIRE_ESCAPE_BACKSLASH);
    out.resize(len);
    return out;
}

std::string display_text(const std::string& s) {
    return display_text(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Shown text padded with spaces to `width` columns, as %-Ns would pad ASCII.
std::string pad_columns(const std::string& shown, size_t width) {
    size_t columns = display_columns(shown);
    return columns >= width ? shown : shown + std::string(width - columns, ' ');
}

// A JSON string: every character the console escapes is escaped here too
// (wire_escape_json), and a byte that is not UTF-8 becomes U+FFFD (the hex
// field next to a name keeps the exact bytes).
std::string json_string(const uint8_t* p, size_t n) {
    std::string out(n * 6 + 1, '\0');
    out.resize(wire_escape_json(reinterpret_cast<const char*>(p), n, out.data(), out.size()));
    return "\"" + out + "\"";
}

std::string json_string(const std::string& s) {
    return json_string(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A byte string in JSON: always its hex, and the text too when the bytes are
// printable UTF-8, so the text "0x00ff" and the bytes 00 ff never look alike.
std::string json_bytes(const uint8_t* p, size_t n) {
    std::string out = "{\"hex\":\"" + hex_bytes(p, n) + "\"";
    if (is_printable_utf8(p, n)) out += ",\"text\":" + json_string(p, n);
    return out + "}";
}

// An attribute value on the terminal: quoted text when printable, else hex.
std::string show_value(const uint8_t* p, size_t n) {
    if (!is_printable_utf8(p, n)) return "0x" + hex_bytes(p, n);
    std::string text = display_text(p, n);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string format(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    va_start(ap, fmt);
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    va_end(ap);
    return out;
}

// A failure: a line on standard error for people and, with --json, an object
// on standard output for scripts. Returns the exit code, unchanged.
int report_failure(const ctl_options& o, int exit_code, const std::string& reason) {
    std::fprintf(stderr, "matchctl: %s\n", display_text(reason).c_str());
    if (o.json) {
        std::printf("{\"ok\":false,\"command\":%s,\"exit_code\":%d,\"error\":%s}\n",
                    json_string(o.command).c_str(), exit_code, json_string(reason).c_str());
    }
    return exit_code;
}

std::string flag_names(uint32_t flags) {
    std::string out;
    auto add = [&out](const std::string& s) { out += (out.empty() ? "" : ",") + s; };
    if (flags & ROOM_FLAG_HANDOVER) add("handover");
    if (flags & ROOM_FLAG_CLOSED) add("closed");
    if (flags & ROOM_FLAG_FULL) add("full");
    uint32_t other = flags & ~(ROOM_FLAG_HANDOVER | ROOM_FLAG_CLOSED | ROOM_FLAG_FULL);
    if (other != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%#x", other);
        add(hex);
    }
    return out.empty() ? "-" : out;
}

// A member name from a decoded record, which need not carry its NUL.
std::string member_name(const member_info& m) {
    return std::string(m.name, strnlen(m.name, sizeof m.name));
}

// A name in JSON: its text, and its exact bytes as hex beside it.
std::string json_name_fields(const char* key, const std::string& name) {
    const auto* p = reinterpret_cast<const uint8_t*>(name.data());
    return format("\"%s\":%s,\"%s_hex\":\"%s\"", key, json_string(name).c_str(), key,
                  hex_bytes(p, name.size()).c_str());
}

const member_info* find_owner(const room_info& room) {
    uint16_t count = std::min<uint16_t>(room.member_count, ROOM_MAX_MEMBERS);
    for (uint16_t i = 0; i < count; ++i)
        if (room.members[i].member_id == room.owner_id) return &room.members[i];
    return nullptr;
}
