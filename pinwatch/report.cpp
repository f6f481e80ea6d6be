/*
 * Passes printf-style messages on to lineio_vreport as a va_list, under pinwatch's name.
 */
#include "report.h"

#include "common/stream.h"

#include <cstdarg>

namespace pinwatch {

void report(const char *format, ...) {
    va_list args;
    va_start(args, format);
    lineio_vreport("pinwatch", format, args);
    va_end(args);
}

} // namespace pinwatch
