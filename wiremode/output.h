// Getting wiremode's report out: a report that cannot be written is a failure.
#ifndef WIREMODE_OUTPUT_H
#define WIREMODE_OUTPUT_H

#include <cstddef>

namespace wiremode {

// Writes `size` bytes to standard output, going on after an interruption or a
// partial write. Returns 0, or the error number of the write that failed or
// made no progress.
int write_out(const char *text, std::size_t size);

// Flushes standard output's stream (the help text and the other lines). Returns 0 or an error
// number.
int flush_out();

// "wiremode: write error: <reason>" on standard error.
void report_write_error(int error);

} // namespace wiremode

#endif
