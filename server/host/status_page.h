// The host's status page (status_page.html, built into the program): one
// self-contained HTML page that polls /status. Each response carries a fresh
// nonce in its Content-Security-Policy, so the browser runs the page's own
// script and style and nothing else, and the page may fetch only from where it
// came from.
#pragma once

#include <string>
#include <string_view>

// The page's text with its nonce placeholder, as built in.
std::string_view status_page_template();
// The page with `nonce` in place of its placeholder.
std::string status_page_with_nonce(std::string_view nonce);
// The headers that go with it (each ends in CRLF).
std::string status_page_headers(std::string_view nonce);
// A nonce of 128 random bits, base64url.
std::string status_page_nonce();
