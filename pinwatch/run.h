// pinwatch's run, from the first watch to the exit status.
//
// One loop on the main thread owns the end. It runs the commands one at a
// time and reports dropped events, and it decides when pinwatch ends:
//
//   watching  events come in and commands run;
//   draining  -n or -i was reached: watching has stopped, and what is
//             queued goes out (lines written, commands run), then exit;
//   ending    a signal came, the reader of standard output went away, or
//             the output failed: nothing more starts, writes to a stalled
//             stream give up within LINEIO_ENDING_WRITE_MS, and the running
//             command, if any, is ended: it gets a grace time to finish,
//             then its process group gets SIGTERM, then after a second
//             grace SIGKILL. A second signal ends pinwatch at once.
//
// The loop sleeps in ppoll on a signalfd for the stop signals (SIGINT,
// SIGTERM and SIGHUP, the ones not ignored at start), one for SIGCHLD (a
// stopped command is continued), the queue's eventfd and, while a command
// runs, the command's pidfd, with a time-out for the next deadline. The
// poll thread and the writer thread never end anything themselves.
#ifndef PINWATCH_RUN_H
#define PINWATCH_RUN_H

#include "options.h"

namespace pinwatch {

// Returns the exit status, after any message on standard error.
int run(const Config &config);

} // namespace pinwatch

#endif
