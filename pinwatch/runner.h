// Running the --exec command for one event, with /bin/sh -c.
#ifndef PINWATCH_RUNNER_H
#define PINWATCH_RUNNER_H

#include "format.h"

#include <sys/types.h>

namespace pinwatch {

// A started command: its process, which leads a session and process group of
// its own, and a descriptor that becomes readable when it has ended.
struct Command {
    pid_t pid = -1; // -1: none
    int pidfd = -1;
    bool stop_reported = false; // a command that keeps stopping is reported once
};

// Prepares what the commands get: this process's environment with the
// PINWATCH_* variables in place of any already there, and /dev/null as
// standard input. False, with a message on standard error, when it cannot.
bool runner_setup();

// Starts the command for the event, with default signal dispositions, an
// empty signal mask and standard input from /dev/null, in a session of its
// own: no terminal can stop it for reading or writing. False, with errno
// set, when it could not be started.
bool start_command(const char *command, const Line &line, Command *started);

// Sends `signal` to the command's process group, or to its first process
// alone before that leads a group.
void signal_command(const Command &command, int signal);

// When the command has stopped, by whatever signal, reports it and
// continues its group: nothing may hold the queue, or the end, for ever.
void continue_if_stopped(Command *command);

// Collects the ended command, reports on standard error if it failed, and
// leaves `command` as none.
void finish_command(Command *command);

} // namespace pinwatch

#endif
