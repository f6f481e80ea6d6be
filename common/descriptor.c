/*
 * Keeps numbers 0 to 2 for the standard streams, either by moving one descriptor above them or by
 * filling the closed ones.
 */
#include "common/descriptor.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

int lineio_above_standard_streams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    /* close may change errno, so the reason for a failed copy is kept across it. */
    const int reason = errno;
    close(fd);
    errno = reason;
    return moved;
}

bool lineio_hold_closed_standard_streams(void) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        const int held = open("/dev/null", O_RDONLY | O_CLOEXEC);
        /* open takes the lowest free number, which is `fd` unless another thread got there first. */
        if (held != fd) {
            if (held >= 0) {
                close(held);
                errno = EBADF;
            }
            return false;
        }
    }
    return true;
}
