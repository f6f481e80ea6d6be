#include "writer.h"

#include "format.h"
#include "queue.h"
#include "report.h"

#include "common/stream.h"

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

// Returns false when the line did not go out: the reader went away, output
// failed, or pinwatch is ending and the stream did not take it in time.
bool write_line(const Line &line) {
    char text[kLineMax];
    const std::size_t size = format_line(*settings, line, text, sizeof text);
    const int error = lineio_write_all(STDOUT_FILENO, text, size);
    if (error == EPIPE) {
        request_end(kReaderGoneStatus); // no message: that is what the reader wanted
    } else if (error == EINTR || error == ETIMEDOUT) {
        // Ending: the loop has or will have the signal.
    } else if (error != 0) {
        report("write error: %s\n", std::strerror(error));
        request_end(1);
    }
    return error == 0;
}

bool write_entry(const Entry &entry) {
    if (entry.kind != EntryKind::event) {
        report_failure(entry);
        return true;
    }
    return settings->quiet || write_line(entry.line);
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

int write_initial_line(const Config &config, const Line &line) {
    settings = &config;
    if (!write_line(line) && end_status.load() == 1) {
        return 1;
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
