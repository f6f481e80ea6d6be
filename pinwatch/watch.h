// pinwatch's side of the input watcher: registering the inputs and turning
// the library's events, on its poll thread, into queue entries.
#ifndef PINWATCH_WATCH_H
#define PINWATCH_WATCH_H

#include "options.h"

#include <cstdint>

namespace pinwatch {

// Sets the poll interval when asked, registers every input and prints the
// initial-state lines when asked. Returns 0, or the exit status after a
// message on standard error.
int start_watching(const Config &config);

// Removes every watch; no handler runs once this returns.
void stop_watching();

// A monotonic time in the clock of --event-clock.
uint64_t printed_time(const Config &config, uint64_t monotonic);

} // namespace pinwatch

#endif
