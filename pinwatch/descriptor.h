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

} // namespace pinwatch

#endif
