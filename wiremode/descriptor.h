// A descriptor of the serial node, closed on every path out of its scope.
#ifndef WIREMODE_DESCRIPTOR_H
#define WIREMODE_DESCRIPTOR_H

#include <fcntl.h>
#include <unistd.h>

namespace wiremode {

// A node must never take standard input, output or error: with one of them
// closed when the program started, a message meant for it would go into the
// port. Only a descriptor below 3 costs the extra calls.
inline int above_standard_streams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

class Descriptor {
  public:
    Descriptor(const char *path, int flags) : fd_(above_standard_streams(::open(path, flags))) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

  private:
    int fd_;
};

} // namespace wiremode

#endif
