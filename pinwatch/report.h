// pinwatch's messages on standard error: one line, one write, from any thread.
#ifndef PINWATCH_REPORT_H
#define PINWATCH_REPORT_H

namespace pinwatch {

// Writes "pinwatch: " and the formatted text, which ends with a newline.
__attribute__((format(printf, 1, 2))) void report(const char *format, ...);

// For the calling thread: its writes to standard output and error wait for
// the stream or for a signal on `signal_fd`, whichever comes first, so a
// reader that stalls never holds up the signals that end pinwatch.
void give_up_writes_on(int signal_fd);

// Waits until `fd` takes output; false when it does not and a signal is
// pending (it stays pending). Without give_up_writes_on, true at once.
bool wait_writable(int fd);

} // namespace pinwatch

#endif
