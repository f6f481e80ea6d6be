// Getting pinstate's report out: a report that cannot be written is a failure.
#ifndef PINSTATE_OUTPUT_H
#define PINSTATE_OUTPUT_H

#include <cstddef>

namespace pinstate {

// Writes `size` bytes to standard output, going on after an interruption or a
// partial write. Returns 0, or the error number of the write that failed or
// made no progress.
int write_out(const char *text, std::size_t size);

// Flushes standard output's stream (the help text). Returns 0 or an error number.
int flush_out();

// "pinstate: write error: <reason>" on standard error.
void report_write_error(int error);

} // namespace pinstate

#endif
