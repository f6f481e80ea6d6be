// The serial driver's configuration requests: the interface code lives in
// serial_struct's `port` member; every other member is the driver's own.
#include "sim.h"

#include <asm/ioctls.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/serial.h>

namespace iosim {

namespace {

// Every member holds a distinctive non-zero value and the padding a fixed
// pattern, so a write that alters anything but `port` shows in the log.
serial_struct canonical_record(int node, unsigned code) {
    serial_struct record;
    // The fill comes before the assignments because same_but_port compares raw bytes, so the
    // padding must also be the same in every record.
    std::memset(&record, 0x5a, sizeof record);
    record.type = 4;
    // Counts from 1, so ttyQ0 gives 1 and ttyQ3 gives 4; without the + 1 the first port would hold
    // zero.
    record.line = node - kTtyQ0 + 1;
    record.port = code;
    record.irq = 17;
    record.flags = 0x10000040;
    record.xmit_fifo_size = 128;
    record.custom_divisor = 3;
    record.baud_base = 921600;
    record.close_delay = 50;
    record.io_type = 2;
    record.reserved_char[0] = 0x11;
    record.hub6 = 6;
    record.closing_wait = 3000;
    record.closing_wait2 = 3001;
    record.iomem_base = reinterpret_cast<unsigned char *>(0xfeb00000UL);
    record.iomem_reg_shift = 2;
    record.port_high = 0xabcd;
    record.iomap_base = 0xfeb01000UL;
    return record;
}

// Compares two records over all their bytes but those of `port`.
bool same_but_port(const serial_struct &a, const serial_struct &b) {
    // With Linux's layout, two ints precede `port`, so bytes 0 to 7 and everything from byte 12 on
    // are compared.
    constexpr std::size_t start = offsetof(serial_struct, port);
    constexpr std::size_t end = start + sizeof a.port;
    const auto *left = reinterpret_cast<const unsigned char *>(&a);
    const auto *right = reinterpret_cast<const unsigned char *>(&b);
    return std::memcmp(left, right, start) == 0 &&
           std::memcmp(left + end, right + end, sizeof a - end) == 0;
}

int get_serial(int node, serial_struct &record) {
    const char *path = node_path(node);
    if (switch_on(node, "refuse-get")) {
        log_line("ioctl %s TIOCGSERIAL -> EIO", path);
        return EIO;
    }
    // A port with no state file reports code 0. The number is passed on as read; the limit of 3
    // applies only to setting.
    const auto code = static_cast<unsigned>(read_number(node_name(node), 0));
    record = canonical_record(node, code);
    log_line("ioctl %s TIOCGSERIAL -> 0 port=%u", path, code);
    return 0;
}

int set_serial(int node, const serial_struct &record) {
    const char *path = node_path(node);
    // The result goes only into the log: a request with altered members still succeeds if its port
    // is accepted.
    const char *rest =
        same_but_port(record, canonical_record(node, record.port)) ? "same" : "changed";
    int error = 0;
    // The switch is tested before the range, so port 7 gives EIO while it is on and EINVAL
    // otherwise. The state file is written only on success, so a refused request leaves the old
    // code in force.
    if (switch_on(node, "refuse-set")) {
        error = EIO;
    } else if (record.port > 3) {
        error = EINVAL;
    } else {
        write_number(node_name(node), record.port);
    }
    log_line("ioctl %s TIOCSSERIAL port=%u rest=%s -> %s", path, record.port, rest,
             errno_name(error));
    return error;
}

} // namespace

bool serial_own_request(unsigned long request) {
    // Keep this in step with serial_request, which treats anything other than TIOCGSERIAL as a
    // set.
    return request == TIOCGSERIAL || request == TIOCSSERIAL;
}

int pass_to_terminal(int fd, int node, unsigned long request, void *arg) {
    static constexpr struct {
        unsigned long request;
        const char *name;
    } kNames[] = {{TCGETS, "TCGETS"},         {TCSETS, "TCSETS"},         {TCSETSW, "TCSETSW"},
                  {TCSETSF, "TCSETSF"},       {TCFLSH, "TCFLSH"},         {TCSBRK, "TCSBRK"},
                  {TIOCSRS485, "TIOCSRS485"}, {TIOCGRS485, "TIOCGRS485"}, {TIOCEXCL, "TIOCEXCL"},
                  {TIOCNXCL, "TIOCNXCL"},     {TIOCOUTQ, "TIOCOUTQ"},     {FIONREAD, "FIONREAD"}};
    char name[24];
    // The hex form stands unless the table knows the request; the table affects only the log, and
    // unknown requests are forwarded too.
    std::snprintf(name, sizeof name, "0x%lx", request);
    for (const auto &known : kNames) {
        if (known.request == request) {
            std::snprintf(name, sizeof name, "%s", known.name);
        }
    }
    const long result = pty_request(fd, request, arg);
    // errno is saved before log_line, whose own system calls may change it, and put back
    // afterwards for the caller. After a success it is 0.
    const int error = result < 0 ? errno : 0;
    log_line("ioctl %s %s -> %s", node_path(node), name, errno_name(error));
    errno = error;
    return static_cast<int>(result);
}

int serial_request(int node, unsigned long request, void *arg) {
    // Refused before either handler runs, so a null argument leaves no log line.
    if (arg == nullptr) {
        return EFAULT;
    }
    auto &record = *static_cast<serial_struct *>(arg);
    return request == TIOCGSERIAL ? get_serial(node, record) : set_serial(node, record);
}

} // namespace iosim
