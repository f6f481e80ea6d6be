#include "rtu/port.h"

#include "common/log.h"

#include "dio.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace modbusd {

namespace {

constexpr int kOpenFlags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

speed_t speed_of(int baud) {
    static constexpr struct {
        int baud;
        speed_t speed;
    } kSpeeds[] = {{1200, B1200},     {2400, B2400},     {4800, B4800},    {9600, B9600},
                   {19200, B19200},   {38400, B38400},   {57600, B57600},  {115200, B115200},
                   {230400, B230400}, {460800, B460800}, {921600, B921600}};
    for (const auto &each : kSpeeds) {
        // cppcheck-suppress useStlAlgorithm ; a loop reads plainer than find_if over a pair table
        if (each.baud == baud) {
            return each.speed;
        }
    }
    return B19200; // the options admit no other rate
}

// The C library reports a parity the driver dropped as EINVAL, though the
// rest was set; a line without parity bits (a pseudo-terminal, a virtual
// port) still carries the bus's frames.
bool taken_but_parity(int fd, const Rtu &rtu, int error) {
    termios now{};
    if (error != EINVAL || tcgetattr(fd, &now) != 0) {
        errno = error;
        return false;
    }
    const bool taken = cfgetospeed(&now) == speed_of(rtu.baud) && (now.c_cflag & CSIZE) == CS8;
    errno = error;
    return taken;
}

bool set_line(int fd, const Rtu &rtu) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        return false;
    }
    cfmakeraw(&settings);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    if (rtu.parity != 'N') {
        settings.c_cflag |= PARENB | (rtu.parity == 'O' ? PARODD : 0);
    }
    if (rtu.stop_bits == 2) {
        settings.c_cflag |= CSTOPB;
    }
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    cfsetspeed(&settings, speed_of(rtu.baud));
    if (tcsetattr(fd, TCSANOW, &settings) != 0 && !taken_but_parity(fd, rtu, errno)) {
        return false;
    }
    tcflush(fd, TCIOFLUSH);
    return true;
}

// The driver turns the transmitter on for each frame and off after it, so
// the device's answer is heard; read, changed, written back.
void set_direction(int fd, const char *device, bool *logged) {
    serial_rs485 conf{};
    const bool ok = ioctl(fd, TIOCGRS485, &conf) == 0 && [&] {
        conf.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
        conf.flags &= ~static_cast<__u32>(SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX);
        return ioctl(fd, TIOCSRS485, &conf) == 0;
    }();
    if (!ok && !*logged) {
        log_line("rtu %s: no RS-485 direction control in the driver (%s): the adapter must "
                 "turn the line itself",
                 device, std::strerror(errno));
        *logged = true;
    }
}

const char *code_name(unsigned code, char *buffer, std::size_t size) {
    const char *name = interface_name(static_cast<int>(code));
    if (name == nullptr) {
        std::snprintf(buffer, size, "code %u", code);
        return buffer;
    }
    return name;
}

} // namespace

bool check_rtu_node(const Rtu &rtu, char *message, std::size_t size) {
    const int fd = open(rtu.device, kOpenFlags);
    termios settings{};
    const bool terminal = fd >= 0 && tcgetattr(fd, &settings) == 0;
    const int error = errno;
    if (fd >= 0) {
        close(fd);
    }
    if (!terminal) {
        std::snprintf(message, size, "lineio-modbusd: --rtu '%s': %s", rtu.device,
                      fd >= 0 || error == ENOTTY ? "not a serial port" : std::strerror(error));
    }
    return terminal;
}

int switch_rtu_interface(const Rtu &rtu) {
    unsigned was = 0;
    char was_text[16];
    char now_text[16];
    const bool known = dio_serial_interface_read(rtu.device, &was) == DIO_OK;
    if (rtu.interface == kKeepInterface) {
        if (known) {
            log_line("rtu %s: interface %s, kept", rtu.device,
                     code_name(was, was_text, sizeof was_text));
            return static_cast<int>(was);
        }
        log_line("rtu %s: interface kept, not known: %s", rtu.device, std::strerror(errno));
        return -1;
    }
    const auto code = static_cast<unsigned>(rtu.interface);
    if (!known || dio_serial_interface_write(rtu.device, code) != DIO_OK) {
        log_line("rtu %s: cannot switch the interface to %s: %s (--rtu-interface keep leaves it "
                 "as it is)",
                 rtu.device, interface_name(rtu.interface), std::strerror(errno));
        return -2;
    }
    log_line("rtu %s: interface %s, was %s", rtu.device, code_name(code, now_text, sizeof now_text),
             code_name(was, was_text, sizeof was_text));
    return rtu.interface;
}

int open_rtu_port(const Rtu &rtu, int interface, bool *direction_logged, int *error) {
    const int fd = open(rtu.device, kOpenFlags);
    // Other opens fail with EBUSY from now on (root's excepted), whether or
    // not their program honours the lock file.
    if (fd < 0 || ioctl(fd, TIOCEXCL) != 0 || !set_line(fd, rtu)) {
        *error = errno;
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    if (interface == DIO_SERIAL_RS485_2W) {
        set_direction(fd, rtu.device, direction_logged);
    }
    // An adapter gone, or a simulated device gone from its end of the line.
    pollfd line{fd, POLLIN, 0};
    if (poll(&line, 1, 0) == 1 && (line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        close(fd);
        *error = kHungUp;
        return -1;
    }
    return fd;
}

const char *rtu_error_text(int error) {
    return error == kHungUp ? "hung up" : std::strerror(error);
}

} // namespace modbusd
