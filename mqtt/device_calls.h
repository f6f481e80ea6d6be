// The device calls the bridge makes beyond the watcher's, with the reason of
// a failure in words for the log and the error topics.
#ifndef MQTT_DEVICE_CALLS_H
#define MQTT_DEVICE_CALLS_H

#include <cstddef>

namespace mqtt {

// Each returns true, or false with the reason in `why`.
bool read_output(int port, int *level, char *why, std::size_t size);
bool drive_output(int port, int level, char *why, std::size_t size);

// The reason of a failed read: "cannot read /dev/dio", with the error's
// text when it is known (not 0), or the level other than 0 or 1 the driver
// reported when `reported_level` is not 0.
void read_failure(int error, int reported_level, char *why, std::size_t size);

// The reason input `port`'s queue did not open after DIO_ERR_DEVICE with
// `error`: like read_failure, naming the level when the input reads one
// other than 0 or 1.
void watch_failure(int port, int error, char *why, std::size_t size);

// Sets the watcher's poll interval, process-wide. True on success.
bool set_poll_interval(unsigned long microseconds);

} // namespace mqtt

#endif
