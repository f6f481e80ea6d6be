/*
 * Passes lines from the calling threads to one writer thread through a fixed ring. log_line
 * formats on its own stack and takes the mutex only to copy the line into a slot or count it as
 * dropped; write_lines copies a slot out and releases the mutex for the write. One condition
 * variable serves both directions, waking the writer for new work and log_flush for progress.
 * log_start sets the name and the stamping without the mutex, so it belongs before other threads
 * log.
 */
#include "common/log.h"

#include "common/clock.h"
#include "common/stream.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kLines = 256, kLineSize = 224 };

/* Guarded by lock; `written` and `queued` count lines ever written and queued. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed;
/* A static initializer cannot choose the clock, so each entry point makes sure `changed` exists
   before using it. */
static pthread_once_t changed_made = PTHREAD_ONCE_INIT;
static char ring[kLines][kLineSize];
static unsigned long queued;
static unsigned long written;
static unsigned long dropped;
static const char *program_name = "lineio";
static bool stamped;

/* Waits on the monotonic clock, so a change of the time of day never cuts
 * short or stretches a flush. */
static void make_changed(void) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&changed, &attributes);
    pthread_condattr_destroy(&attributes);
}

static void *write_lines(void *unused) {
    (void)unused;
    pthread_mutex_lock(&lock);
    for (;;) {
        while (written == queued && dropped == 0) {
            pthread_cond_wait(&changed, &lock);
        }
        char line[kLineSize + 64];
        /* A queued slot is not reused until `written` passes it. */
        const bool queued_line = written != queued;
        if (queued_line) {
            memcpy(line, ring[written % kLines], kLineSize);
        } else {
            /* Reached only with the ring empty, so the notice follows the lines queued before it.
               The count is cleared under the lock; drops during the write go into the next notice. */
            snprintf(line, sizeof line, "%s: %lu log lines dropped\n", program_name, dropped);
            dropped = 0;
        }
        pthread_mutex_unlock(&lock);
        /* With nowhere to log to the line is lost and the program goes on. */
        (void)lineio_write_all(STDERR_FILENO, line, strlen(line));
        pthread_mutex_lock(&lock);
        /* Advancing after the write keeps the slot reserved until then and lets log_flush take
           written == queued as done. */
        written += queued_line ? 1 : 0;
        pthread_cond_broadcast(&changed);
    }
    return NULL;
}

bool log_start(const char *program) {
    pthread_once(&changed_made, make_changed);
    program_name = program;
    stamped = isatty(STDERR_FILENO) == 1;
    pthread_t thread;
    const int error = pthread_create(&thread, NULL, write_lines, NULL);
    if (error != 0) {
        errno = error; /* pthread_create leaves errno alone */
        return false;
    }
    return true;
}

/* "2026-12-17 06:40:00 " when stamped; returns its length. */
static size_t stamp(char *out, size_t size) {
    if (!stamped) {
        return 0;
    }
    const time_t now = time(NULL);
    struct tm local;
    if (localtime_r(&now, &local) == NULL) {
        return 0;
    }
    return strftime(out, size, "%Y-%m-%d %H:%M:%S ", &local);
}

void log_line(const char *format, ...) {
    pthread_once(&changed_made, make_changed);
    char text[kLineSize];
    const size_t start = stamp(text, sizeof text);
    va_list args;
    va_start(args, format);
    /* One byte is held back for the newline. With a 20-byte stamp, 203 bytes are offered: at most
       202 characters and a NUL, ending at index 222. */
    const int size = vsnprintf(text + start, sizeof text - start - 1, format, args);
    va_end(args);
    if (size < 0) {
        return;
    }
    size_t length = start + (size_t)size;
    /* vsnprintf returns the length it wanted, not what fitted, so a long line is capped at 222,
       leaving the last two bytes for newline and NUL. */
    if (length > sizeof text - 2) {
        length = sizeof text - 2;
    }
    text[length] = '\n';
    text[length + 1] = '\0';
    pthread_mutex_lock(&lock);
    if (queued - written >= kLines) {
        ++dropped;
    } else {
        memcpy(ring[queued % kLines], text, length + 2);
        ++queued;
    }
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

void log_flush(int ms) {
    pthread_once(&changed_made, make_changed);
    /* An absolute time, worked out once, so repeated wakeups do not extend the wait. */
    const struct timespec deadline =
        lineio_timespec_of(lineio_monotonic_ns() + (uint64_t)ms * LINEIO_NS_PER_MS);
    pthread_mutex_lock(&lock);
    while (written != queued) {
        if (pthread_cond_timedwait(&changed, &lock, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    pthread_mutex_unlock(&lock);
}
