#include "serial_if.h"

#include <cstdio>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace wiremode {

namespace {

// A non-blocking descriptor of the node, closed on every path.
class Port {
  public:
    explicit Port(const char *device) : fd_(::open(device, O_RDWR | O_NONBLOCK)) {}
    ~Port() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Port(const Port &) = delete;
    Port &operator=(const Port &) = delete;

    bool is_open() const { return fd_ >= 0; }
    bool get(serial_struct &info) const { return ::ioctl(fd_, TIOCGSERIAL, &info) == 0; }
    bool set(serial_struct &info) const { return ::ioctl(fd_, TIOCSSERIAL, &info) == 0; }

  private:
    int fd_;
};

} // namespace

int serial_if_read(const char *device, unsigned *code) {
    const Port port(device);
    if (!port.is_open()) {
        std::perror(device);
        return kStatusNoNode;
    }
    serial_struct info{};
    if (!port.get(info)) {
        std::perror("Cannot get serial info");
        return kStatusRefused;
    }
    *code = info.port;
    return kStatusOk;
}

int serial_if_write(const char *device, int code) {
    const Port port(device);
    if (!port.is_open()) {
        std::perror(device);
        return kStatusNoNode;
    }
    serial_struct info{};
    if (!port.get(info)) {
        std::perror("Cannot get serial info");
        return kStatusRefused;
    }
    // Everything the driver reported goes back unchanged but the interface.
    info.port = static_cast<unsigned>(code);
    if (!port.set(info)) {
        std::perror("Cannot set serial info");
        return kStatusRefused;
    }
    return kStatusOk;
}

} // namespace wiremode
