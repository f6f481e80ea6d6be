// The simulator's front door at the C library boundary: every open-family
// call, ioctl and close passes through here; only the emulated nodes and the
// descriptors handed out for them are served, everything else goes on to the
// C library unchanged.
#include "sim.h"

#include <cstdarg>
#include <cstdint>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using OpenFn = int (*)(const char *, int, ...);
using OpenAtFn = int (*)(int, const char *, int, ...);
using FortifiedOpenFn = int (*)(const char *, int);
using FortifiedOpenAtFn = int (*)(int, const char *, int);
using IoctlFn = int (*)(int, unsigned long, ...);
using CloseFn = int (*)(int);
using FcntlFn = int (*)(int, int, ...);

// The C library's own functions, looked up on first use. Plain pointers with
// atomic access: no guard variables, so the simulator needs no C++ runtime.
OpenFn real_open, real_open64;
OpenAtFn real_openat, real_openat64;
FortifiedOpenFn real_open_2, real_open64_2;
FortifiedOpenAtFn real_openat_2, real_openat64_2;
IoctlFn real_ioctl;
CloseFn real_close;
FcntlFn real_fcntl, real_fcntl64;

template <typename Function> Function next(Function &cache, const char *name) {
    Function function = __atomic_load_n(&cache, __ATOMIC_ACQUIRE);
    if (function == nullptr) {
        function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
        __atomic_store_n(&cache, function, __ATOMIC_RELEASE);
    }
    return function;
}

bool takes_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// openat with a relative path resolves against a directory, never to one of our nodes.
int node_at(const char *path) {
    return path != nullptr && path[0] == '/' ? iosim::node_of(path) : iosim::kNoNode;
}

// Serves an open of an emulated node, or hands the call on to the C library.
template <typename Forward> int route_open(int node, int flags, Forward forward) {
    return node != iosim::kNoNode ? iosim::emulated_open(node, flags) : forward();
}

} // namespace

// Declares `mode`: the mode argument, which exists only when the flags ask for one.
#define IOSIM_MODE_ARG(flags)                                                                      \
    unsigned mode = 0;                                                                             \
    if (takes_mode(flags)) {                                                                       \
        va_list args;                                                                              \
        va_start(args, flags);                                                                     \
        mode = va_arg(args, unsigned);                                                             \
        va_end(args);                                                                              \
    }

extern "C" {

int open(const char *path, int flags, ...) {
    IOSIM_MODE_ARG(flags)
    return route_open(iosim::node_of(path), flags,
                      [&] { return next(real_open, "open")(path, flags, mode); });
}

int open64(const char *path, int flags, ...) {
    IOSIM_MODE_ARG(flags)
    return route_open(iosim::node_of(path), flags,
                      [&] { return next(real_open64, "open64")(path, flags, mode); });
}

int openat(int dirfd, const char *path, int flags, ...) {
    IOSIM_MODE_ARG(flags)
    return route_open(node_at(path), flags,
                      [&] { return next(real_openat, "openat")(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char *path, int flags, ...) {
    IOSIM_MODE_ARG(flags)
    return route_open(node_at(path), flags,
                      [&] { return next(real_openat64, "openat64")(dirfd, path, flags, mode); });
}

int __open_2(const char *path, int flags) {
    return route_open(iosim::node_of(path), flags,
                      [&] { return next(real_open_2, "__open_2")(path, flags); });
}

int __open64_2(const char *path, int flags) {
    return route_open(iosim::node_of(path), flags,
                      [&] { return next(real_open64_2, "__open64_2")(path, flags); });
}

int __openat_2(int dirfd, const char *path, int flags) {
    return route_open(node_at(path), flags,
                      [&] { return next(real_openat_2, "__openat_2")(dirfd, path, flags); });
}

int __openat64_2(int dirfd, const char *path, int flags) {
    return route_open(node_at(path), flags,
                      [&] { return next(real_openat64_2, "__openat64_2")(dirfd, path, flags); });
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (iosim::emulated_node(fd) != iosim::kNoNode) {
        return iosim::emulated_ioctl(fd, request, arg);
    }
    return next(real_ioctl, "ioctl")(fd, request, arg);
}

// Only duplication is emulated: a copy of a node's descriptor is a descriptor
// of the same node. Every other command, and every other descriptor, goes on.
#define IOSIM_FCNTL(name, cache)                                                                   \
    int name(int fd, int command, ...) {                                                           \
        va_list args;                                                                              \
        va_start(args, command);                                                                   \
        void *arg = va_arg(args, void *);                                                          \
        va_end(args);                                                                              \
        if ((command == F_DUPFD || command == F_DUPFD_CLOEXEC) &&                                  \
            iosim::emulated_node(fd) != iosim::kNoNode) {                                          \
            return iosim::emulated_dup(fd, static_cast<int>(reinterpret_cast<intptr_t>(arg)),      \
                                       command == F_DUPFD_CLOEXEC);                                \
        }                                                                                          \
        return next(cache, #name)(fd, command, arg);                                               \
    }

IOSIM_FCNTL(fcntl, real_fcntl)
IOSIM_FCNTL(fcntl64, real_fcntl64)

int close(int fd) {
    if (iosim::emulated_node(fd) != iosim::kNoNode) {
        return iosim::emulated_close(fd);
    }
    return next(real_close, "close")(fd);
}

} // extern "C"
