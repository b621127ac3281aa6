// Fuzzes the /status and /metrics builders over snapshots read from the
// input: any counts, names of any bytes, links known or not, rooms of up to
// 16 members. The JSON must parse, with every string valid UTF-8 and free of
// raw control characters; every line of the Prometheus text must be a HELP
// or TYPE comment or a sample with a well-formed name, labels and value.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "metrics.h"

namespace {

// Hands out the fuzz data front to back. p and n move together, so p stops at the end of the data,
// and reads past that yield zeros rather than failing. An input of any length therefore still
// defines every field drawn from it.
struct input {
    const uint8_t* p;
    size_t n;
    // Overwrites v byte by byte, so T must be trivially copyable. With two bytes left, a four-byte
    // v gets those two and then two zeros.
    template <class T>
    void fill(T& v) {
        std::memset(&v, 0, sizeof v);
        size_t k = sizeof v < n ? sizeof v : n;
        std::memcpy(&v, p, k);
        p += k;
        n -= k;
    }
    uint8_t byte() {
        uint8_t b = 0;
        fill(b);
        return b;
    }
};

// ---------------------------------------------------------------- JSON

struct json_reader {
    std::string_view s;
    // After a failure this stays at or near the offending byte, and check_json prints the text
    // around it.
    size_t at = 0;
    int depth = 0;

    bool more() const { return at < s.size(); }
    char peek() const { return more() ? s[at] : '\0'; }
    // c must not be '\0': peek gives that at the end of the text, so it would match there and push
    // at beyond s.
    bool eat(char c) {
        if (peek() != c) return false;
        ++at;
        return true;
    }
    bool word(std::string_view w) {
        if (s.substr(at, w.size()) != w) return false;
        at += w.size();
        return true;
    }
    bool digits() {
        size_t from = at;
        while (peek() >= '0' && peek() <= '9')
            ++at;
        return at > from;
    }
    // Exponents take at most one sign: "1e+5" and "1e-5" pass, while "1e+-5" fails because digits
    // finds none after the plus.
    bool number() {
        eat('-');
        if (!digits()) return false;
        if (eat('.') && !digits()) return false;
        if (eat('e') || eat('E')) {
            if (!eat('+')) eat('-');
            if (!digits()) return false;
        }
        return true;
    }
    // Each return of true leaves at just behind the closing quote; text that ends before one
    // fails.
    bool string() {
        if (!eat('"')) return false;
        while (more()) {
            auto c = static_cast<uint8_t>(s[at]);
            if (c == '"') return ++at, true;
            if (c < 0x20) return false;
            if (c == '\\') {
                ++at;
                char e = peek();
                if (e == 'u') {
                    // at stands on the 'u' here, so the four hex digits are at offsets 1 to 4, and
                    // the step of 5 passes all of it.
                    for (int i = 1; i <= 4; ++i)
                        if (at + i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[at + i])))
                            return false;
                    at += 5;
                    continue;
                }
                // strchr also finds the terminator of its own string, so '\0', which peek gives at
                // the end of the text, has to be refused separately.
                if (!std::strchr("\"\\/bfnrt", e) || e == '\0') return false;
                ++at;
                continue;
            }
            uint32_t cp;
            size_t len = wire_utf8_decode(reinterpret_cast<const uint8_t*>(s.data()) + at, s.size() - at, cp);
            if (len == 0) return false;
            at += len;
        }
        return false;
    }
    // Recursive descent by the first character. No whitespace is skipped, so the text must be
    // compact.
    bool value() {
        // Bounds the recursion: the outermost value has depth 1, and a value nested at depth 33
        // fails.
        if (++depth > 32) return false;
        bool ok;
        char c = peek();
        if (c == '{') {
            ok = members('}', true);
        } else if (c == '[') {
            ok = members(']', false);
        } else if (c == '"') {
            ok = string();
        } else if (c == 't') {
            ok = word("true");
        } else if (c == 'f') {
            ok = word("false");
        } else if (c == 'n') {
            ok = word("null");
        } else {
            // Everything else lands here, the end of the text included, and fails in digits if it
            // is not a number.
            ok = number();
        }
        --depth;
        return ok;
    }
    // Called with at on the opening bracket. The empty case is settled first, so a comma must be
    // followed by another member: in "[1,]" value meets ']' and fails.
    bool members(char close, bool keyed) {
        ++at;
        if (eat(close)) return true;
        do {
            if (keyed && !(string() && eat(':'))) return false;
            if (!value()) return false;
        } while (eat(','));
        return eat(close);
    }
};

void check_json(const std::string& text) {
    json_reader r{text};
    // Exactly one value and one line break must use up the whole text; the last comparison catches
    // anything behind them.
    bool ok = r.value() && r.eat('\n') && r.at == text.size();
    if (!ok)
        fprintf(stderr, "JSON breaks at %zu: ...%.60s\n", r.at, text.c_str() + (r.at > 20 ? r.at - 20 : 0));
    FUZZ_CHECK(ok);
}

// ---------------------------------------------------------------- Prometheus text

bool name_char(char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
           (!first && c >= '0' && c <= '9');
}

// Returns the length of the longest name at the start of line, 0 if there is none: "up2{" gives 3,
// "2up" gives 0.
size_t metric_name(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && name_char(line[i], i == 0))
        ++i;
    return i;
}

bool sample_value(std::string_view v) {
    // strtod would accept other spellings of infinity and NaN, so only these three pass by name;
    // the rest must be finite, which also refuses overflow such as "1e999".
    if (v == "+Inf" || v == "-Inf" || v == "NaN") return true;
    // strtod needs a terminated string, which a view into a line is not.
    std::string copy(v);
    char* end = nullptr;
    double d = std::strtod(copy.c_str(), &end);
    return !copy.empty() && end == copy.c_str() + copy.size() && std::isfinite(d);
}

// {name="value",...}: values escape only backslash, quote and line break.
size_t labels(std::string_view line) {
    // Without labels the length is 0, so the caller's position stays put; otherwise the result
    // counts both braces.
    if (line.empty() || line[0] != '{') return 0;
    size_t i = 1;
    while (i < line.size() && line[i] != '}') {
        size_t n = metric_name(line.substr(i));
        FUZZ_CHECK(n > 0);
        i += n;
        FUZZ_CHECK(line.substr(i, 2) == "=\"");
        i += 2;
        while (i < line.size() && line[i] != '"') {
            if (line[i] == '\\') {
                FUZZ_CHECK(i + 1 < line.size() && std::strchr("\\\"n", line[i + 1]));
                // Steps onto the escaped character, so the quote in a\"b does not end the value.
                ++i;
            }
            ++i;
        }
        FUZZ_CHECK(i < line.size());
        ++i;
        if (i < line.size() && line[i] == ',') ++i;
    }
    FUZZ_CHECK(i < line.size());
    return i + 1;
}

void check_prometheus(const std::string& text) {
    // The final line break also guarantees that each find below succeeds; otherwise eol + 1 would
    // wrap to 0 and the loop would never advance.
    FUZZ_CHECK(!text.empty() && text.back() == '\n');
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol + 1);
        FUZZ_CHECK(!line.empty());
        if (line.substr(0, 7) == "# HELP " || line.substr(0, 7) == "# TYPE ") {
            FUZZ_CHECK(metric_name(line.substr(7)) > 0);
            continue;
        }
        size_t at = metric_name(line);
        FUZZ_CHECK(at > 0);
        at += labels(line.substr(at));
        FUZZ_CHECK(at < line.size() && line[at] == ' ');
        std::string_view value = line.substr(at + 1);
        // The value ends at the next space; without one, npos takes the rest of the line.
        FUZZ_CHECK(sample_value(value.substr(0, value.find(' '))));
    }
}

// ---------------------------------------------------------------- snapshots

metrics_snapshot snapshot;

void fill_player(player_row& row, input& in) {
    in.fill(row);
    row.name[NAME_FIELD_SIZE - 1] = '\0';  // a stored name always ends in its field
    uint8_t shape = in.byte();             // the filled bools are set again from it
    row.link.known = shape & 1;
    row.udp_registered = shape & 2;
}

void fill_room(room_row& row, input& in) {
    in.fill(row);
    // The remainder keeps the count from 0 to ROOM_MAX_MEMBERS inclusive.
    row.member_count %= ROOM_MAX_MEMBERS + 1;
    uint8_t raw;  // the filled byte need not be a bool's 0 or 1
    // Copied as a raw byte, because reading a bool that holds anything but 0 or 1 is undefined.
    std::memcpy(&raw, &row.password, 1);
    row.password = raw & 1;
}

void fill_snapshot(input& in) {
    // The snapshot is global and outlives one input, so it is cleared first; otherwise a result
    // could depend on earlier inputs.
    snapshot = metrics_snapshot{};
    // The order of these reads decides which input bytes reach which field, so moving one changes
    // what a saved input means.
    in.fill(snapshot.players);
    in.fill(snapshot.connections);
    in.fill(snapshot.rooms);
    in.fill(snapshot.room_members);
    in.fill(snapshot.connections_accepted);
    in.fill(snapshot.rooms_created);
    in.fill(snapshot.datagrams_relayed);
    in.fill(snapshot.slow_client_drops);
    in.fill(snapshot.events_merged);
    in.fill(snapshot.log_lines_held_back);
    in.fill(snapshot.dead_peer_drops);
    in.fill(snapshot.datagrams_dropped);
    in.fill(snapshot.output_queue_bytes);
    snapshot.draining = in.byte() & 1;
    in.fill(snapshot.drain_seconds_left);
    if (snapshot.drain_seconds_left < -1) snapshot.drain_seconds_left = -1;
    in.fill(snapshot.connections_refused);
    // Between 0 and 7 worlds; only the entries below the count are filled, and the others keep
    // their reset values.
    snapshot.world_count = in.byte() % 8;
    for (uint32_t i = 0; i < snapshot.world_count; ++i)
        in.fill(snapshot.worlds[i]);
    in.fill(snapshot.turn_counts);
    in.fill(snapshot.turn_sum_ns);
    snapshot.view.player_count = in.byte() % 12;
    for (uint32_t i = 0; i < snapshot.view.player_count; ++i)
        fill_player(snapshot.view.players[i], in);
    snapshot.view.room_count = in.byte() % 6;
    for (uint32_t i = 0; i < snapshot.view.room_count; ++i)
        fill_room(snapshot.view.rooms[i], in);
}

process_figures figures(input& in) {
    process_figures p;
    uint8_t known = in.byte();
    double* fields[] = {&p.cpu_seconds, &p.resident_bytes, &p.virtual_bytes,
                        &p.open_fds,    &p.max_fds,        &p.start_time_seconds};
    for (size_t i = 0; i < 6; ++i) {
        uint32_t v = 0;
        // The four bytes are consumed even if the figure stays unset, so the known mask does not
        // shift the later ones.
        in.fill(v);
        // Bit i decides whether field i is set: known = 5 sets cpu_seconds and virtual_bytes, and
        // the rest keep their defaults. Dividing by 8 gives exact fractions, so v = 12 becomes
        // 1.5.
        if (known >> i & 1) *fields[i] = v / 8.0;
    }
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    input in{data, size};
    fill_snapshot(in);
    // Drawn after the snapshot, so an input used up by then gives a zero mask and no figure is
    // set.
    process_figures p = figures(in);
    check_json(metrics_status_json(snapshot));
    check_prometheus(metrics_prometheus_text(snapshot, p));
    return 0;
}
