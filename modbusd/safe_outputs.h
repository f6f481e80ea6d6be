// The safe outputs: a level for each output, or none to leave it alone, and
// driving them. The server applies them when it starts, when it stops and
// when its watchdog trips; the service applies them again after any exit.
#ifndef MODBUSD_SAFE_OUTPUTS_H
#define MODBUSD_SAFE_OUTPUTS_H

#include "protocol.h"

#include <array>

namespace modbusd {

constexpr int kLeaveAlone = -1;

struct Pattern {
    std::array<int, kPoints> levels{kLeaveAlone, kLeaveAlone, kLeaveAlone, kLeaveAlone};
    char text[kPoints + 1] = {}; // as given, for the log; empty: no pattern given

    bool given() const { return text[0] != '\0'; }
};

// Four characters, one per output 1..4: '0', '1', or '-' to leave the output
// alone. False, leaving *pattern as it was, for anything else.
bool parse_pattern(const char *text, Pattern *pattern);

// How one application went: the first output (0-based) the device refused
// and errno's value then; output -1 when every output took its level.
struct Outcome {
    int output = -1;
    int error = 0;

    bool ok() const { return output < 0; }
    bool operator==(const Outcome &) const = default;
};

// Drives each output the pattern names, in order, and goes on past a failure
// so that as many outputs as possible reach their safe level.
Outcome apply_pattern(const Pattern &pattern, int (*write_output)(int port, int level));

} // namespace modbusd

#endif
