/*
 * Reads or changes the interface code, which the driver keeps in serial_struct's port field. Both
 * operations open their own non-blocking descriptor and fetch the settings first, so a set whose
 * read fails changes nothing. Failures are printed on standard error here, and the returned status
 * tells the caller to show no setting.
 */
#include "serial_if.h"

#include "descriptor.h"

#include <cstdio>
#include <linux/serial.h>
#include <sys/ioctl.h>

namespace wiremode {

namespace {

// Reads the settings through the non-blocking descriptor, reporting what fails.
int read_settings(const char *device, const Descriptor &port, serial_struct &info) {
    if (!port.is_open()) {
        // Relies on errno from the open in Descriptor's constructor, so callers must not do
        // anything in between that could change it.
        std::perror(device);
        return kStatusNoNode;
    }
    if (::ioctl(port.fd(), TIOCGSERIAL, &info) != 0) {
        std::perror("Cannot get serial info");
        return kStatusRefused;
    }
    return kStatusOk;
}

} // namespace

int serial_if_read(const char *device, unsigned *code) {
    const Descriptor port(device, O_RDWR | O_NONBLOCK);
    serial_struct info{};
    const int status = read_settings(device, port, info);
    if (status == kStatusOk) {
        *code = info.port;
    }
    return status;
}

int serial_if_write(const char *device, int code) {
    const Descriptor port(device, O_RDWR | O_NONBLOCK);
    serial_struct info{};
    const int status = read_settings(device, port, info);
    if (status != kStatusOk) {
        return status;
    }
    // Everything the driver reported goes back unchanged but the interface.
    info.port = static_cast<unsigned>(code);
    if (::ioctl(port.fd(), TIOCSSERIAL, &info) != 0) {
        std::perror("Cannot set serial info");
        return kStatusRefused;
    }
    return kStatusOk;
}

} // namespace wiremode
