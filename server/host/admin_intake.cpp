// The admin channel on the metrics listener's thread: the checks every admin
// request passes (method, size, origin, content type, the bearer token
// compared in constant time), a refusal answered late without holding the
// thread, and the hand-over of an accepted request to the worker (admin.cpp)
// by ticket. Also the JSON answers both sides write.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "admin.h"
#include "admin_state.h"
#include "console.h"
#include "host_view.h"
#include "metrics_http.h"

namespace {

// Parses and checks an admin HTTP request on the listener's thread, and builds the JSON responses.
// admin_take is called again with the longer text until the request is complete; it then answers
// at once, parks a late 401 in A.results, or pushes a job to A.jobs. In the last two cases the
// caller gets a ticket to pass to admin_poll, or to admin_forget if the connection closes. Jobs,
// results and tickets are shared with the worker under A.mu, while the refusal log budget belongs
// to the listener's thread and takes no lock.
const char* status_text(int code) {
    switch (code) {
        case 200:
            return "OK";
        case 202:
            return "Accepted";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        default:
            return "Service Unavailable";
    }
}

// ---------------------------------------------------------------- request checks

std::string_view lower_trim(std::string_view v, std::string& buf) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
        v.remove_suffix(1);
    // The result is a view into buf, so it is valid only while buf lives and is not reused for
    // another call.
    buf.assign(v);
    for (char& c : buf)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return buf;
}

// The value of a header (its name matched without regard to case), raw;
// false when it is absent.
bool header(std::string_view head, std::string_view name, std::string_view& value) {
    // Starting at the first line break skips the request line. When a header is repeated, the
    // first one wins.
    size_t at = head.find('\n');
    while (at != std::string_view::npos && at + 1 < head.size()) {
        size_t start = at + 1;
        size_t end = head.find('\n', start);
        std::string_view line =
            head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Advanced before the tests below, so that each continue moves on to the next line; npos
        // after the last line ends the loop.
        at = end;
        size_t colon = line.find(':');
        // Comparing the colon's position with the name's length drops lines of another length and
        // lines with no colon (npos), and keeps the loop below inside both texts.
        if (colon != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < colon && same; ++i)
            same = (line[i] | 0x20) == (name[i] | 0x20);
        if (!same) continue;
        value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
            value.remove_suffix(1);
        return true;
    }
    return false;
}

// Every byte of the longer text is looked at, whatever the first difference.
bool same_secret(std::string_view given, std::string_view token) {
    size_t n = std::max(given.size(), token.size());
    // The difference in length has to count by itself: the shorter text is padded with zero bytes,
    // so a text ending in a zero byte would otherwise equal the same text without it.
    unsigned diff = given.size() != token.size();
    for (size_t i = 0; i < n; ++i) {
        unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        unsigned char b = i < token.size() ? static_cast<unsigned char>(token[i]) : 0;
        diff |= a ^ b;
    }
    return diff == 0;
}

void log_refusal(uint32_t peer, const char* why, uint64_t now) {
    // Quiet mode returns before the held count grows, so these refusals are not summed up later
    // either.
    if (admin_quiet()) return;
    if (!budget_take(A.refusal_log, ADMIN_REFUSAL_LOG_BURST, ADMIN_REFUSAL_LOG_PER_SECOND, now)) {
        ++A.refusal_log_held;
        return;
    }
    // Prints the bytes in memory order, so peer must hold the address in network byte order.
    const auto* b = reinterpret_cast<const uint8_t*>(&peer);
    char more[64] = "";
    if (A.refusal_log_held)
        snprintf(more, sizeof more, " (%llu more not shown)",
                 static_cast<unsigned long long>(A.refusal_log_held));
    A.refusal_log_held = 0;
    console_print("Server: admin request from %u.%u.%u.%u refused: %s%s\n", b[0], b[1], b[2], b[3], why,
                  more);
}

bool parse_length(std::string_view v, size_t& out) {
    // Nine digits give at most 999999999, which fits a 32-bit size_t, so neither the loop nor the
    // caller's sum with the head size can overflow.
    if (v.empty() || v.size() > 9) return false;
    size_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<size_t>(c - '0');
    }
    out = n;
    return true;
}

// A browser sends Origin with every cross-origin POST and Sec-Fetch-Site
// with every request; a script or matchctl sends neither.
bool from_another_origin(std::string_view head) {
    std::string_view origin, host, site;
    std::string buf;
    // When the browser states the relation itself, a value other than same-origin or none refuses
    // at once; an accepted value still has to pass the Origin check below.
    if (header(head, "Sec-Fetch-Site", site)) {
        std::string_view s = lower_trim(site, buf);
        if (s != "same-origin" && s != "none") return true;
    }
    if (!header(head, "Origin", origin)) return false;
    if (!header(head, "Host", host)) return true;
    return origin != "http://" + std::string(host);
}

// Forms can send these without a preflight; an admin body is JSON.
bool acceptable_type(std::string_view head, size_t length) {
    std::string_view type;
    std::string buf;
    // A missing type is accepted only with an empty body, so a bare POST works without the header.
    if (!header(head, "Content-Type", type)) return length == 0;
    // Parameters are cut off first: "Application/JSON; charset=utf-8" becomes "application/json".
    // Without a semicolon, find gives npos and the whole value is kept.
    std::string_view t = lower_trim(type.substr(0, type.find(';')), buf);
    return t == "application/json";
}

// Stores a finished response that admin_poll holds back until ready_ms. It locks A.mu itself, so
// the caller must not hold that mutex. Tickets come from the same counter as the jobs' tickets, so
// the two cannot collide.
uint64_t queue_result(int code, const std::string& body, uint64_t ready_ms, const char* extra = "") {
    std::lock_guard<std::mutex> lock(A.mu);
    uint64_t t = A.next_ticket++;
    A.results[t] = result{ready_ms, admin_http_json(code, body, extra)};
    return t;
}

}  // namespace

// ---------------------------------------------------------------- responses

std::string admin_http_json(int code, const std::string& body, const char* extra) {
    // extra is pasted between the header lines, so it must be empty or whole lines each ending in
    // \r\n, and short enough for the buffer, since snprintf cuts off what does not fit. The length
    // adds 1 for the line break appended after the body.
    char head[512];
    snprintf(head, sizeof head,
             "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
             "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n%sConnection: close\r\n\r\n",
             code, status_text(code), body.size() + 1, extra);
    return head + body + "\n";
}

std::string admin_json_text(const std::string& s) {
    std::string out;
    append_json_string(out, s.data(), s.size());
    return out;
}

std::string admin_error_json(const std::string& error) {
    return "{\"ok\":false,\"error\":" + admin_json_text(error) + "}";
}

std::string admin_kicked_json(const std::vector<mod_kicked>& kicked) {
    std::string out = "[";
    for (const auto& k : kicked) {
        // More than the opening bracket means that an entry is already there, so a comma is due;
        // an empty list gives [].
        if (out.size() > 1) out += ',';
        char key[24];
        // The key goes out as hex text, because a JSON reader that keeps numbers as doubles would
        // round a 64-bit value above 2^53.
        snprintf(key, sizeof key, "0x%016llx", static_cast<unsigned long long>(k.key));
        out += "{\"id\":" + std::to_string(k.id) + ",\"name\":";
        // strnlen stops at the end of the array, so a name that fills it without a closing zero is
        // not read past.
        append_json_string(out, k.name, strnlen(k.name, sizeof k.name));
        out += ",\"key\":\"" + std::string(key) + "\",\"room_id\":" + std::to_string(k.room_id) + "}";
    }
    return out + "]";
}

std::string admin_entry_json(const mod_entry& e, uint64_t now) {
    std::string out = "{\"target\":\"" + mod_target_text(e) + "\",\"kind\":\"" +
                      (e.kind == MOD_KEY ? "key" : "address") + "\",\"until\":";
    // Zero stands for no time and is written as null, for until and at alike.
    out += e.until ? "\"" + mod_time_text(e.until) + "\"" : "null";
    out += ",\"at\":";
    out += e.at ? "\"" + mod_time_text(e.at) + "\"" : "null";
    out += ",\"by\":" + admin_json_text(e.by) + ",\"reason\":" + admin_json_text(e.reason);
    out += std::string(",\"in_force\":") + (mod_in_force(e, now) ? "true" : "false") + "}";
    return out;
}

// ---------------------------------------------------------------- the metrics listener's side

bool admin_route(std::string_view target) {
    // The slash in the prefix keeps out targets such as /administer; substr copes with a target
    // shorter than seven characters.
    return target.substr(0, 7) == "/admin/" || target == "/admin";
}

admin_intake admin_take(std::string_view received, uint32_t peer, uint64_t now, uint64_t& ticket,
                        std::string& response) {
    size_t head_end = received.find("\r\n\r\n");
    size_t body_at = head_end + 4;
    if (head_end == std::string_view::npos) {
        // Bare line breaks are accepted as the end of the head only when no \r\n\r\n was found.
        // Until one of them is found, body_at holds a wrapped value, which the return below keeps
        // from being used.
        head_end = received.find("\n\n");
        body_at = head_end + 2;
    }
    if (head_end == std::string_view::npos) return admin_intake::incomplete;
    std::string_view head = received.substr(0, head_end);
    std::string_view line = head.substr(0, head.find('\n'));
    std::string_view method = line.substr(0, line.find(' '));
    // A line without a space makes method the whole line; the min then gives an empty target,
    // where a start past the end would make substr throw.
    std::string_view target = line.substr(std::min(line.size(), method.size() + 1));
    // npos is the largest value, so min picks whichever mark comes first: "/admin/kick?x=1
    // HTTP/1.1" gives "/admin/kick".
    std::string_view path = target.substr(0, std::min(target.find(' '), target.find('?')));
    auto answer = [&](int code, const std::string& error, const char* extra = "") {
        response = admin_http_json(code, admin_error_json(error), extra);
        return admin_intake::answered;
    };
    if (!A.channel) return answer(404, "the admin channel is off (--admin-token-file)");
    if (method != "POST") return answer(405, "admin requests are POST", "Allow: POST\r\n");
    std::string_view value;
    // The body is measured by Content-Length alone, so a chunked one would be taken for an empty
    // body.
    if (header(head, "Transfer-Encoding", value)) return answer(411, "a body needs Content-Length");
    size_t length = 0;
    if (header(head, "Content-Length", value) && !parse_length(value, length))
        return answer(400, "bad Content-Length");
    // Tested before waiting for the body, so an oversized request is answered from its head. The
    // second test counts the head as well, so a long head can refuse a body below ADMIN_BODY_MAX.
    if (length > ADMIN_BODY_MAX || body_at + length > HTTP_REQUEST_MAX)
        return answer(413, "the request is too large (a body of at most 4096 bytes)");
    // The counted refusals come after this return, so repeated calls for one request that is still
    // arriving do not count or log it twice.
    if (received.size() - body_at < length) return admin_intake::incomplete;
    if (from_another_origin(head)) {
        admin_bump(C.refused[REFUSAL_ORIGIN]);
        log_refusal(peer, "from a page of another origin", now);
        return answer(403, "cross-origin request refused");
    }
    if (!acceptable_type(head, length)) {
        admin_bump(C.refused[REFUSAL_CONTENT_TYPE]);
        log_refusal(peer, "its body is not application/json", now);
        return answer(415, "the body must be application/json");
    }
    std::string_view auth;
    std::string scheme;
    // "Bearer " is seven characters, so a size above 7 guarantees at least one character of token
    // and makes auth[6] and substr(7) valid.
    bool bearer = header(head, "Authorization", auth) && auth.size() > 7 && auth[6] == ' ' &&
                  lower_trim(auth.substr(0, 6), scheme) == "bearer";
    if (!bearer || !same_secret(auth.substr(7), A.token)) {
        admin_bump(C.refused[REFUSAL_TOKEN]);
        log_refusal(peer, bearer ? "wrong token" : "no token", now);
        // The 401 is stored now and becomes ready ADMIN_FAILURE_DELAY_MS later, so the delay costs
        // the listener no waiting.
        ticket = queue_result(401, admin_error_json("not authorised"), now + ADMIN_FAILURE_DELAY_MS,
                              "WWW-Authenticate: Bearer\r\n");
        return admin_intake::delayed;
    }
    // The path is copied because the job outlives the caller's buffer. The ticket 0 is a
    // placeholder until the job is accepted below.
    job j{0, std::string(path), {}};
    std::string problem;
    std::string_view body = received.substr(body_at, length);
    if (body.empty()) body = "{}";
    // The body is parsed only after the token has matched. The check on the type refuses valid
    // JSON such as [] or 5.
    if (!json_read(body, j.body, problem) || j.body.type != json_value::kind::object)
        return answer(400, "the body is not a JSON object" + (problem.empty() ? "" : ": " + problem));
    std::lock_guard<std::mutex> lock(A.mu);
    // A full queue is answered at once with 503 and uses up no ticket.
    if (A.jobs.size() >= ADMIN_JOBS_MAX) {
        response = admin_http_json(503, admin_error_json("busy: too many admin requests at once"));
        return admin_intake::answered;
    }
    // Number and push happen under one lock, so the worker cannot take the job before its ticket
    // is set.
    j.ticket = ticket = A.next_ticket++;
    A.jobs.push_back(std::move(j));
    A.wake.notify_one();
    return admin_intake::queued;
}

bool admin_poll(uint64_t ticket, uint64_t now, std::string& response) {
    std::lock_guard<std::mutex> lock(A.mu);
    auto it = A.results.find(ticket);
    // False covers both an unknown ticket and one that is not due yet. A response is handed out
    // once, since it is erased with its ticket.
    if (it == A.results.end() || it->second.ready_ms > now) return false;
    response = std::move(it->second.response);
    A.results.erase(it);
    return true;
}

void admin_tick(uint64_t now) {
    // With nothing held back, the turn ends before the budget is touched.
    if (A.refusal_log_held == 0 || admin_quiet()) return;
    if (!budget_take(A.refusal_log, ADMIN_REFUSAL_LOG_BURST, ADMIN_REFUSAL_LOG_PER_SECOND, now)) return;
    console_print("Server: %llu more admin requests refused (not shown)\n",
                  static_cast<unsigned long long>(A.refusal_log_held));
    A.refusal_log_held = 0;
}

void admin_forget(uint64_t ticket) {
    std::lock_guard<std::mutex> lock(A.mu);
    // A job still at work leaves its answer for nobody: it is dropped when it comes.
    if (A.results.erase(ticket) == 0) A.abandoned.insert(ticket);
}
