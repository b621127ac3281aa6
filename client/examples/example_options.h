// The command line of the example programs: `--name value` pairs, each name
// one of those the program knows, every value a number except --host.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

struct example_options {
    std::string host = "127.0.0.1";
    std::map<std::string, long> numbers;  // the known names with their defaults

    long get(const char* name) const { return numbers.at(name); }
    uint16_t port() const { return static_cast<uint16_t>(get("--port")); }

    // False (with a usage line on standard error) for an unknown name, a
    // missing or bad value, or a port outside 1..65535.
    bool parse(int argc, char** argv, const char* usage) {
        for (int i = 1; i < argc; i += 2) {
            const char* name = argv[i];
            const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
            if (value && std::strcmp(name, "--host") == 0) {
                host = value;
                continue;
            }
            char* end = nullptr;
            long n = value ? std::strtol(value, &end, 10) : 0;
            auto known = numbers.find(name);
            if (known == numbers.end() || !value || *end != '\0' || n < 0) {
                std::fprintf(stderr, "%s: bad option %s\nusage: %s %s\n", argv[0], name, argv[0], usage);
                return false;
            }
            known->second = n;
        }
        if (get("--port") < 1 || get("--port") > 65535) {
            std::fprintf(stderr, "%s: --port must be 1 to 65535\nusage: %s %s\n", argv[0], argv[0], usage);
            return false;
        }
        return true;
    }
};

inline std::string virtual_address_text(uint16_t a) {
    return "10.77." + std::to_string(a >> 8) + "." + std::to_string(a & 0xff);
}
