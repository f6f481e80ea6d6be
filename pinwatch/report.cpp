#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace pinwatch {

namespace {

thread_local int give_up_fd = -1;

} // namespace

void give_up_writes_on(int signal_fd) {
    give_up_fd = signal_fd;
}

bool wait_writable(int fd) {
    if (give_up_fd < 0) {
        return true;
    }
    pollfd fds[] = {{fd, POLLOUT, 0}, {give_up_fd, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    // A stream that takes output gets it, even with a signal pending.
    return fds[0].revents != 0;
}

void report(const char *format, ...) {
    char line[256] = "pinwatch: ";
    const std::size_t prefix = std::strlen(line);
    va_list args;
    va_start(args, format);
    const int size = std::vsnprintf(line + prefix, sizeof line - prefix, format, args);
    va_end(args);
    if (size < 0) {
        return;
    }
    // A line cut short still ends with its newline.
    const std::size_t length = std::min(prefix + static_cast<std::size_t>(size), sizeof line - 1);
    line[length - 1] = '\n';
    // Standard error has no one left to tell of its own failure.
    if (wait_writable(STDERR_FILENO)) {
        (void)!::write(STDERR_FILENO, line, length);
    }
}

} // namespace pinwatch
