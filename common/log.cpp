/*
 * Holds formatted lines in a ring until a background thread writes them to standard error, so
 * callers wait for the mutex but not for the output. The mutex guards the ring and its counters,
 * and the condition variable announces new lines to the writer and finished ones to log_flush. A
 * line that finds the ring full only raises a count, which the writer turns into a notice once the
 * ring is empty. Lines logged before log_start stay queued until the thread runs.
 */
#include "log.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace modbusd {

namespace {

constexpr std::size_t kLines = 256;
constexpr std::size_t kLineSize = 200;

// Guarded by lock; `written` and `queued` count lines ever written and queued.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
std::array<std::array<char, kLineSize>, kLines> ring;
unsigned long queued = 0;
unsigned long written = 0;
unsigned long dropped = 0;

void write_all(const char *text, std::size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(STDERR_FILENO, text, size);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return; // nowhere to log to: the line is lost, serving goes on
        }
        // write may take only part of the text; the next round sends the rest.
        text += done;
        size -= static_cast<std::size_t>(done);
    }
}

void *write_lines(void * /*unused*/) {
    pthread_mutex_lock(&lock);
    for (;;) {
        while (written == queued && dropped == 0) {
            pthread_cond_wait(&changed, &lock);
        }
        std::array<char, kLineSize + 64> line{};
        // A queued slot is not reused until `written` passes it.
        const bool queued_line = written != queued;
        if (queued_line) {
            std::memcpy(line.data(), ring[written % kLines].data(), kLineSize);
        } else {
            std::snprintf(line.data(), line.size(), "lineio-modbusd: %lu log lines dropped\n",
                          dropped);
            dropped = 0;
        }
        // Released for the write, so log_line can go on queueing while standard error is slow.
        pthread_mutex_unlock(&lock);
        write_all(line.data(), std::strlen(line.data()));
        pthread_mutex_lock(&lock);
        // The notice of dropped lines never had a slot, so it must not move `written`.
        written += queued_line ? 1 : 0;
        pthread_cond_broadcast(&changed);
    }
    return nullptr;
}

} // namespace

bool log_start() {
    pthread_t thread;
    return pthread_create(&thread, nullptr, write_lines, nullptr) == 0;
}

void log_line(const char *format, ...) {
    char text[kLineSize];
    va_list args;
    va_start(args, format);
    const int size = std::vsnprintf(text, sizeof text - 1, format, args);
    va_end(args);
    if (size < 0) {
        return;
    }
    // `size` is the untruncated length: a 250-character line is cut to 198, with the newline at
    // index 198 and the NUL at 199.
    const std::size_t length = std::min(static_cast<std::size_t>(size), sizeof text - 2);
    text[length] = '\n';
    text[length + 1] = '\0';
    pthread_mutex_lock(&lock);
    if (queued - written >= kLines) {
        ++dropped;
    } else {
        std::memcpy(ring[queued % kLines].data(), text, length + 2);
        ++queued;
    }
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

void log_flush(int ms) {
    timespec deadline{};
    // A condition variable with default attributes measures its timeout on CLOCK_REALTIME, so the
    // deadline must come from that clock.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // tv_nsec must stay below one second: 1500 ms added at 10.7 s gives 11 s and 1200000000 ns,
    // carried to 12.2 s.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&lock);
    while (written != queued) {
        if (pthread_cond_timedwait(&changed, &lock, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    pthread_mutex_unlock(&lock);
}

} // namespace modbusd
