// The text pinwatch makes of an event: the default line, a --format line,
// a JSON object, and the values handed to --exec commands.
#ifndef PINWATCH_FORMAT_H
#define PINWATCH_FORMAT_H

#include "options.h"

#include <cstddef>
#include <cstdint>

namespace pinwatch {

// The longest line pinwatch writes, newline included: what a pipe takes in
// one piece. A --format whose line could be longer is refused.
constexpr std::size_t kLineMax = 4096;

enum class EdgeName { rising, falling, initial };

struct Line {
    int input = 0; // 1-based
    int level = 0;
    EdgeName edge = EdgeName::rising;
    uint64_t time_ns = 0; // in the clock of --event-clock
};

const char *edge_text(EdgeName edge);

// The longest line `format` can make, newline included.
std::size_t longest_line(const char *format);

// Writes the line, newline included, into `out`. Returns its length; a line
// longer than `size` - 1 is cut short (and still ends with a newline).
std::size_t format_line(const Config &config, const Line &line, char *out, std::size_t size);

} // namespace pinwatch

#endif
