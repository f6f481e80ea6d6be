// Log lines to standard error from a thread of their own: serving never
// waits on the log. When standard error is blocked, lines beyond the queue
// are dropped and counted, and the count is logged once there is room.
#ifndef MODBUSD_LOG_H
#define MODBUSD_LOG_H

namespace modbusd {

// Starts the log thread. False when it cannot start.
bool log_start();

// Queues one line (printf-style, without the newline); never blocks.
void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Gives the log thread up to `ms` milliseconds to write what is queued.
void log_flush(int ms);

} // namespace modbusd

#endif
