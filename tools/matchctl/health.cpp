// matchctl health: the metrics listener's /healthz and /readyz, with no
// hello, so nothing on the server's console.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "http_get.h"
#include "text.h"
#include "top.h"

namespace {

// One probe of the metrics listener: true for 200; `answer` is the body's
// line, or why there was none.
struct probe_answer {
    bool ok = false;
    bool reached = false;
    std::string text;
};

probe_answer ask_probe(const ctl_options& o, const top_options& t, const char* path) {
    probe_answer a;
    std::string body, reason;
    a.ok = http_get(t.host, t.port, path, o.timeout_ms, body, reason);
    a.reached = a.ok || reason.rfind("HTTP status ", 0) == 0;
    a.text = a.ok ? body.substr(0, body.find('\n')) : reason;
    size_t said = a.text.find(": ");
    if (!a.ok && a.reached && said != std::string::npos) a.text = a.text.substr(said + 2);
    return a;
}

}  // namespace

// Liveness (and with --ready readiness) from /healthz and /readyz: no hello,
// so the server's console stays quiet however often a supervisor asks.
int run_health(const ctl_options& o) {
    std::vector<std::pair<std::string, std::string>> opts;
    std::vector<std::string> words;
    std::string problem;
    // --ready is a switch; the other options carry a value.
    ctl_options rest = o;
    auto ready_at = std::remove(rest.args.begin(), rest.args.end(), std::string(CTL_READY_SWITCH));
    bool want_ready = ready_at != rest.args.end();
    rest.args.erase(ready_at, rest.args.end());
    if (!command_options(rest, {"--metrics"}, opts, words, problem) || !words.empty())
        return report_failure(
            o, EXIT_USAGE,
            problem.empty() ? "health takes no arguments besides --metrics and --ready" : problem);
    top_options t;
    parse_metrics_address(TOP_DEFAULT_METRICS, t.host, t.port);
    for (const auto& [name, value] : opts)
        if (!parse_metrics_address(value, t.host, t.port))
            return report_failure(o, EXIT_USAGE, "--metrics must be HOST:PORT");
    probe_answer alive = ask_probe(o, t, "/healthz");
    if (!alive.reached) return report_failure(o, EXIT_UNREACHABLE, metrics_failure(t, alive.text));
    probe_answer ready = ask_probe(o, t, "/readyz");
    bool healthy = alive.ok && (!want_ready || ready.ok);
    if (o.json) {
        std::printf(
            "{\"ok\":%s,\"command\":\"health\",\"metrics\":%s,\"healthy\":%s,\"alive\":%s,"
            "\"alive_text\":%s,\"ready\":%s,\"ready_text\":%s%s}\n",
            healthy ? "true" : "false", json_string(t.host + ":" + std::to_string(t.port)).c_str(),
            healthy ? "true" : "false", alive.ok ? "true" : "false", json_string(alive.text).c_str(),
            ready.ok ? "true" : "false", json_string(ready.text).c_str(),
            healthy ? "" : format(",\"exit_code\":%d", EXIT_FAILED).c_str());
    } else {
        std::printf("alive   %s\n", display_text(alive.text).c_str());
        std::printf("ready   %s\n", display_text(ready.text).c_str());
        std::printf("%s\n", healthy ? "healthy" : "NOT healthy");
    }
    return healthy ? EXIT_HEALTHY : EXIT_FAILED;
}
