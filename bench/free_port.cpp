// Prints a port on which both a TCP and a UDP socket can be bound just now,
// for bench/run.sh to start its servers on.
#include <cstdio>

#include "load_util.h"

int main() {
    std::printf("%u\n", static_cast<unsigned>(bench_free_port()));
    return 0;
}
