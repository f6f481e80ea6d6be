// pinwatch's side of the input watcher: registering the inputs, turning the
// library's events into queue entries, and the threads that write lines and
// run commands.
#ifndef PINWATCH_WATCH_H
#define PINWATCH_WATCH_H

#include "options.h"

#include <cstdint>
#include <pthread.h>

namespace pinwatch {

// Where the threads send SIGUSR1 when pinwatch should end.
void watch_setup(const Config &config, pthread_t main_thread);

// Registers every input and prints the initial-state lines when asked.
// Returns 0, or the exit status after a message on standard error.
int start_watching();

// Removes every watch; no handler runs once this returns.
void stop_watching();

// Starts the writer thread, and the runner thread when commands are run.
// Returns 0, or the exit status after a message on standard error.
int start_consumers();

// The CLOCK_MONOTONIC time of the last event, or of the start.
uint64_t last_activity_ns();

// -1 while pinwatch should go on; else the status a consumer asked to end with.
int finish_requested();

// The process id of the command running now, or -1.
int running_command();

uint64_t monotonic_ns();

} // namespace pinwatch

#endif
