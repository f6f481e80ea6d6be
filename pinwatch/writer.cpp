#include "writer.h"

#include "format.h"
#include "queue.h"
#include "report.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace pinwatch {

namespace {

const Config *settings = nullptr;
std::atomic<int> end_status{-1};

void request_end(int status) {
    int none = -1;
    end_status.compare_exchange_strong(none, status);
    queue_wake();
}

void report_failure(const Entry &entry) {
    if (entry.kind == EntryKind::read_failed) {
        report("input %d: cannot read /dev/dio: %s\n", entry.line.input,
               std::strerror(entry.error));
    } else {
        report("input %d: reads again\n", entry.line.input);
    }
}

// Returns false when pinwatch must end: the reader went away or output failed.
bool write_entry(const Entry &entry) {
    if (entry.kind != EntryKind::event) {
        report_failure(entry);
        return true;
    }
    if (settings->quiet) {
        return true;
    }
    char line[1024];
    const std::size_t size = format_line(*settings, entry.line, line, sizeof line);
    const int error = write_all(STDOUT_FILENO, line, size);
    if (error == EPIPE) {
        request_end(0); // the reader went away: no message
        return false;
    }
    if (error != 0) {
        report("write error: %s\n", std::strerror(error));
        request_end(1);
        return false;
    }
    return true;
}

void *write_lines(void * /*unused*/) {
    Entry entry;
    while (queue_next(&entry)) {
        if (!write_entry(entry)) {
            break;
        }
        queue_done(Consumer::writer);
    }
    return nullptr;
}

} // namespace

int write_all(int fd, const char *text, std::size_t size) {
    while (size > 0) {
        if (!wait_writable(fd)) {
            return EINTR;
        }
        const ssize_t written = ::write(fd, text, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return written < 0 ? errno : EIO;
        }
        text += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

int start_writer(const Config &config) {
    settings = &config;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, write_lines, nullptr) != 0) {
        report("cannot start a thread\n");
        return 1;
    }
    pthread_detach(thread);
    return 0;
}

int writer_end_status() {
    return end_status.load();
}

} // namespace pinwatch
