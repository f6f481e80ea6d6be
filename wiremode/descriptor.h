// A descriptor of the serial node, closed on every path out of its scope,
// never one of the standard streams' numbers.
#ifndef WIREMODE_DESCRIPTOR_H
#define WIREMODE_DESCRIPTOR_H

#include "common/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

namespace wiremode {

class Descriptor {
  public:
    Descriptor(const char *path, int flags)
        : fd_(lineio_above_standard_streams(::open(path, flags))) {}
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
