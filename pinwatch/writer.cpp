#include "writer.h"

#include "format.h"
#include "report.h"
#include "watch.h"

#include "common/descriptor.h"
#include "common/stream.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace pinwatch {

namespace {

const Config *settings = nullptr;
std::atomic<int> end_status{-1};
std::atomic<bool> stopped{false};
std::atomic<bool> gone{false}; // the thread has returned
int wake_fd = -1;              // set once by writer_setup, before the thread starts

// The batch: filled by the main loop while not busy, read by the thread
// while busy. Guarded by lock.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t given = PTHREAD_COND_INITIALIZER;
DioEvent batch[kBatchMax];
unsigned batch_count = 0;
bool busy = false;

class Guard {
  public:
    Guard() { pthread_mutex_lock(&lock); }
    ~Guard() { pthread_mutex_unlock(&lock); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

void wake() {
    const uint64_t one = 1;
    // Fails only when the counter is at its maximum: the loop wakes anyway.
    (void)!::write(wake_fd, &one, sizeof one);
}

void request_end(int status) {
    int none = -1;
    end_status.compare_exchange_strong(none, status);
    wake();
}

// Returns false when the line did not go out: the reader went away, output
// failed, or pinwatch is ending and the stream did not take it in time.
bool write_line(const Line &line) {
    char text[kLineMax + 1]; // a whole line and the formatter's closing NUL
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

bool write_event(const DioEvent &event) {
    switch (event.kind) {
    case DIO_EVENT_READ_FAILED:
        report_read_failure(event.port + 1, event.error, event.reported_level);
        return true;
    case DIO_EVENT_READ_RESUMED:
        report("input %d: reads again\n", event.port + 1);
        return true;
    case DIO_EVENT_EDGE:
    case DIO_EVENT_HELD:
        return settings->quiet || write_line(line_of(*settings, event));
    default:
        return true;
    }
}

// Waits for a batch; false once stopped with none given. A batch given
// before the stop is still written: its lines were taken, and once pinwatch
// is ending every write gives up within the ending bound.
bool wait_for_batch() {
    const Guard guard;
    while (!busy && !stopped.load()) {
        pthread_cond_wait(&given, &lock);
    }
    return busy;
}

void *write_batches(void * /*unused*/) {
    while (wait_for_batch()) {
        // The main loop leaves the batch alone while it is busy.
        for (unsigned i = 0; i < batch_count; ++i) {
            if (!write_event(batch[i])) {
                gone.store(true); // busy for good: the loop is ending
                wake();
                return nullptr;
            }
        }
        {
            const Guard guard;
            busy = false;
        }
        wake();
    }
    gone.store(true);
    wake();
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

int writer_setup() {
    wake_fd = lineio_above_standard_streams(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return wake_fd;
}

void writer_clear_wake() {
    uint64_t count = 0;
    (void)!::read(wake_fd, &count, sizeof count);
}

int start_writer(const Config &config) {
    settings = &config;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, write_batches, nullptr) != 0) {
        report("cannot start a thread\n");
        return 1;
    }
    pthread_detach(thread);
    return 0;
}

bool writer_busy() {
    const Guard guard;
    return busy;
}

bool writer_settled() {
    return gone.load() || !writer_busy();
}

void writer_give(const DioEvent *events, unsigned count) {
    const Guard guard;
    std::memcpy(batch, events, count * sizeof *events);
    batch_count = count;
    busy = true;
    pthread_cond_signal(&given);
}

void writer_stop() {
    const Guard guard;
    stopped.store(true);
    pthread_cond_signal(&given);
}

int writer_end_status() {
    return end_status.load();
}

} // namespace pinwatch
