// The writer thread: event lines on standard output and the failure reports
// on standard error, in queue order, at the reader's pace.
#ifndef PINWATCH_WRITER_H
#define PINWATCH_WRITER_H

#include "format.h"
#include "options.h"

#include <cstddef>

namespace pinwatch {

// The status pinwatch ends with when the reader of standard output went away.
constexpr int kReaderGoneStatus = 3;

// Writes an --initial-state line, before the thread starts. Returns 0 (a
// reader gone asks pinwatch to end, as in the thread), or the exit status
// after a message on standard error.
int write_initial_line(const Config &config, const Line &line);

// Starts the thread. Returns 0, or the exit status after a message on
// standard error.
int start_writer(const Config &config);

// -1 while the writer goes on; else the status it asks pinwatch to end with
// (kReaderGoneStatus when the reader went away, 1 when the output failed).
int writer_end_status();

} // namespace pinwatch

#endif
