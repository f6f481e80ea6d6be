#include "device_calls.h"

#include "common/device_text.h"
#include "dio.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mqtt {

namespace {

// After DIO_ERR_DEVICE errno holds the reason of the failing open or
// request; it is read before anything else can change it.
void failure(const char *doing, int code, int error, char *why, std::size_t size) {
    if (code == DIO_ERR_DEVICE && error != 0) {
        std::snprintf(why, size, "cannot %s /dev/dio: %s", doing, std::strerror(error));
    } else {
        std::snprintf(why, size, "cannot %s /dev/dio", doing);
    }
}

} // namespace

bool read_output(int port, int *level, char *why, std::size_t size) {
    errno = 0;
    int value = 0;
    const int code = dio_read_output(port, &value);
    const int error = errno;
    if (code == DIO_OK && (value == 0 || value == 1)) {
        *level = value;
        return true;
    }
    if (code == DIO_OK) {
        lineio_odd_level_text(why, size, value);
        return false;
    }
    failure("read", code, error, why, size);
    return false;
}

bool drive_output(int port, int level, char *why, std::size_t size) {
    errno = 0;
    const int code = dio_write_output(port, level);
    const int error = errno;
    if (code == DIO_OK) {
        return true;
    }
    failure("drive", code, error, why, size);
    return false;
}

void read_failure(int error, int reported_level, char *why, std::size_t size) {
    if (reported_level != 0) {
        lineio_odd_level_text(why, size, reported_level);
    } else {
        failure("read", DIO_ERR_DEVICE, error, why, size);
    }
}

// The open says only EIO for an odd level, so the input is read again to
// name the level; that costs a read on the failure path alone.
void watch_failure(int port, int error, char *why, std::size_t size) {
    int level = 0;
    const bool odd =
        error == EIO && dio_read_input(port, &level) == DIO_OK && level != 0 && level != 1;
    read_failure(error, odd ? level : 0, why, size);
}

// The watcher's poll interval for the whole process; false when refused.
bool set_poll_interval(unsigned long microseconds) {
    return dio_set_poll_interval(microseconds) == DIO_OK;
}

} // namespace mqtt
