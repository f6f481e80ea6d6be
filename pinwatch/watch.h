// pinwatch's side of the input watcher: one event queue of the DIO library
// for every chosen input, read by the main loop at its own pace. Nothing of
// pinwatch runs on the library's poll thread.
#ifndef PINWATCH_WATCH_H
#define PINWATCH_WATCH_H

#include "dio.h"
#include "format.h"
#include "options.h"

#include <cstdint>

namespace pinwatch {

// How many events the library's queue holds before it drops and counts them.
constexpr uint32_t kQueueCapacity = 1024;

// Opens the queue for every chosen input, with the edges, hold time and
// poll interval asked for, and prints the initial-state lines when asked.
// Returns 0, or the exit status after a message on standard error.
int start_watching(const Config &config);

// The queue's descriptor, readable while events wait; -1 once stopped.
int watch_fd();

// Moves up to `max` waiting events into `events` without waiting; returns
// how many (0 once stopped).
unsigned take_events(DioEvent *events, unsigned max);

// True when events wait in the queue.
bool events_waiting();

// How many events the queue has lost since it opened, its failure reports
// included; 0 once stopped.
uint64_t events_lost();

// Closes the queue; waiting events are discarded. Returns events_lost() as
// it was at the close.
uint64_t stop_watching();

// A monotonic time in the clock of --event-clock.
uint64_t printed_time(const Config &config, uint64_t monotonic);

// Reports that input `input` (1-based) cannot be read: `error` says why, or
// `reported_level`, when not 0, is the level other than 0 or 1 the driver gave.
void report_read_failure(int input, int error, int reported_level);

// The line for an edge or held event.
Line line_of(const Config &config, const DioEvent &event);

} // namespace pinwatch

#endif
