// Device access: one open, one request and one close of "/dev/dio" per call.
#include "dio.h"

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
int above_standard_streams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

// The node's descriptor, closed on every path out of the call that opened it.
class Node {
  public:
    Node() : fd_(above_standard_streams(::open(kNode, O_RDWR))) {}
    ~Node() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;

    // Issues one request; false when the node did not open or the driver refused.
    bool request(unsigned long command, DioRequest &record) const {
        return fd_ >= 0 && ::ioctl(fd_, command, &record) == 0;
    }

  private:
    int fd_;
};

// The node is closed when this returns, so callers store results after the close.
int transfer(unsigned long command, DioRequest &record) {
    const Node node;
    return node.request(command, record) ? DIO_OK : DIO_ERR_DEVICE;
}

int read_level(unsigned long command, int port, int *level) {
    if (!valid_port(port)) {
        return DIO_ERR_PORT;
    }
    DioRequest record{port, 0};
    const int result = transfer(command, record);
    if (result == DIO_OK) {
        *level = record.level;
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
    return transfer(DIO_CMD_SET_OUTPUT, record);
}

extern "C" int dio_read_output(int port, int *level) {
    return read_level(DIO_CMD_GET_OUTPUT, port, level);
}

extern "C" int dio_read_input(int port, int *level) {
    return read_level(DIO_CMD_GET_INPUT, port, level);
}
