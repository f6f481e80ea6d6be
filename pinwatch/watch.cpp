/*
 * Turns the chosen inputs into one DIO library queue and its events into printable lines.
 * start_watching fills the shared queue and queue_fd, which the reading functions test, so they
 * yield nothing before it or after stop_watching clears both. Inputs count from 1 here and ports
 * from 0 in the library, so the number shifts by one wherever the two meet. When a device error
 * fails the open, the inputs are read again one by one to name the culprit.
 */
#include "watch.h"

#include "report.h"
#include "writer.h"

#include "common/clock.h"
#include "common/device_text.h"

#include <cerrno>
#include <cstring>
#include <poll.h>

namespace pinwatch {

void report_read_failure(int input, int error, int reported_level) {
    if (reported_level != 0) {
        char text[96];
        lineio_odd_level_text(text, sizeof text, reported_level);
        report("input %d: %s\n", input, text);
    } else {
        report("input %d: cannot read /dev/dio: %s\n", input, std::strerror(error));
    }
}

namespace {

int queue = 0; // the library's handle; 0: none
int queue_fd = -1;

DioQueueConfig queue_config(const Config &config) {
    DioQueueConfig settings{};
    for (int i = 0; i < config.input_count; ++i) {
        // Bit 0 stands for input 1: inputs 1 and 3 give 1 | 4 = 5, and a repeated input changes
        // nothing.
        settings.inputs |= 1U << (config.inputs[static_cast<std::size_t>(i)] - 1);
    }
    settings.trigger = trigger_of(config.edges);
    settings.hold_ms = config.hold_ms;
    settings.capacity = kQueueCapacity;
    // The parser kept to the library's range; 0 is the library's default.
    settings.poll_interval_us = static_cast<uint32_t>(config.poll_interval_us);
    return settings;
}

// The queue's open reads every chosen input and says only why one failed:
// each is read again, in the order given, to name the one that fails.
void report_unreadable(const Config &config, int error) {
    for (int i = 0; i < config.input_count; ++i) {
        const int input = config.inputs[static_cast<std::size_t>(i)];
        int level = 0;
        // Cleared so that a value left by an earlier call is not reported as this read's reason.
        errno = 0;
        const int result = dio_read_input(input - 1, &level);
        if (result == DIO_ERR_DEVICE) {
            report_read_failure(input, errno, 0);
            return;
        }
        // The read itself succeeded, so the odd level makes the message and EIO goes unprinted.
        if (result == DIO_OK && level != 0 && level != 1) {
            report_read_failure(input, EIO, level);
            return;
        }
    }
    // No input failed in either way this time, so the open's own error is reported.
    report("cannot read /dev/dio: %s\n", std::strerror(error));
}

int report_open_failure(const Config &config, int result, int error) {
    if (result == DIO_ERR_DEVICE) {
        report_unreadable(config, error);
    } else if (result == DIO_ERR_THREAD) {
        report("cannot watch: the poll thread did not start\n");
    } else if (result == DIO_ERR_RESOURCE) {
        report("cannot watch: %s\n", std::strerror(error));
    } else {
        report("cannot watch: DIO error %d\n", result);
    }
    return 1;
}

int print_initial(const Config &config, const int *levels) {
    // Taken once, so the initial lines all carry the same time.
    const uint64_t now = printed_time(config, lineio_monotonic_ns());
    for (int i = 0; i < config.input_count; ++i) {
        const int input = config.inputs[static_cast<std::size_t>(i)];
        if (const int status =
                write_initial_line(config, Line{input, levels[input - 1], EdgeName::initial, now});
            status != 0) {
            return status;
        }
    }
    return 0;
}

} // namespace

uint64_t printed_time(const Config &config, uint64_t monotonic) {
    return config.realtime ? lineio_realtime_of(monotonic) : monotonic;
}

Line line_of(const Config &config, const DioEvent &event) {
    // Port 4 at level 0 becomes input 5, falling.
    return Line{event.port + 1, event.level,
                event.level == 1 ? EdgeName::rising : EdgeName::falling,
                printed_time(config, event.time_ns)};
}

int start_watching(const Config &config) {
    const DioQueueConfig settings = queue_config(config);
    int levels[DIO_PORT_COUNT] = {};
    errno = 0;
    if (const int result = dio_queue_open(&settings, &queue, levels); result != DIO_OK) {
        // Whatever the failed open left here, 0 makes later calls treat the queue as absent.
        queue = 0;
        return report_open_failure(config, result, errno);
    }
    dio_queue_fd(queue, &queue_fd);
    return config.initial_state && !config.quiet ? print_initial(config, levels) : 0;
}

int watch_fd() {
    return queue_fd;
}

unsigned take_events(DioEvent *events, unsigned max) {
    unsigned count = 0;
    // A failed read returns 0 just as an empty queue does.
    if (queue == 0 || dio_queue_read(queue, events, max, 0, &count) != DIO_OK) {
        return 0;
    }
    return count;
}

bool events_waiting() {
    pollfd fd{queue_fd, POLLIN, 0};
    return queue_fd >= 0 && ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

uint64_t events_lost() {
    uint64_t lost = 0;
    return queue != 0 && dio_queue_lost(queue, &lost) == DIO_OK ? lost : 0;
}

uint64_t stop_watching() {
    // Read before the close, since events_lost gives 0 once the handle is cleared; a second call
    // therefore returns 0.
    const uint64_t lost = events_lost();
    if (queue != 0) {
        dio_queue_close(queue);
        queue = 0;
        queue_fd = -1;
    }
    return lost;
}

} // namespace pinwatch
