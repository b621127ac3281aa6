// Fuzzes the metrics listener's request parser and its responses: whatever
// bytes a scraper sends, the parser takes a method and a target only from a
// whole, clean request line, bytes behind a complete head change nothing,
// and every response carries the status it reports and a Content-Length
// that is the length of its body (none for HEAD).
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "metrics_http.h"

namespace {

bool clean(std::string_view s) {
    for (char ch : s)
        if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) return false;
    return true;
}

bool inside(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void check_parsed(std::string_view received, std::string_view method, std::string_view target) {
    std::string_view line = received.substr(0, received.find('\n'));
    FUZZ_CHECK(!method.empty() && !target.empty());
    FUZZ_CHECK(inside(method, line) && inside(target, line));
    FUZZ_CHECK(method.data() == line.data());
    FUZZ_CHECK(clean(method));
    for (char ch : target)
        FUZZ_CHECK(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f);
}

void check_response(http_parse parsed, std::string_view method, std::string_view target) {
    int code = 0;
    std::string response = http_response(parsed, method, target, code);
    char status[32];
    snprintf(status, sizeof status, "HTTP/1.1 %d ", code);
    FUZZ_CHECK(response.compare(0, strlen(status), status) == 0);
    if (parsed == http_parse::too_large) FUZZ_CHECK(code == 431);
    if (parsed == http_parse::bad || parsed == http_parse::incomplete) FUZZ_CHECK(code == 400);
    // 503: a health probe of a server whose threads are not running here;
    // 400: a query that /status cannot read.
    if (parsed == http_parse::complete) {
        bool status_query = target.rfind("/status?", 0) == 0;
        FUZZ_CHECK(code == 200 || code == 404 || code == 405 || code == 503 || (code == 400 && status_query));
    }
    size_t head_end = response.find("\r\n\r\n");
    FUZZ_CHECK(head_end != std::string::npos);
    std::string_view head(response.data(), head_end);
    size_t at = head.find("\r\nContent-Length: ");
    FUZZ_CHECK(at != std::string_view::npos);
    unsigned long long length = strtoull(response.c_str() + at + 18, nullptr, 10);
    size_t body = response.size() - head_end - 4;
    // A route's own answer to HEAD has no body (a probe's 503 too); the
    // listener's refusals keep theirs.
    bool head_only = parsed == http_parse::complete && (code == 200 || code == 503) && method == "HEAD";
    FUZZ_CHECK(body == (head_only ? 0 : length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte says how many of the last bytes come after the request.
    if (size == 0) return 0;
    size_t tail = data[0] % 16 < size ? data[0] % 16 : size - 1;
    std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string_view received = all.substr(0, all.size() - tail);

    std::string_view method, target;
    http_parse parsed = parse_http_request(received, method, target);
    if (parsed == http_parse::complete) {
        check_parsed(received, method, target);
        std::string_view again_method, again_target;
        http_parse again = parse_http_request(all, again_method, again_target);
        FUZZ_CHECK(again == http_parse::complete || again == http_parse::too_large);
        if (again == http_parse::complete) FUZZ_CHECK(again_method == method && again_target == target);
    }
    if (parsed == http_parse::incomplete) FUZZ_CHECK(received.size() <= HTTP_REQUEST_MAX);
    check_response(parsed, method, target);
    return 0;
}
