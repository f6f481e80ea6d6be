// Carrying out one validated pinstate command, and the line it reports.
#ifndef PINSTATE_RUN_H
#define PINSTATE_RUN_H

#include "options.h"

#include <cstddef>

namespace pinstate {

constexpr int kUsageStatus = 255;
constexpr int kFailureStatus = 255;

struct Report {
    int status = 0;
    char line[32] = {}; // what goes to standard output; empty for a successful set
    std::size_t length = 0;
};

// Reads or drives the line the command names, through the DIO library.
Report run(const Command &command);

// The help text printed for every usage error.
void print_help();

} // namespace pinstate

#endif
