// Outside text made safe to show: what the console and matchctl print of the
// names and values that players chose. One set of rules for both, so what
// the host reads in the console is what the tools show.
#include <cstdio>
#include <cstring>

#include "wire/wire.h"

namespace {

// Invisible format characters, line and paragraph separators: text that
// moves or hides what follows it on a terminal or in a log viewer.
bool is_invisible(uint32_t cp) {
    struct range {
        uint32_t first, last;
    };
    static constexpr range HIDDEN[] = {
        {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},
        {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},   {0x200b, 0x200f},   {0x2028, 0x202e},
        {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
        {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
        {0xe0020, 0xe007f},
    };
    if (cp < 0x00ad) return false;
    for (const auto& r : HIDDEN)
        if (cp >= r.first && cp <= r.last) return true;
    return false;
}

}  // namespace

size_t wire_utf8_decode(const uint8_t* p, size_t n, uint32_t& cp) {
    if (n == 0) return 0;
    uint8_t b = p[0];
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    size_t len;
    uint8_t lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
        len = 2;
        cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
        len = 3;
        cp = b & 0x0f;
        if (b == 0xe0) lo = 0xa0;
        if (b == 0xed) hi = 0x9f;  // no surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
        len = 4;
        cp = b & 0x07;
        if (b == 0xf0) lo = 0x90;
        if (b == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (len > n) return 0;
    for (size_t i = 1; i < len; ++i) {
        uint8_t c = p[i];
        if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xbf)) return 0;
        cp = (cp << 6) | (c & 0x3f);
    }
    return len;
}

bool wire_is_hidden_code_point(uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;  // C0, DEL, C1
    return is_invisible(cp);
}

namespace {

size_t json_unit(char* piece, uint32_t unit) {
    return static_cast<size_t>(snprintf(piece, 7, "\\u%04x", static_cast<unsigned>(unit)));
}

bool is_markup(uint32_t cp) {
    return cp == '<' || cp == '>' || cp == '&';
}

// One code point (or one stray byte) as it stands in a JSON string.
size_t json_piece(const uint8_t* p, size_t len, uint32_t cp, unsigned flags, char* piece) {
    if (len == 0) return json_unit(piece, 0xfffd);
    if (cp == '"' || cp == '\\') {
        piece[0] = '\\';
        piece[1] = static_cast<char>(cp);
        return 2;
    }
    bool escaped = wire_is_hidden_code_point(cp) || ((flags & WIRE_ESCAPE_MARKUP) && is_markup(cp));
    if (escaped && cp > 0xffff) {
        size_t n = json_unit(piece, 0xd800 + ((cp - 0x10000) >> 10));
        return n + json_unit(piece + n, 0xdc00 + ((cp - 0x10000) & 0x3ff));
    }
    if (escaped) return json_unit(piece, cp);
    memcpy(piece, p, len);
    return len;
}

// One code point (or one stray byte) as the console shows it.
size_t text_piece(const uint8_t* p, size_t len, uint32_t cp, unsigned flags, char* piece) {
    static const char HEX[] = "0123456789abcdef";
    if (len == 0 || (len == 1 && wire_is_hidden_code_point(cp)))
        return static_cast<size_t>(snprintf(piece, 16, "\\x%c%c", HEX[p[0] >> 4], HEX[p[0] & 15]));
    if (wire_is_hidden_code_point(cp))
        return static_cast<size_t>(snprintf(piece, 16, "\\u{%x}", static_cast<unsigned>(cp)));
    if (cp == '\\' && (flags & WIRE_ESCAPE_BACKSLASH)) {
        memcpy(piece, "\\\\", 2);
        return 2;
    }
    memcpy(piece, p, len);
    return len;
}

// Decodes the text code point by code point and writes the piece that
// `piece_of` makes of each; a stray byte is one piece of its own. Stops
// before a piece that does not fit, and ends the output with a NUL.
template <class Piece>
size_t escape_pieces(const char* in, size_t n, char* out, size_t cap, unsigned flags, Piece piece_of) {
    if (cap == 0) return 0;
    size_t w = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(in);
    for (size_t i = 0; i < n;) {
        uint32_t cp = 0;
        size_t len = wire_utf8_decode(p + i, n - i, cp);
        char piece[16];
        size_t piece_len = piece_of(p + i, len, cp, flags, piece);
        if (w + piece_len >= cap) break;
        memcpy(out + w, piece, piece_len);
        w += piece_len;
        i += len ? len : 1;
    }
    out[w] = 0;
    return w;
}

}  // namespace

size_t wire_escape_json(const char* in, size_t n, char* out, size_t cap, unsigned flags) {
    return escape_pieces(in, n, out, cap, flags, json_piece);
}

size_t wire_escape_text(const char* in, size_t n, char* out, size_t cap, unsigned flags) {
    return escape_pieces(in, n, out, cap, flags, text_piece);
}
