// Fuzzes the admin channel's intake on the metrics listener's thread: any
// bytes as a request (head and body) are answered, refused, delayed or
// queued, never thrown on or read past; a refusal changes nothing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "admin.h"
#include "fuzz_support.h"

namespace {

// The channel on, with a token the inputs may contain (the seeds do).
bool set_up() {
    char path[] = "/tmp/matchserver-fuzz-token-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    const char token[] = "fuzz-token-0123456789abcdef\n";
    bool ok = write(fd, token, sizeof token - 1) == static_cast<ssize_t>(sizeof token - 1);
    close(fd);
    admin_config config;
    config.token_file = path;
    std::string fault;
    ok = ok && admin_load(config, fault);
    unlink(path);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = set_up();
    FUZZ_CHECK(ready);
    std::string_view received(reinterpret_cast<const char*>(data), size);
    // The listener hands over only whole heads.
    if (received.find("\r\n\r\n") == std::string_view::npos &&
        received.find("\n\n") == std::string_view::npos)
        return 0;
    uint64_t ticket = 0;
    std::string response;
    switch (admin_take(received, 0x0100007f, 0, ticket, response)) {
        case admin_intake::answered:
            FUZZ_CHECK(response.rfind("HTTP/1.1 ", 0) == 0);
            break;
        case admin_intake::delayed:
        case admin_intake::queued:
            FUZZ_CHECK(ticket != 0);
            admin_forget(ticket);
            break;
        case admin_intake::incomplete:
            break;
    }
    return 0;
}
