// The built-in status page and the policy it is served with.
#include "status_page.h"

#include <cstdint>

#include "platform.h"

namespace {

// status_page.html as bytes, generated at build time.
constexpr unsigned char PAGE[] = {
#include "status_page.inc"
};

constexpr std::string_view NONCE_PLACEHOLDER = "{{nonce}}";
constexpr size_t NONCE_BYTES = 16;

}  // namespace

std::string_view status_page_template() {
    // The view points into static storage, so it stays valid for the whole run.
    return {reinterpret_cast<const char*>(PAGE), sizeof PAGE};
}

std::string status_page_with_nonce(std::string_view nonce) {
    std::string_view page = status_page_template();
    std::string out;
    // With a 22-character nonce each 9-character placeholder adds 13 bytes, so 64 covers four;
    // more only cost a reallocation.
    out.reserve(page.size() + 64);
    for (size_t at = 0;;) {
        size_t hit = page.find(NONCE_PLACEHOLDER, at);
        out.append(page.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
        if (hit == std::string_view::npos) return out;
        out.append(nonce);
        // The search goes on behind the placeholder in the template, so inserted text is never
        // searched itself.
        at = hit + NONCE_PLACEHOLDER.size();
    }
}

// Needs the same nonce as status_page_with_nonce for one response, or the browser blocks the
// page's script and style.
std::string status_page_headers(std::string_view nonce) {
    std::string n(nonce);
    return "Content-Security-Policy: default-src 'none'; script-src 'nonce-" + n + "'; style-src 'nonce-" +
           n +
           "'; connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
           "frame-ancestors 'none'\r\n"
           "X-Content-Type-Options: nosniff\r\n"
           "Referrer-Policy: no-referrer\r\n";
}

std::string status_page_nonce() {
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    uint8_t random[NONCE_BYTES] = {};
    platform_fill_random(random, sizeof random);
    std::string out;
    // Six bits a character; the last character takes the two bits left over.
    uint32_t bits = 0;
    int held = 0;
    for (uint8_t b : random) {
        // Used bits are left in place and drop off the top; only the low `held` bits, at most 12,
        // still count.
        bits = (bits << 8) | b;
        held += 8;
        while (held >= 6) {
            held -= 6;
            out += ALPHABET[(bits >> held) & 63];
        }
    }
    // 128 bits make 21 characters with 2 bits left, shifted up by 4 for the 22nd; no padding
    // follows.
    if (held > 0) out += ALPHABET[(bits << (6 - held)) & 63];
    return out;
}
