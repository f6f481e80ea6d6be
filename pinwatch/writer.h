// The writer thread: event lines on standard output and the failure reports
// on standard error, in the order of the watcher's queue, at the reader's
// pace. The main loop hands it one batch at a time and takes no more events
// from the queue until the batch is written, so a stalled reader leaves
// events waiting in the queue, where a loss is counted.
#ifndef PINWATCH_WRITER_H
#define PINWATCH_WRITER_H

#include "dio.h"
#include "format.h"
#include "options.h"

#include <cstddef>

namespace pinwatch {

// The status pinwatch ends with when the reader of standard output went away.
constexpr int kReaderGoneStatus = 3;

// The most events in one batch.
constexpr unsigned kBatchMax = 64;

// Writes an --initial-state line, before the thread starts. Returns 0 (a
// reader gone asks pinwatch to end, as in the thread), or the exit status
// after a message on standard error.
int write_initial_line(const Config &config, const Line &line);

// Before the thread starts: the descriptor the main loop polls, readable
// once a batch is written or the writer asks pinwatch to end; -1 with errno.
int writer_setup();

// Empties the descriptor.
void writer_clear_wake();

// Starts the thread. Returns 0, or the exit status after a message on
// standard error.
int start_writer(const Config &config);

// True from writer_give until the batch is written (for ever when writing
// failed).
bool writer_busy();

// Hands over the edge, held and read events of a batch, at most kBatchMax,
// once the last batch is written.
void writer_give(const DioEvent *events, unsigned count);

// The thread writes the batch it was given, if any, then no more.
void writer_stop();

// True once the writer has no batch left to write, or has returned.
bool writer_settled();

// -1 while the writer goes on; else the status it asks pinwatch to end with
// (kReaderGoneStatus when the reader went away, 1 when the output failed).
int writer_end_status();

} // namespace pinwatch

#endif
