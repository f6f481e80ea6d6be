// The safe outputs: a level for each output, or none to leave it alone, and
// driving them. Every program that drives the outputs takes the same
// pattern, with the same rules, and applies it the same way.
#ifndef COMMON_SAFE_OUTPUTS_H
#define COMMON_SAFE_OUTPUTS_H

#include "dio.h"

#include <array>

namespace lineio {

constexpr int kOutputs = DIO_PORT_COUNT;
constexpr int kLeaveAlone = -1;

struct Pattern {
    std::array<int, kOutputs> levels{kLeaveAlone, kLeaveAlone, kLeaveAlone, kLeaveAlone};
    char text[kOutputs + 1] = {}; // as given, for the log; empty: no pattern given

    bool given() const { return text[0] != '\0'; }
};

// Four characters, one per output 1..4: '0', '1', or '-' to leave the output
// alone. False, leaving *pattern as it was, for anything else.
bool parse_pattern(const char *text, Pattern *pattern);

// The rule parse_pattern applies, for a refusal's message.
constexpr const char kPatternRule[] =
    "must be four characters, one per output 1 to 4, each 0, 1 or - (leave alone)";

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

// A service's last word after any exit of its program: drives the pattern
// with the device library and says on standard error, after `program`,
// whether it was applied. Returns the exit status, 0 or 1.
int apply_and_report(const char *program, const Pattern &pattern);

} // namespace lineio

#endif
