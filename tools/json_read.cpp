// A recursive-descent JSON reader over the whole text.
#include "json_read.h"

#include <cstdlib>
#include <cstring>

namespace {

// Parses JSON text by recursive descent into a tree of json_value nodes. The position moves
// forward through the text while value looks at the next character and hands over to the routine
// for that kind, and arrays and objects call value again one level deeper. Each step returns false
// on failure and the callers pass that straight up, so the first recorded problem is the one
// reported. json_read starts the descent and afterwards insists that nothing but white space is
// left.
struct reader {
    std::string_view s;
    size_t at = 0;
    std::string problem;

    // Keeps the first problem, the one nearest the cause, and always returns false so that callers
    // can return it directly. The byte offset is where reading had got to.
    bool fail(const char* what) {
        if (problem.empty()) problem = std::string(what) + " at byte " + std::to_string(at);
        return false;
    }
    void skip_space() {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r'))
            ++at;
    }
    // Skips white space even when the character does not match, so a failed take can still move
    // the position up to the next token.
    bool take(char c) {
        skip_space();
        if (at < s.size() && s[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    bool word(std::string_view w) {
        // substr shortens itself at the end of the text, so a cut-off "nul" compares unequal
        // instead of reading past the end.
        if (s.substr(at, w.size()) != w) return fail("unknown word");
        at += w.size();
        return true;
    }

    bool value(json_value& v, int depth);
    bool string(std::string& out);
    bool number(json_value& v);
    bool array(json_value& v, int depth);
    bool object(json_value& v, int depth);
    bool hex4(uint32_t& cp);
};

// Picks the length by range: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC. string replaces
// surrogates before calling, so they do not arrive here.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Starts just behind the "u". One check covers all four digits; "00e9" gives 0xE9.
bool reader::hex4(uint32_t& cp) {
    if (at + 4 > s.size()) return fail("short \\u escape");
    cp = 0;
    for (int i = 0; i < 4; ++i) {
        char c = s[at++];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return fail("bad \\u escape");
        cp = cp * 16 + static_cast<uint32_t>(d);
    }
    return true;
}

// Appends to out without clearing it, so callers pass a fresh string.
bool reader::string(std::string& out) {
    if (!take('"')) return fail("string expected");
    while (at < s.size()) {
        char c = s[at++];
        if (c == '"') return true;
        // Plain char may be signed; without the cast, bytes from 0x80 up would count as negative
        // and UTF-8 text would be refused.
        if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
        if (c != '\\') {
            out += c;
            continue;
        }
        if (at >= s.size()) break;
        char e = s[at++];
        static const char PLAIN[] = "\"\\/bfnrt";
        static const char MEANS[] = "\"\\/\b\f\n\r\t";
        // The two tables run in parallel: "n" is at index 5 in the first and the newline at index
        // 5 in the second. A NUL is kept out because strchr would match the table's own
        // terminator.
        if (const char* p = e ? strchr(PLAIN, e) : nullptr) {
            out += MEANS[p - PLAIN];
            continue;
        }
        if (e != 'u') return fail("bad escape");
        uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF && s.substr(at, 2) == "\\u") {
            at += 2;
            uint32_t low = 0;
            if (!hex4(low)) return false;
            cp = low >= 0xDC00 && low <= 0xDFFF ? 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00) : 0xFFFD;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;  // a lone surrogate
        }
        append_utf8(out, cp);
    }
    return fail("unterminated string");
}

bool reader::number(json_value& v) {
    size_t start = at;
    // The NUL test is needed because strchr also finds the string's terminator.
    while (at < s.size() && s[at] != '\0' && strchr("+-0123456789.eE", s[at]))
        ++at;
    // strtod needs a terminated string, which a string_view does not promise, hence the copy.
    std::string digits(s.substr(start, at - start));
    char* end = nullptr;
    v.number = strtod(digits.c_str(), &end);
    // strtod must use every collected character, so "1-2" fails. Text that starts no known value
    // also ends up here, with no characters collected.
    if (digits.empty() || *end != '\0') return fail("bad number");
    v.type = json_value::kind::number;
    return true;
}

bool reader::array(json_value& v, int depth) {
    v.type = json_value::kind::array;
    if (take(']')) return true;
    do {
        // The slot is added first and filled in place; nested values grow that slot's own vectors,
        // so the reference stays valid. After a trailing comma, as in "[1,]", value meets the
        // bracket and fails.
        v.items.emplace_back();
        if (!value(v.items.back(), depth + 1)) return false;
    } while (take(','));
    return take(']') || fail("] expected");
}

bool reader::object(json_value& v, int depth) {
    v.type = json_value::kind::object;
    if (take('}')) return true;
    do {
        // Key and value are added together, so keys[i] always belongs to items[i]. Duplicate keys
        // are all kept.
        v.keys.emplace_back();
        v.items.emplace_back();
        if (!string(v.keys.back())) return false;
        if (!take(':')) return fail(": expected");
        if (!value(v.items.back(), depth + 1)) return false;
    } while (take(','));
    return take('}') || fail("} expected");
}

bool reader::value(json_value& v, int depth) {
    // Bounds the recursion, and with it the stack used by deeply nested text. The outermost value
    // has depth 0.
    if (depth > JSON_MAX_DEPTH) return fail("nested too deep");
    skip_space();
    if (at >= s.size()) return fail("value expected");
    char c = s[at];
    // The comma operator steps over the opening bracket before the call, since object and array
    // expect to start behind it.
    if (c == '{') return ++at, object(v, depth);
    if (c == '[') return ++at, array(v, depth);
    if (c == '"') {
        v.type = json_value::kind::string;
        return string(v.text);
    }
    if (c == 't' || c == 'f') {
        v.type = json_value::kind::boolean;
        v.flag = c == 't';
        return word(v.flag ? "true" : "false");
    }
    // The type stays at its default, null, because each node is fresh when it gets here.
    if (c == 'n') return word("null");
    return number(v);
}

}  // namespace

// The first of several equal keys wins. Values that are not objects have no keys and give null.
// The pointer is good only while the tree stays unchanged.
const json_value* json_value::get(std::string_view key) const {
    for (size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key) return &items[i];
    return nullptr;
}

double json_value::number_at(std::string_view key, double fallback) const {
    const json_value* v = get(key);
    return v && v->type == kind::number ? v->number : fallback;
}

std::string json_value::text_at(std::string_view key) const {
    const json_value* v = get(key);
    return v && v->type == kind::string ? v->text : std::string();
}

// A missing member and one of another type read the same as a real false.
bool json_value::flag_at(std::string_view key) const {
    const json_value* v = get(key);
    return v && v->type == kind::boolean && v->flag;
}

bool json_read(std::string_view text, json_value& out, std::string& reason) {
    reader r;
    r.s = text;
    // Drops what an earlier call left. After a failure the tree may hold the part read so far, so
    // use it only when the result is true.
    out = json_value{};
    bool ok = r.value(out, 0);
    r.skip_space();
    // For "1 2" the value ends early and the position stops at 2 of 3 bytes, so the text is
    // refused.
    if (ok && r.at != text.size()) ok = r.fail("text after the value");
    if (!ok) reason = r.problem;
    return ok;
}
