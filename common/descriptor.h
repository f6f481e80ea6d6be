/*
 * A program's own descriptors never take the place of a standard stream
 * closed at start: text meant for that stream would go to them instead of
 * failing, and a serial port or the device could receive it.
 */
#ifndef LINEIO_COMMON_DESCRIPTOR_H
#define LINEIO_COMMON_DESCRIPTOR_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returns `fd`, or a close-on-exec copy above 2 with `fd` closed; -1 with
 * errno set when `fd` is -1 or the copy fails. Only a descriptor below 3
 * costs a call. */
int lineio_above_standard_streams(int fd);

/* Holds each standard stream closed at start with /dev/null, opened
 * read-only, for the whole run. Another thread's open can then never take
 * its number for a moment, and writing to it still fails with EBADF as it
 * would have. False with errno set when one cannot be held. */
bool lineio_hold_closed_standard_streams(void);

#ifdef __cplusplus
}
#endif

#endif
