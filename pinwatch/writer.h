// The writer thread: event lines on standard output and the failure reports
// on standard error, in queue order, at the reader's pace.
#ifndef PINWATCH_WRITER_H
#define PINWATCH_WRITER_H

#include "options.h"

#include <cstddef>

namespace pinwatch {

// Writes all of `size` bytes; 0 or the error number, EINTR when a signal
// came first (see give_up_writes_on).
int write_all(int fd, const char *text, std::size_t size);

// Starts the thread. Returns 0, or the exit status after a message on
// standard error.
int start_writer(const Config &config);

// -1 while the writer goes on; else the status it asks pinwatch to end with
// (0 when the reader went away, 1 when the output failed).
int writer_end_status();

} // namespace pinwatch

#endif
