/*
 * How every long-running program stops: SIGTERM, SIGINT and SIGHUP end it
 * cleanly, except one of them that came in ignored (under nohup, or as a
 * script's background job), which stays ignored. SIGPIPE is ignored: a write
 * failing with EPIPE means the reader is gone, and the program decides what
 * that means.
 */
#ifndef LINEIO_COMMON_STOP_H
#define LINEIO_COMMON_STOP_H

#include <signal.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* True when `number` came in ignored: it stays so. */
bool lineio_signal_ignored(int number);

/* The stop signals that were not ignored at start. */
sigset_t lineio_stop_signals(void);

/* Takes the stop signals on a descriptor: call before starting any thread,
 * so every thread has them blocked and they reach the descriptor alone.
 * Ignores SIGPIPE. Returns the descriptor (a non-blocking, close-on-exec
 * signalfd above the standard streams, readable while a stop signal is
 * pending), or -1 with errno set. */
int lineio_stop_fd(void);

#ifdef __cplusplus
}
#endif

#endif
