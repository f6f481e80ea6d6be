// Device access: one open and one close of "/dev/dio" per call, with one
// request per port in between.
#include "dio.h"
#include "input_scan.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr const char *kNode = "/dev/dio";

bool valid_port(int port) {
    return port >= 0 && port < DIO_PORT_COUNT;
}

// A node must never take standard input, output or error: with one of them
// closed when the program started, text meant for it would go into the
// device. Only a descriptor below 3 costs the extra calls.
int above_standard_streams(int fd, bool cloexec) {
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = ::fcntl(fd, cloexec ? F_DUPFD_CLOEXEC : F_DUPFD, STDERR_FILENO + 1);
    const int reason = errno;
    ::close(fd);
    errno = reason;
    return moved;
}

// The node's descriptor, closed on every path out of the call that opened it.
// The reason of a failed open or request is kept, since closing may change errno.
// The one-shot calls open it with exactly O_RDWR, as their callers' call logs
// expect; the watcher's own reads add O_CLOEXEC, so that no program another
// thread starts meanwhile inherits the node.
class Node {
  public:
    explicit Node(int flags = O_RDWR)
        : fd_(above_standard_streams(::open(kNode, flags), (flags & O_CLOEXEC) != 0)) {
        if (fd_ < 0) {
            reason_ = errno;
        }
    }
    ~Node() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;

    // Issues one request; false when the node did not open or the driver refused.
    bool request(unsigned long command, DioRequest &record) {
        if (fd_ < 0) {
            return false;
        }
        if (::ioctl(fd_, command, &record) != 0) {
            reason_ = errno;
            return false;
        }
        return true;
    }

    int reason() const { return reason_; }

  private:
    int fd_;
    int reason_ = 0;
};

// Issues `command` for each of `count` records in order, through one open of
// the node, and stops at the first refusal. The node is closed when this
// returns, so callers store results after the close; after a failure errno
// holds the reason of the open or request.
int transfer(unsigned long command, DioRequest *records, int count) {
    int reason = 0;
    {
        Node node;
        int done = 0;
        while (done < count && node.request(command, records[done])) {
            ++done;
        }
        if (done == count) {
            return DIO_OK;
        }
        reason = node.reason();
    }
    errno = reason != 0 ? reason : EIO;
    return DIO_ERR_DEVICE;
}

int read_level(unsigned long command, int port, int *level) {
    if (!valid_port(port)) {
        return DIO_ERR_PORT;
    }
    DioRequest record{port, 0};
    const int result = transfer(command, &record, 1);
    if (result == DIO_OK) {
        *level = record.level;
    }
    return result;
}

int read_levels(unsigned long command, int first, int count, int *levels) {
    if (first < 0 || count < 1 || count > DIO_PORT_COUNT - first) {
        return DIO_ERR_PORT;
    }
    DioRequest records[DIO_PORT_COUNT] = {};
    for (int i = 0; i < count; ++i) {
        records[i].port = first + i;
    }
    const int result = transfer(command, records, count);
    if (result == DIO_OK) {
        for (int i = 0; i < count; ++i) {
            levels[i] = records[i].level;
        }
    }
    return result;
}

} // namespace

extern "C" int dio_write_output(int port, int level) {
    if (!valid_port(port)) {
        return DIO_ERR_PORT;
    }
    if (level != 0 && level != 1) {
        return DIO_ERR_ARG;
    }
    DioRequest record{port, level};
    return transfer(DIO_CMD_SET_OUTPUT, &record, 1);
}

extern "C" int dio_read_output(int port, int *level) {
    return read_level(DIO_CMD_GET_OUTPUT, port, level);
}

extern "C" int dio_read_input(int port, int *level) {
    return read_level(DIO_CMD_GET_INPUT, port, level);
}

extern "C" int dio_read_outputs(int first, int count, int *levels) {
    return read_levels(DIO_CMD_GET_OUTPUT, first, count, levels);
}

extern "C" int dio_read_inputs(int first, int count, int *levels) {
    return read_levels(DIO_CMD_GET_INPUT, first, count, levels);
}

uint64_t dio::monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000U + static_cast<uint64_t>(now.tv_nsec);
}

// Each request is stamped just before and just after it, so the level it
// reports held at some moment between the two stamps.
void dio::scan_inputs(const int *ports, int count, InputReading *readings) {
    Node node(O_RDWR | O_CLOEXEC);
    uint64_t from_ns = monotonic_ns();
    for (int i = 0; i < count; ++i) {
        DioRequest record{ports[i], 0};
        const bool done = node.request(DIO_CMD_GET_INPUT, record);
        const uint64_t to_ns = monotonic_ns();
        if (done) {
            readings[i] = {0, record.level, from_ns, to_ns};
        } else {
            readings[i] = {node.reason() != 0 ? node.reason() : EIO, 0, from_ns, to_ns};
        }
        from_ns = to_ns;
    }
}
