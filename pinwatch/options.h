// pinwatch's command line, parsed into a configuration or refused with a
// message; nothing is printed here.
#ifndef PINWATCH_OPTIONS_H
#define PINWATCH_OPTIONS_H

#include <array>
#include <cstdint>

namespace pinwatch {

constexpr int kInputCount = 4;

// The longest idle time-out: the largest time-out in milliseconds that
// poll(2) and most tools take, about 24.8 days.
constexpr uint64_t kIdleMaxMs = 2147483647;

enum class Edges { rising, falling, both };

struct Config {
    std::array<int, kInputCount> inputs{}; // 1-based, in the order given
    int input_count = 0;
    Edges edges = Edges::both;
    unsigned long hold_ms = 0;
    uint64_t num_events = 0; // 0: no limit
    uint64_t idle_ms = 0;    // 0: no idle time-out
    bool initial_state = false;
    const char *format = nullptr; // null: the default line
    bool json = false;
    bool realtime = false; // the clock of printed times
    const char *exec = nullptr;
    bool quiet = false;
    unsigned long poll_interval_us = 0; // 0: the library's default
};

enum class Decision { run, help, version, usage_error };

struct Parsed {
    Decision decision = Decision::usage_error;
    Config config;
    char message[256] = {}; // for usage_error: one line, no newline
};

Parsed parse_options(int argc, char **argv);

// True when `format` uses only the known % specifiers; else names the first
// bad one in `bad` ("%q", or "%" at the end).
bool check_format(const char *format, char *bad, std::size_t size);

int trigger_of(Edges edges); // DIO_TRIGGER_*

} // namespace pinwatch

#endif
