// pinwatch's run, from the first watch to the exit status.
//
// One loop on the main thread takes the events from the watcher's queue, a
// batch at a time: the lines go to the writer thread, the commands to a
// backlog it runs one at a time. It takes no more while the writer is busy
// or the backlog is full, so the events wait in the queue, which counts what
// does not fit (reported on standard error at most once a second). The loop
// owns the end:
//
//   watching  events come in and commands run;
//   draining  -n or -i was reached: watching has stopped, and what was
//             taken goes out (lines written, commands run), then exit;
//   ending    a signal came, the reader of standard output went away, or
//             the output failed: nothing more starts, writes to a stalled
//             stream give up within LINEIO_ENDING_WRITE_MS, and the running
//             command, if any, is ended with its whole session, which
//             outlives its first process while anything the command left
//             runs in it: it gets a grace time to finish, then the
//             session's process groups get SIGTERM, then after a second
//             grace SIGKILL. A second signal ends pinwatch at once.
//
// The loop sleeps in ppoll on a signalfd for the stop signals (SIGINT,
// SIGTERM and SIGHUP, the ones not ignored at start), one for SIGCHLD (a
// stopped command is continued), the writer's eventfd, while a command runs
// the command's pidfd, and while it may take events the queue's descriptor,
// with a time-out for the next deadline. The writer thread never ends
// anything itself.
#ifndef PINWATCH_RUN_H
#define PINWATCH_RUN_H

#include "options.h"

namespace pinwatch {

// Returns the exit status, after any message on standard error.
int run(const Config &config);

} // namespace pinwatch

#endif
