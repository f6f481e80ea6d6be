/*
 * Writes that wait for a slow stream and for the end at the same time.
 *
 * Once the program named its end descriptor (the stop signals' descriptor),
 * a write on the thread that named it waits for the stream or for that
 * descriptor, whichever comes first: a reader that stalls never holds up the
 * signals that end the program. Once the program has said it is ending, every
 * write waits for a stalled stream until LINEIO_ENDING_WRITE_MS after that
 * moment at the most, in all; a line not taken by then is lost. A write on
 * any other thread that sees a stop pending says so itself, so a line it
 * holds gets the same bound from the moment the stop came, whichever thread
 * hears of it first. A stream inherited non-blocking is waited for as a
 * blocking one would be.
 */
#ifndef LINEIO_COMMON_STREAM_H
#define LINEIO_COMMON_STREAM_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How long, after lineio_writes_ending, writes still wait for a stalled stream. */
#define LINEIO_ENDING_WRITE_MS 1000

/* From now on writes also end their wait when `end_fd` becomes readable (a
 * signal pending on the stop descriptor, which always means the end): the
 * calling thread's give up, to take the stop; other threads' declare the
 * end, as lineio_writes_ending does. -1: they do not. */
void lineio_write_until(int end_fd);

/* The program is ending: from now on waits end by the bound above. Returns
 * false if it was said before. Safe from any thread. */
bool lineio_writes_ending(void);

/* Writes all of `size` bytes: 0, or the error number (EPIPE: the reader is
 * gone; ETIMEDOUT or EINTR: the end came first, the rest is lost). */
int lineio_write_all(int fd, const char *text, size_t size);

/* Flushes standard output's stream; 0, or the error number. */
int lineio_flush_stdout(void);

/* One line on standard error, "<program>: " and the formatted text (which
 * ends with its newline), in one write; cut at 512 bytes, newline kept. */
__attribute__((format(printf, 2, 3))) void lineio_report(const char *program, const char *format,
                                                         ...);
__attribute__((format(printf, 2, 0))) void lineio_vreport(const char *program, const char *format,
                                                          va_list args);

#ifdef __cplusplus
}
#endif

#endif
