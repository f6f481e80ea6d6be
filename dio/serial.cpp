// Serial interface requests for programs that must not print: the interface
// code travels in serial_struct's `port` member.
#include "dio.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The port's descriptor for one request; the reason of a failure survives the close.
class Port {
  public:
    explicit Port(const char *node)
        : fd_(::open(node, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)) {}
    ~Port() {
        if (fd_ >= 0) {
            const int reason = errno;
            ::close(fd_);
            errno = reason;
        }
    }
    Port(const Port &) = delete;
    Port &operator=(const Port &) = delete;

    bool get(serial_struct &info) const {
        return fd_ >= 0 && ::ioctl(fd_, TIOCGSERIAL, &info) == 0;
    }
    bool set(const serial_struct &info) const { return ::ioctl(fd_, TIOCSSERIAL, &info) == 0; }

  private:
    int fd_;
};

} // namespace

extern "C" int dio_serial_interface_read(const char *node, unsigned *code) {
    if (node == nullptr || code == nullptr) {
        return DIO_ERR_ARG;
    }
    const Port port(node);
    serial_struct info{};
    if (!port.get(info)) {
        return DIO_ERR_DEVICE;
    }
    *code = info.port;
    return DIO_OK;
}

extern "C" int dio_serial_interface_write(const char *node, unsigned code) {
    if (node == nullptr || code > DIO_SERIAL_RS485_4W) {
        return DIO_ERR_ARG;
    }
    const Port port(node);
    serial_struct info{};
    if (!port.get(info)) {
        return DIO_ERR_DEVICE;
    }
    // Everything the driver reported goes back unchanged but the interface.
    info.port = code;
    return port.set(info) ? DIO_OK : DIO_ERR_DEVICE;
}
