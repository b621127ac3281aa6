// The text of a ban list or an allow-list file: one entry a line, which a
// host can read, edit and diff,
//   key 0x00000000000004d2 until=2027-01-01T00:00:00Z at=2026-12-21T11:00:00Z by=alice # griefing
//   address 10.20.0.0/16 at=2026-12-21T11:00:00Z by=alice # a bot farm
// Blank lines and lines that start with '#' are comments. Read strictly: a
// line that is not exactly this is a fault named with its number.
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_set>

#include "moderation.h"

namespace {

// Turns list text into entries and back. mod_list_parse cuts the text into lines, parse_line
// splits off the reason and reads the words, and mod_parse_target, mod_parse_time and take_field
// fill the entry. A failing step leaves its cause in `fault`, and mod_list_parse adds the line
// number. The mod_list is filled only after the last line has passed, so a bad file leaves it as
// it was. mod_list_format goes the other way and writes the forms the readers accept.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Takes the word off the front of `s`, so repeated calls walk the line. An empty result means that
// nothing is left, which is how parse_line ends its loop.
std::string_view next_word(std::string_view& s) {
    s = trim(s);
    size_t end = s.find_first_of(" \t");
    std::string_view word = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
    return word;
}

// `max` must be at least 9, because max - d is unsigned and would wrap for a larger digit. `out`
// is written only on success.
bool parse_decimal(std::string_view text, uint64_t max, uint64_t& out) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so v cannot overflow even with UINT64_MAX. With max 255, "255"
        // passes at v = 25, as (255 - 5) / 10 is 25; "256" fails, as (255 - 6) / 10 is 24.
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

bool parse_hex(std::string_view text, uint64_t& out) {
    // Sixteen digits fill 64 bits exactly, so the shift below cannot push a digit out.
    if (text.empty() || text.size() > 16) return false;
    uint64_t v = 0;
    for (char c : text) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return false;
        v = v << 4 | static_cast<uint64_t>(d);
    }
    out = v;
    return true;
}

bool parse_ipv4(std::string_view text, uint32_t& out) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        // The fourth octet runs to the end of the text, so anything after it makes that octet too
        // long or not a number.
        size_t dot = i < 3 ? text.find('.') : text.size();
        uint64_t octet = 0;
        if (dot == std::string_view::npos || dot > 3 || !parse_decimal(text.substr(0, dot), 255, octet))
            return false;
        if (dot > 1 && text[0] == '0') return false;  // no octal-looking octets
        v = v << 8 | static_cast<uint32_t>(octet);
        text = i < 3 ? text.substr(dot + 1) : std::string_view();
    }
    out = v;
    return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Counts the year from March, so January and February belong to the year before and a leap day
    // comes last, where it shifts no other month.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from 0. For 2027-01-01 the month index is 10, and (153 * 10 +
    // 2) / 5 + 1 - 1 = 306.
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years, or 146097 days, and 719468 is what this count gives for 1970-01-01. For
    // 2027-01-01, with era 5 and doe 9802, it is 730485 + 9802 - 719468 = 20819.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Splits at the first '=', so a value may hold more of them: "by=a=b" gives the name a_b after
// cleaning. A field given twice keeps its last value. The returns use the comma operator: they set
// `fault`, then yield false.
bool take_field(std::string_view word, mod_entry& e, std::string& fault) {
    size_t eq = word.find('=');
    std::string_view name = word.substr(0, eq),
                     value = eq == std::string_view::npos ? "" : word.substr(eq + 1);
    if (eq == std::string_view::npos || value.empty())
        return fault = "\"" + std::string(word) + "\" is not NAME=VALUE", false;
    if (name == "until" || name == "at") {
        uint64_t t = 0;
        if (!mod_parse_time(value, t))
            return fault = std::string(name) + " must be a time like 2027-01-01T00:00:00Z", false;
        (name == "until" ? e.until : e.at) = t;
        return true;
    }
    if (name == "by") {
        if (value.size() > MOD_BY_MAX)
            return fault = "by is longer than " + std::to_string(MOD_BY_MAX), false;
        // The length was checked on the raw value, so an overlong name is a fault and is not cut
        // silently.
        e.by = mod_clean_text(value, MOD_BY_MAX, true);
        return true;
    }
    return fault = "unknown field \"" + std::string(name) + "\" (until, at, by)", false;
}

// Expects a fresh entry, since fields that the line does not name are left as they are.
bool parse_line(std::string_view line, mod_entry& e, std::string& fault) {
    // The first '#' starts the reason, so the reason may hold more of them, but no field before it
    // can. It is cut off first so that its words are not read as fields.
    size_t hash = line.find('#');
    if (hash != std::string_view::npos) {
        std::string_view reason = trim(line.substr(hash + 1));
        if (reason.size() > MOD_REASON_MAX)
            return fault = "the reason is longer than " + std::to_string(MOD_REASON_MAX) + " bytes", false;
        e.reason = std::string(trim(mod_clean_text(reason, MOD_REASON_MAX, false)));
        line = line.substr(0, hash);
    }
    std::string_view kind = next_word(line);
    std::string_view target = next_word(line);
    if (kind != "key" && kind != "address") return fault = "an entry starts with key or address", false;
    if (target.empty()) return fault = std::string(kind) + " needs a value", false;
    if (!mod_parse_target(target, e, fault)) return false;
    if ((kind == "key") != (e.kind == MOD_KEY))
        return fault = "\"" + std::string(target) + "\" is not " + (kind == "key" ? "a key" : "an address"),
               false;
    for (std::string_view word = next_word(line); !word.empty(); word = next_word(line))
        if (!take_field(word, e, fault)) return false;
    return true;
}

}  // namespace

bool mod_parse_time(std::string_view t, uint64_t& unix_s) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
        t[19] != 'Z')
        return false;
    uint64_t y, mo, d, h, mi, s;
    if (!parse_decimal(t.substr(0, 4), 9999, y) || !parse_decimal(t.substr(5, 2), 12, mo) ||
        !parse_decimal(t.substr(8, 2), 31, d) || !parse_decimal(t.substr(11, 2), 23, h) ||
        !parse_decimal(t.substr(14, 2), 59, mi) || !parse_decimal(t.substr(17, 2), 59, s))
        return false;
    // The month is checked before it indexes DAYS, and a year from 1970 on keeps the day count
    // from going negative before the unsigned cast.
    if (y < 1970 || mo < 1 || d < 1) return false;
    static const unsigned DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > DAYS[mo - 1] || (mo == 2 && d == 29 && !leap)) return false;
    int64_t days =
        days_from_civil(static_cast<int64_t>(y), static_cast<unsigned>(mo), static_cast<unsigned>(d));
    // 2027-01-01T00:00:00Z is day 20819, so 20819 * 86400 = 1798761600.
    unix_s = static_cast<uint64_t>(days) * 86400 + h * 3600 + mi * 60 + s;
    return true;
}

std::string mod_time_text(uint64_t unix_s) {
    // The reverse of days_from_civil, with the same March-based years. 1798761600 gives z =
    // 740287, era 5 and doe 9802.
    int64_t z = static_cast<int64_t>(unix_s / 86400) + 719468;
    int64_t era = z / 146097;
    unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365: for doe 9802, (9802 - 6) / 365 = 26, which
    // leaves doy 306.
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = static_cast<int64_t>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // Turns the March-based month back: doy 306 gives mp 10, so January, and the next line moves
    // the year from 2026 to 2027.
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    uint64_t rest = unix_s % 86400;
    char out[64];
    snprintf(out, sizeof out, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(y), m, d,
             static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
             static_cast<unsigned>(rest % 60));
    return out;
}

// On failure `e` is unchanged. On success only the kind and the target's own fields are set, so an
// end, author or reason already there stays.
bool mod_parse_target(std::string_view text, mod_entry& e, std::string& fault) {
    // Quotes at most 64 bytes, so a huge input does not make a huge message.
    std::string quoted = "\"" + std::string(text.substr(0, 64)) + "\"";
    if (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X") {
        if (!parse_hex(text.substr(2), e.key))
            return fault = quoted + " is not a player key (0x and 1 to 16 hex digits)", false;
        e.kind = MOD_KEY;
        return true;
    }
    if (text.find('.') == std::string_view::npos) {
        if (!parse_decimal(text, UINT64_MAX, e.key))
            return fault = quoted + " is neither a player key nor an IPv4 address", false;
        e.kind = MOD_KEY;
        return true;
    }
    size_t slash = text.find('/');
    uint32_t ip = 0;
    uint64_t prefix = 32;
    if (!parse_ipv4(text.substr(0, slash), ip)) return fault = quoted + " is not an IPv4 address", false;
    if (slash != std::string_view::npos && !parse_decimal(text.substr(slash + 1), 32, prefix))
        return fault = quoted + " has a bad prefix length (0 to 32)", false;
    // The bits below the prefix: /16 gives 0x0000FFFF. Prefix 32 has its own case because shifting
    // a 32-bit value by 32 is undefined.
    uint32_t host_mask = prefix == 0 ? 0xFFFFFFFFu : prefix == 32 ? 0 : 0xFFFFFFFFu >> prefix;
    if (ip & host_mask) {
        mod_entry fixed;
        fixed.kind = MOD_ADDRESS;
        fixed.first = ip & ~host_mask;
        fixed.prefix = static_cast<uint8_t>(prefix);
        return fault = quoted + " has host bits set (the block is " + mod_target_text(fixed) + ")", false;
    }
    e.kind = MOD_ADDRESS;
    e.first = ip;
    e.last = ip | host_mask;
    e.prefix = static_cast<uint8_t>(prefix);
    return true;
}

std::string mod_target_text(const mod_entry& e) {
    char out[48];
    if (e.kind == MOD_KEY) {
        snprintf(out, sizeof out, "0x%016llx", static_cast<unsigned long long>(e.key));
    } else {
        snprintf(out, sizeof out, "%u.%u.%u.%u", e.first >> 24, e.first >> 16 & 255, e.first >> 8 & 255,
                 e.first & 255);
        // A single address is written without "/32", which mod_parse_target assumes when there is
        // no slash.
        if (e.prefix != 32) snprintf(out + strlen(out), sizeof out - strlen(out), "/%u", e.prefix);
    }
    return out;
}

std::string mod_clean_text(std::string_view text, size_t max, bool single_word) {
    std::string out;
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    // A character at a time, so a cut at `max` never splits one; a byte that
    // is not UTF-8 and a hidden character (wire.h) are one blank each.
    for (size_t at = 0; at < text.size();) {
        uint32_t cp = 0;
        size_t len = wire_utf8_decode(p + at, text.size() - at, cp);
        bool bad = len == 0 || wire_is_hidden_code_point(cp) ||
                   (single_word && (cp == ' ' || cp == '#' || cp == '='));
        size_t shown = bad ? 1 : len;
        // Counts output bytes, not input bytes: a two-byte character does not fit after 31 of 32
        // bytes, and the text ends there.
        if (out.size() + shown > max) break;
        if (bad)
            out += single_word ? '_' : ' ';
        else
            out.append(text.substr(at, len));
        // A hidden character is skipped whole and leaves one blank; an undecodable byte advances
        // by one, so the loop moves on.
        at += len ? len : 1;
    }
    // A line's reason is read back without its outer blanks.
    if (!single_word) out = std::string(trim(out));
    return out;
}

// Fields at 0 or empty are left out and read back as the defaults of mod_entry. The author and
// reason are cleaned here again, since an entry need not have come from parse_line, and a '#' or a
// blank in the name would change how the line is read.
std::string mod_entry_line(const mod_entry& e) {
    std::string line = (e.kind == MOD_KEY ? "key " : "address ") + mod_target_text(e);
    if (e.until) line += " until=" + mod_time_text(e.until);
    if (e.at) line += " at=" + mod_time_text(e.at);
    if (!e.by.empty()) line += " by=" + mod_clean_text(e.by, MOD_BY_MAX, true);
    if (!e.reason.empty()) line += " # " + mod_clean_text(e.reason, MOD_REASON_MAX, false);
    return line;
}

std::string mod_list_format(const mod_list& list, std::string_view header) {
    std::string out;
    out.reserve(list.entries().size() * 96 + header.size() + 16);
    // Copied as it is, so it must bring its own '#' signs and final line break, or the first entry
    // would run into it.
    out += header;
    for (const auto& e : list.entries()) {
        out += mod_entry_line(e);
        out += '\n';
    }
    return out;
}

bool mod_list_parse(std::string_view text, mod_list& out, std::string& fault) {
    std::vector<mod_entry> entries;
    std::unordered_set<uint64_t> keys;
    std::set<std::pair<uint32_t, uint8_t>> blocks;
    size_t number = 0;
    while (!text.empty()) {
        // Counts blank and comment lines too, so the number in a fault is the one an editor shows.
        ++number;
        size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        mod_entry e;
        std::string why;
        if (!parse_line(line, e, why)) return fault = "line " + std::to_string(number) + ": " + why, false;
        bool fresh =
            e.kind == MOD_KEY ? keys.insert(e.key).second : blocks.insert({e.first, e.prefix}).second;
        if (!fresh)
            return fault = "line " + std::to_string(number) + ": " + mod_target_text(e) + " is listed twice",
                   false;
        if (entries.size() >= MOD_LIST_MAX)
            return fault = "line " + std::to_string(number) + ": more than " + std::to_string(MOD_LIST_MAX) +
                           " entries",
                   false;
        entries.push_back(std::move(e));
    }
    out.assign(std::move(entries));
    return true;
}
