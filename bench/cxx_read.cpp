// read_input through the C++ API against the same read through the C call,
// in instructions, on the in-memory stand-in for the driver linked in. Each
// round runs a turn of each, in alternating order; under callgrind every turn
// is a dump of its own (named "c ROUND" or "cxx ROUND"), which
// bench/cxx_read.sh pairs into per-round ratios.
//
//   valgrind --tool=callgrind --collect-atstart=no cxx_read ROUNDS READS
//
// Outside valgrind it runs the same turns and prints ns per read of each.
#include "dio.h"
#include "memdev.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <lineio/dio.hpp>
#include <string>
#include <valgrind/callgrind.h>

namespace {

// A C caller checks the result and uses the level.
[[gnu::noinline]] long c_turn(long reads) {
    long high = 0;
    for (long i = 0; i < reads; ++i) {
        int level = 0;
        if (dio_read_input(0, &level) != DIO_OK) {
            std::abort();
        }
        high += level;
    }
    return high;
}

[[gnu::noinline]] long cxx_turn(long reads) {
    long high = 0;
    for (long i = 0; i < reads; ++i) {
        high += lineio::read_input(0) ? 1 : 0;
    }
    return high;
}

// One measured turn: under callgrind, counted alone and dumped under `name`.
double turn(long (*body)(long), long reads, const std::string &name, long &sink) {
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    const auto start = std::chrono::steady_clock::now();
    sink += body(reads);
    const auto end = std::chrono::steady_clock::now();
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(name.c_str());
    return std::chrono::duration<double, std::nano>(end - start).count() /
           static_cast<double>(reads);
}

} // namespace

int main(int argc, char **argv) {
    const long rounds = argc > 1 ? std::atol(argv[1]) : 7;
    const long reads = argc > 2 ? std::atol(argv[2]) : 10000;
    if (rounds < 1 || reads < 1) {
        std::fputs("usage: cxx_read ROUNDS READS\n", stderr);
        return 2;
    }
    memdev_set_input(0, 1);
    long sink = 0;
    c_turn(reads); // the first open of each kind costs more: not part of any turn
    cxx_turn(reads);
    double c_ns = 0;
    double cxx_ns = 0;
    for (long round = 0; round < rounds; ++round) {
        const std::string number = std::to_string(round);
        if (round % 2 == 0) {
            c_ns += turn(c_turn, reads, "c " + number, sink);
            cxx_ns += turn(cxx_turn, reads, "cxx " + number, sink);
        } else {
            cxx_ns += turn(cxx_turn, reads, "cxx " + number, sink);
            c_ns += turn(c_turn, reads, "c " + number, sink);
        }
    }
    std::printf("%.1f %.1f\n", c_ns / static_cast<double>(rounds),
                cxx_ns / static_cast<double>(rounds));
    return sink == 2 * rounds * reads ? 0 : 1; // every read saw the input high
}
