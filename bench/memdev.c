/*
 * An in-memory stand-in for "/dev/dio", preloaded into a program to measure
 * the program's own cost: an open of the node gives a descriptor of
 * /dev/null, and the three requests answer from a table in memory, at about
 * the cost of a real driver's request. The simulator's file work would hide
 * that cost under tens of microseconds per request. Inputs cannot be changed
 * from outside; a benchmark linked with it changes them itself (memdev.h).
 *
 *   LD_PRELOAD=libmemdev.so PROGRAM...
 */
#define _GNU_SOURCE
#include "memdev.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { kSlots = 256, kPorts = 4 };

static atomic_bool is_node[kSlots];
static atomic_int levels[2][kPorts]; /* [0] inputs, [1] outputs */
static atomic_ulong requests;

struct Request {
    int32_t port;
    int32_t level;
};

static int open_node(const char *path) {
    if (strcmp(path, "/dev/dio") != 0) {
        return -2;
    }
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC, 0);
    if (fd >= 0 && fd < kSlots) {
        atomic_store(&is_node[fd], 1);
    }
    return fd;
}

static int mode_of(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
}

int open(const char *path, int flags, ...) {
    const int fd = open_node(path);
    if (fd != -2) {
        return fd;
    }
    va_list args;
    va_start(args, flags);
    const int mode = mode_of(flags, args);
    va_end(args);
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}

/* On x86-64 the two are one call under two names. */
int open64(const char *path, int flags, ...) __attribute__((alias("open")));

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    if (fd < 0 || fd >= kSlots || !atomic_load(&is_node[fd])) {
        return (int)syscall(SYS_ioctl, fd, request, argument);
    }
    struct Request *record = argument;
    if (record == NULL || record->port < 0 || record->port >= kPorts || request < 15 ||
        request > 17) {
        errno = EINVAL;
        return -1;
    }
    atomic_fetch_add_explicit(&requests, 1, memory_order_relaxed);
    if (request == 15) {
        atomic_store(&levels[1][record->port], record->level);
    } else {
        record->level = atomic_load(&levels[request == 17 ? 0 : 1][record->port]);
    }
    return 0;
}

int close(int fd) {
    if (fd >= 0 && fd < kSlots) {
        atomic_store(&is_node[fd], 0);
    }
    return (int)syscall(SYS_close, fd);
}

void memdev_set_input(int port, int level) {
    if (port >= 0 && port < kPorts) {
        atomic_store(&levels[0][port], level);
    }
}

unsigned long memdev_requests(void) {
    return atomic_load(&requests);
}
