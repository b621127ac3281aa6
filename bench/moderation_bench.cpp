// The ban list at 100,000 entries: how long a file of that size takes to
// read (parse and index), and what matching a hello against it costs, side by
// side with an empty list. Medians of several rounds. Run:
//   build/bin/moderation_bench [--entries 100000] [--rounds 7]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "moderation.h"

namespace {

using bench_clock = std::chrono::steady_clock;

// Takes its own copy, so sorting leaves the caller's figures in round order. Needs at least one
// value; 7 values give index 3, the middle, and 6 also give index 3, the upper of the two middle
// ones.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Half keys, half address blocks of /16 to /32, as a host's list grows.
std::string list_text(size_t entries, std::mt19937_64& rng) {
    std::string text;
    for (size_t i = 0; i < entries; ++i) {
        char line[160];
        if (i % 2 == 0) {
            snprintf(line, sizeof line, "key 0x%016llx at=2026-12-21T11:00:00Z by=bench # entry %zu\n",
                     static_cast<unsigned long long>(rng()), i);
        } else {
            // The remainder is 0 to 16, so the prefix runs from 16 to 32.
            unsigned prefix = 16 + static_cast<unsigned>(rng() % 17);
            // Shifting a 32-bit value by 32 is undefined, so a /32 has its own case. For /20 the
            // shift leaves 0xFFF and the mask is 0xFFFFF000, which clears the host bits of the
            // address.
            uint32_t mask = prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
            uint32_t a = static_cast<uint32_t>(rng()) & mask;
            snprintf(line, sizeof line, "address %u.%u.%u.%u/%u until=2030-01-01T00:00:00Z # entry %zu\n",
                     a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255, prefix, i);
        }
        text += line;
    }
    return text;
}

// Drops the repeats a random list may hold, so it reads strictly.
std::string without_repeats(const std::string& text) {
    std::string out;
    size_t at = 0;
    std::vector<std::pair<std::string, std::string>> lines;
    while (at < text.size()) {
        // Relies on list_text ending every line with a newline, so the search finds one for each
        // line.
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // The first two words, such as "key 0x..." or "address a.b.c.d/n": the inner find gives
        // the first space, the outer one the second. Lines that differ only in the times or the
        // entry number after that count as repeats.
        std::string target = line.substr(0, line.find(' ', line.find(' ') + 1));
        lines.emplace_back(target, line);
    }
    // unique drops only equal neighbours, hence the sort; being stable, it keeps the earliest
    // generated line of each target. The text comes out ordered by target, with address lines
    // ahead of key lines.
    std::stable_sort(lines.begin(), lines.end(), [](auto& a, auto& b) { return a.first < b.first; });
    lines.erase(std::unique(lines.begin(), lines.end(), [](auto& a, auto& b) { return a.first == b.first; }),
                lines.end());
    for (auto& [t, l] : lines)
        out += l + "\n";
    return out;
}

double ns_per_match(const mod_list& l, const std::vector<std::pair<uint64_t, uint32_t>>& probes) {
    auto start = bench_clock::now();
    size_t hits = 0;
    for (const auto& [key, address] : probes)
        hits += l.match(key, address, 1800000000) != nullptr;
    double ns = std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
    if (hits == probes.size() + 1) std::puts("");  // keeps the loop
    return ns / static_cast<double>(probes.size());
}

}  // namespace

int main(int argc, char** argv) {
    size_t entries = 100000;
    int rounds = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--entries") == 0) entries = strtoull(argv[i + 1], nullptr, 10);
        if (strcmp(argv[i], "--rounds") == 0) rounds = atoi(argv[i + 1]);
    }
    // A fixed seed gives the same list and probes on each run with the same number of entries.
    std::mt19937_64 rng(26);
    std::string text = without_repeats(list_text(entries, rng));
    std::vector<double> load_ms, full_ns, empty_ns;
    mod_list full, empty;
    std::string fault;
    std::vector<std::pair<uint64_t, uint32_t>> probes(1'000'000);
    for (auto& p : probes)
        p = {rng(), static_cast<uint32_t>(rng())};
    for (int r = 0; r < rounds; ++r) {
        mod_list l;
        auto start = bench_clock::now();
        if (!mod_list_parse(text, l, fault)) {
            fprintf(stderr, "moderation_bench: %s\n", fault.c_str());
            return 1;
        }
        load_ms.push_back(std::chrono::duration<double, std::milli>(bench_clock::now() - start).count());
        // Moved only after the load time is taken; later rounds parse again for timing but match
        // against this first list.
        if (r == 0) full = std::move(l);
        full_ns.push_back(ns_per_match(full, probes));
        empty_ns.push_back(ns_per_match(empty, probes));
    }
    // Counts what was parsed, which can be below --entries once repeats are gone; the last line
    // prints the number asked for.
    printf("moderation_bench: %zu entries (%zu bytes), %d rounds, medians\n", full.entries().size(),
           text.size(), rounds);
    printf("  load (parse, index)          %8.1f ms\n", median(load_ms));
    printf("  hello match, full list      %8.1f ns\n", median(full_ns));
    printf("  hello match, empty list     %8.1f ns\n", median(empty_ns));
    printf("  ratio full/empty            %8.2f\n", median(full_ns) / median(empty_ns));
    printf("reproduce: build/bin/moderation_bench --entries %zu --rounds %d\n", entries, rounds);
    return 0;
}
