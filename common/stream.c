#include "common/stream.h"

#include "common/clock.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Process-wide: any thread's stalled write gives way to a stop. The owner is
 * the thread that named the descriptor, set before it. */
static atomic_int end_fd = -1;
static pthread_t end_owner;
/* The CLOCK_MONOTONIC moment writes stop waiting; 0 while not ending. */
static atomic_uint_least64_t ending_deadline_ns;

void lineio_write_until(int fd) {
    end_owner = pthread_self();
    atomic_store(&end_fd, fd);
}

bool lineio_writes_ending(void) {
    uint_least64_t none = 0;
    const uint64_t deadline =
        lineio_monotonic_ns() + (uint64_t)LINEIO_ENDING_WRITE_MS * LINEIO_NS_PER_MS;
    return atomic_compare_exchange_strong(&ending_deadline_ns, &none, deadline);
}

/* The poll time-out while ending: what is left of the bound, re-read every
 * 50 ms so a wait begun before the end hears of it. -1 with no end near. */
static int ms_until_end(int end) {
    const uint64_t deadline = atomic_load(&ending_deadline_ns);
    if (deadline == 0) {
        return end >= 0 ? 50 : -1;
    }
    const uint64_t now = lineio_monotonic_ns();
    if (now >= deadline) {
        return 0;
    }
    const uint64_t left = (deadline - now + LINEIO_NS_PER_MS - 1) / LINEIO_NS_PER_MS;
    return left < 50 ? (int)left : 50;
}

/* The end descriptor this thread listens to: the owner always, to act on a
 * stop (a second one too) at once; any other thread only until the end is
 * declared, after which the bound alone counts for it. -1: none. */
static int end_heard(bool owner) {
    const int end = atomic_load(&end_fd);
    return owner || atomic_load(&ending_deadline_ns) == 0 ? end : -1;
}

static int wait_for(int fd) {
    const bool owner = atomic_load(&end_fd) >= 0 && pthread_equal(pthread_self(), end_owner);
    for (;;) {
        const int end = end_heard(owner);
        struct pollfd fds[] = {{fd, POLLOUT, 0}, {end, POLLIN, 0}};
        const int timeout = ms_until_end(end);
        const int ready = poll(fds, 2, timeout);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        /* A stream that takes output gets it, even with the end pending. */
        if (ready > 0 && fds[0].revents != 0) {
            return 0;
        }
        if (ready > 0 && fds[1].revents != 0) {
            if (owner) {
                return EINTR;
            }
            /* The owner may not have taken the stop yet: the bound starts
             * now, and what this thread holds waits for the stream within it. */
            lineio_writes_ending();
            continue;
        }
        if (ready == 0 && timeout == 0) {
            return ETIMEDOUT;
        }
        if (ready < 0) {
            return errno;
        }
    }
}

int lineio_flush_stdout(void) {
    if (fflush(stdout) != 0) {
        return errno;
    }
    return ferror(stdout) != 0 ? EIO : 0;
}

/* One write: the bytes the stream took, 0 when it would block, or minus the
 * error number. No more than a pipe takes at once once it shows room, so
 * the write itself never blocks on a stalled reader. */
static ssize_t write_some(int fd, const char *text, size_t size) {
    const size_t chunk = size < PIPE_BUF ? size : PIPE_BUF;
    for (;;) {
        const ssize_t written = write(fd, text, chunk);
        if (written > 0) {
            return written;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;
        }
        /* A write that takes nothing and names no error would loop for ever. */
        return written < 0 ? -errno : -EIO;
    }
}

int lineio_write_all(int fd, const char *text, size_t size) {
    bool would_block = false;
    while (size > 0) {
        /* With nothing to wait for, the write blocks as a plain one would;
         * a stream inherited non-blocking is waited for the same way. */
        if (would_block || atomic_load(&end_fd) >= 0 || atomic_load(&ending_deadline_ns) != 0) {
            const int waited = wait_for(fd);
            if (waited != 0) {
                return waited;
            }
        }
        const ssize_t written = write_some(fd, text, size);
        if (written < 0) {
            return (int)-written;
        }
        would_block = written == 0;
        text += written;
        size -= (size_t)written;
    }
    return 0;
}

void lineio_report(const char *program, const char *format, ...) {
    va_list args;
    va_start(args, format);
    lineio_vreport(program, format, args);
    va_end(args);
}

void lineio_vreport(const char *program, const char *format, va_list args) {
    char line[512];
    const int prefix = snprintf(line, sizeof line, "%s: ", program);
    if (prefix < 0 || (size_t)prefix >= sizeof line) {
        return;
    }
    const int size = vsnprintf(line + prefix, sizeof line - (size_t)prefix, format, args);
    if (size <= 0) {
        return;
    }
    size_t length = (size_t)prefix + (size_t)size;
    if (length > sizeof line - 1) {
        length = sizeof line - 1;
        line[length - 1] = '\n';
    }
    /* Standard error has no one left to tell of its own failure. */
    (void)lineio_write_all(STDERR_FILENO, line, length);
}
