#include "report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace pinwatch {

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
    (void)!::write(STDERR_FILENO, line, length);
}

} // namespace pinwatch
