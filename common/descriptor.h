// pinwatch's own descriptors never take the place of a standard stream
// closed at start: text meant for it would go to them instead of failing.
#ifndef PINWATCH_DESCRIPTOR_H
#define PINWATCH_DESCRIPTOR_H

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace pinwatch {

// Returns `fd`, or a close-on-exec copy above 2 with `fd` closed; -1 with
// errno set when `fd` is -1 or the copy fails.
inline int above_standard_streams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int reason = errno;
    ::close(fd);
    errno = reason;
    return moved;
}

// Holds each standard stream closed at start with /dev/null, opened read-only,
// for the whole run. Another thread's open (the watcher's of the device node,
// before the library moves it up) can then never take its number for a
// moment, and writing to it still fails with EBADF as it would have. False
// with errno set when one cannot be held.
inline bool hold_closed_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        const int held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (held != fd) {
            if (held >= 0) {
                ::close(held);
                errno = EBADF;
            }
            return false;
        }
    }
    return true;
}

} // namespace pinwatch

#endif
