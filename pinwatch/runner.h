// Running the --exec command for one event, with /bin/sh -c.
#ifndef PINWATCH_RUNNER_H
#define PINWATCH_RUNNER_H

#include "format.h"

#include <sys/types.h>

namespace pinwatch {

// Prepares the environment the commands get: this process's own, with the
// PINWATCH_* variables in place of any already there. False when out of memory.
bool runner_setup();

// Starts the command for the event, with default signal dispositions and an
// empty signal mask, in a process group of its own. Returns its process id,
// or -1 with errno set.
pid_t start_command(const char *command, const Line &line);

// Waits for the command and reports on standard error if it failed.
void finish_command(pid_t pid);

} // namespace pinwatch

#endif
