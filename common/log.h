/*
 * The servers' log: lines to standard error from a thread of their own, so
 * serving never waits on the log. When standard error is blocked, lines
 * beyond the queue are dropped and counted, and the count is logged once
 * there is room; a standard error left non-blocking is waited for as a
 * blocking one would be (common/stream.h). Each line starts with the local
 * time when standard error is a terminal; under the journal, or into a file
 * or pipe, it does not (the journal stamps lines itself).
 */
#ifndef LINEIO_COMMON_LOG_H
#define LINEIO_COMMON_LOG_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the log thread; `program` names the program in the log's own
 * lines. False, with errno set, when it cannot start. */
bool log_start(const char *program);

/* Queues one line (printf-style, without the newline); never blocks. */
__attribute__((format(printf, 1, 2))) void log_line(const char *format, ...);

/* Gives the log thread up to `ms` milliseconds to write what is queued. */
void log_flush(int ms);

#ifdef __cplusplus
}
#endif

#endif
