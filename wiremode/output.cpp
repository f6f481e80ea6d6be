/*
 * Writes to standard output directly or through stdio's buffer and turns failures into error
 * numbers, with 0 for success.
 */
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace wiremode {

int write_out(const char *text, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, text, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // A write that takes nothing and names no error would loop for ever.
            return written < 0 ? errno : EIO;
        }
        text += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

int flush_out() {
    if (std::fflush(stdout) != 0) {
        return errno;
    }
    // The stream's error flag is sticky, so a write that failed before this flush is caught too;
    // its errno may be gone by now, hence EIO.
    return std::ferror(stdout) != 0 ? EIO : 0;
}

void report_write_error(int error) {
    char line[128];
    const int size =
        std::snprintf(line, sizeof line, "wiremode: write error: %s\n", std::strerror(error));
    // snprintf() returns the untruncated length, so the count is capped at the 127 characters line
    // can hold.
    if (size > 0) {
        (void)!::write(STDERR_FILENO, line,
                       std::min(static_cast<std::size_t>(size), sizeof line - 1));
    }
}

} // namespace wiremode
