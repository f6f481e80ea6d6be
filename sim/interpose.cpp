// The simulator's front door at the C library boundary: every open-family
// call, ioctl and close passes through here, and link and unlink; only the
// emulated nodes, the descriptors handed out for them and the emulated
// ports' lock files are served, everything else goes on to the C library
// unchanged.
#include "sim.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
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
using LinkFn = int (*)(const char *, const char *);
using LinkAtFn = int (*)(int, const char *, int, const char *, int);
using UnlinkFn = int (*)(const char *);
using UnlinkAtFn = int (*)(int, const char *, int);

// The C library's own functions, looked up on first use. Plain pointers with
// atomic access: no guard variables, so the simulator needs no C++ runtime.
OpenFn real_open, real_open64;
OpenAtFn real_openat, real_openat64;
FortifiedOpenFn real_open_2, real_open64_2;
FortifiedOpenAtFn real_openat_2, real_openat64_2;
IoctlFn real_ioctl;
CloseFn real_close;
FcntlFn real_fcntl, real_fcntl64;
LinkFn real_link;
LinkAtFn real_linkat;
UnlinkFn real_unlink;
UnlinkAtFn real_unlinkat;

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

// A path as the program gave it, and as the simulator serves it: a lock
// file of an emulated port is its copy in the state directory.
struct Served {
    explicit Served(const char *given) : path(given) {
        node = iosim::lock_file_of(given, copy, sizeof copy);
    }
    const char *real() const { return node != iosim::kNoNode ? copy : path; }

    const char *path;
    char copy[4096];
    int node = iosim::kNoNode;
};

// Makes a call on lock files, or refuses it, and logs it as `shown`.
template <typename Call> int on_lock_files(int node, bool writes, const char *shown, Call call) {
    const int before = errno;
    int error = iosim::lock_refusal(node, writes);
    int result = -1;
    if (error == 0) {
        result = call();
        error = result < 0 ? errno : 0;
    }
    iosim::log_lock_call(shown, error);
    errno = error != 0 ? error : before;
    return result;
}

// Serves an open of an emulated node or of a lock file, or hands the call
// on to the C library; `forward(path)` makes the C library's call.
template <typename Forward> int route_open(const char *path, int node, int flags, Forward forward) {
    if (node != iosim::kNoNode) {
        return iosim::emulated_open(node, flags);
    }
    const Served served(path);
    if (served.node == iosim::kNoNode) {
        return forward(path);
    }
    char described[160];
    char shown[512];
    iosim::describe_flags(flags, described, sizeof described);
    std::snprintf(shown, sizeof shown, "open %s %s", path, described);
    return on_lock_files(served.node, (flags & O_CREAT) != 0, shown,
                         [&] { return forward(served.copy); });
}

// A link or unlink of lock files, or of any other path.
template <typename Call>
int route_paths(const char *what, const Served &from, const Served *to, Call call) {
    const int node = from.node != iosim::kNoNode ? from.node
                     : to != nullptr             ? to->node
                                                 : iosim::kNoNode;
    if (node == iosim::kNoNode) {
        return call();
    }
    char shown[512];
    std::snprintf(shown, sizeof shown, "%s %s%s%s", what, from.path, to != nullptr ? " " : "",
                  to != nullptr ? to->path : "");
    return on_lock_files(node, true, shown, call);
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
    return route_open(path, iosim::node_of(path), flags,
                      [&](const char *real) { return next(real_open, "open")(real, flags, mode); });
}

int open64(const char *path, int flags, ...) {
    IOSIM_MODE_ARG(flags)
    return route_open(path, iosim::node_of(path), flags, [&](const char *real) {
        return next(real_open64, "open64")(real, flags, mode);
    });
}

int openat(int dirfd, const char *path, int flags, ...) {
    IOSIM_MODE_ARG(flags)
    return route_open(path, node_at(path), flags, [&](const char *real) {
        return next(real_openat, "openat")(dirfd, real, flags, mode);
    });
}

int openat64(int dirfd, const char *path, int flags, ...) {
    IOSIM_MODE_ARG(flags)
    return route_open(path, node_at(path), flags, [&](const char *real) {
        return next(real_openat64, "openat64")(dirfd, real, flags, mode);
    });
}

int __open_2(const char *path, int flags) {
    return route_open(path, iosim::node_of(path), flags,
                      [&](const char *real) { return next(real_open_2, "__open_2")(real, flags); });
}

int __open64_2(const char *path, int flags) {
    return route_open(path, iosim::node_of(path), flags, [&](const char *real) {
        return next(real_open64_2, "__open64_2")(real, flags);
    });
}

int __openat_2(int dirfd, const char *path, int flags) {
    return route_open(path, node_at(path), flags, [&](const char *real) {
        return next(real_openat_2, "__openat_2")(dirfd, real, flags);
    });
}

int __openat64_2(int dirfd, const char *path, int flags) {
    return route_open(path, node_at(path), flags, [&](const char *real) {
        return next(real_openat64_2, "__openat64_2")(dirfd, real, flags);
    });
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

int link(const char *from, const char *to) {
    const Served source(from);
    const Served target(to);
    return route_paths("link", source, &target,
                       [&] { return next(real_link, "link")(source.real(), target.real()); });
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
    const Served source(from);
    const Served target(to);
    return route_paths("link", source, &target, [&] {
        return next(real_linkat, "linkat")(from_dir, source.real(), to_dir, target.real(), flags);
    });
}

int unlink(const char *path) {
    const Served served(path);
    return route_paths("unlink", served, nullptr,
                       [&] { return next(real_unlink, "unlink")(served.real()); });
}

int unlinkat(int dirfd, const char *path, int flags) {
    const Served served(path);
    return route_paths("unlink", served, nullptr, [&] {
        return next(real_unlinkat, "unlinkat")(dirfd, served.real(), flags);
    });
}

} // extern "C"
