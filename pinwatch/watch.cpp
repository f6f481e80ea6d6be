#include "watch.h"

#include "dio.h"
#include "format.h"
#include "queue.h"
#include "report.h"
#include "writer.h"

#include "common/clock.h"

#include <cerrno>
#include <cstring>

namespace pinwatch {

namespace {

const Config *settings = nullptr; // set before the first watch, read by the poll thread

// Runs on the poll thread: only queues, never waits on output or commands.
void on_event(const DioEvent *event, void * /*context*/) {
    Entry entry;
    entry.line.input = event->port + 1;
    entry.line.level = event->level;
    entry.line.edge = event->level == 1 ? EdgeName::rising : EdgeName::falling;
    entry.line.time_ns = printed_time(*settings, event->time_ns);
    entry.seen_ns = event->time_ns;
    if (event->kind == DIO_EVENT_READ_FAILED) {
        entry.kind = EntryKind::read_failed;
        entry.error = event->error;
    } else if (event->kind == DIO_EVENT_READ_RESUMED) {
        entry.kind = EntryKind::read_resumed;
    }
    queue_push(entry);
}

int print_initial(int input, int level, uint64_t time_ns) {
    if (settings->quiet) {
        return 0;
    }
    return write_initial_line(
        *settings, Line{input, level, EdgeName::initial, printed_time(*settings, time_ns)});
}

int watch_one(int input, int trigger) {
    int level = 0;
    const int result =
        dio_watch_events(input - 1, on_event, nullptr, trigger, settings->hold_ms, &level);
    if (result == DIO_ERR_DEVICE) {
        report("input %d: cannot read /dev/dio: %s\n", input, std::strerror(errno));
        return 1;
    }
    if (result != DIO_OK) {
        report("input %d: cannot watch: the poll thread did not start\n", input);
        return 1;
    }
    return settings->initial_state ? print_initial(input, level, lineio_monotonic_ns()) : 0;
}

} // namespace

uint64_t printed_time(const Config &config, uint64_t monotonic) {
    return config.realtime ? lineio_realtime_of(monotonic) : monotonic;
}

int start_watching(const Config &config) {
    settings = &config;
    // The parser kept to the library's range.
    if (config.poll_interval_us != 0) {
        dio_set_poll_interval(config.poll_interval_us);
    }
    const int trigger = trigger_of(config.edges);
    for (int i = 0; i < config.input_count; ++i) {
        if (const int status = watch_one(config.inputs[static_cast<std::size_t>(i)], trigger);
            status != 0) {
            return status;
        }
    }
    return 0;
}

void stop_watching() {
    for (int port = 0; port < kInputCount; ++port) {
        dio_watch_events(port, nullptr, nullptr, DIO_TRIGGER_OFF, 0, nullptr);
    }
}

} // namespace pinwatch
