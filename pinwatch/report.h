// pinwatch's messages on standard error: one line, one write, from any thread.
#ifndef PINWATCH_REPORT_H
#define PINWATCH_REPORT_H

namespace pinwatch {

// Writes "pinwatch: " and the formatted text, which ends with a newline. A
// stalled standard error holds it no longer than the stream writes wait
// (see common/stream.h): the line is then lost.
__attribute__((format(printf, 1, 2))) void report(const char *format, ...);

} // namespace pinwatch

#endif
