#include "watch.h"

#include "dio.h"
#include "format.h"
#include "queue.h"
#include "runner.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace pinwatch {

namespace {

const Config *config = nullptr;
pthread_t main_thread;
pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;
uint64_t last_activity = 0; // guarded by state_lock
int finish_status = -1;     // guarded by state_lock
pid_t running = -1;         // guarded by state_lock

class Guard {
  public:
    Guard() { pthread_mutex_lock(&state_lock); }
    ~Guard() { pthread_mutex_unlock(&state_lock); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

uint64_t clock_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000U + static_cast<uint64_t>(now.tv_nsec);
}

// A monotonic event time in the clock of --event-clock.
uint64_t printed_time(uint64_t monotonic) {
    if (!config->realtime) {
        return monotonic;
    }
    return monotonic + (clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_MONOTONIC));
}

void wake_main() {
    pthread_kill(main_thread, SIGUSR1);
}

void request_finish(int status) {
    {
        const Guard guard;
        if (finish_status < 0) {
            finish_status = status;
        }
    }
    wake_main();
}

void after_done(Consumer consumer) {
    queue_done(consumer);
    if (const uint64_t dropped = queue_take_dropped(); dropped != 0) {
        char line[96];
        const int size =
            std::snprintf(line, sizeof line, "pinwatch: %llu events dropped: the queue was full\n",
                          static_cast<unsigned long long>(dropped));
        (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(size));
    }
    if (queue_limit_reached()) {
        wake_main();
    }
}

// Runs on the poll thread: only queues, never waits on output or commands.
void on_event(const DioEvent *event, void * /*context*/) {
    Entry entry;
    entry.line.input = event->port + 1;
    entry.line.level = event->level;
    entry.line.edge = event->level == 1 ? EdgeName::rising : EdgeName::falling;
    entry.line.time_ns = printed_time(event->time_ns);
    if (event->kind == DIO_EVENT_READ_FAILED || event->kind == DIO_EVENT_READ_RESUMED) {
        entry.kind =
            event->kind == DIO_EVENT_READ_FAILED ? EntryKind::read_failed : EntryKind::read_resumed;
        queue_push(entry);
        return;
    }
    if (queue_push(entry) != 0) {
        const Guard guard;
        last_activity = event->time_ns;
    }
    if (queue_limit_reached()) {
        wake_main();
    }
}

// Writes all of `size` bytes; 0 or the error number.
int write_all(int fd, const char *text, std::size_t size) {
    while (size > 0) {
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

void report_failure(const Entry &entry) {
    char line[96];
    const int size = std::snprintf(line, sizeof line,
                                   entry.kind == EntryKind::read_failed
                                       ? "pinwatch: input %d: cannot read /dev/dio\n"
                                       : "pinwatch: input %d: reads again\n",
                                   entry.line.input);
    (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(size));
}

// Returns false when pinwatch must end: the reader went away or output failed.
bool write_entry(const Entry &entry) {
    if (entry.kind != EntryKind::event) {
        report_failure(entry);
        return true;
    }
    if (config->quiet) {
        return true;
    }
    char line[1024];
    const std::size_t size = format_line(*config, entry.line, line, sizeof line);
    const int error = write_all(STDOUT_FILENO, line, size);
    if (error == EPIPE) {
        request_finish(0); // the reader went away: no message
        return false;
    }
    if (error != 0) {
        char message[128];
        const int length = std::snprintf(message, sizeof message, "pinwatch: write error: %s\n",
                                         std::strerror(error));
        (void)!::write(STDERR_FILENO, message, static_cast<std::size_t>(length));
        request_finish(1);
        return false;
    }
    return true;
}

void *write_lines(void * /*unused*/) {
    Entry entry;
    while (queue_next(Consumer::writer, &entry)) {
        if (!write_entry(entry)) {
            break;
        }
        after_done(Consumer::writer);
    }
    return nullptr;
}

void run_one(const Entry &entry) {
    const pid_t pid = start_command(config->exec, entry.line);
    if (pid < 0) {
        char message[128];
        const int length =
            std::snprintf(message, sizeof message, "pinwatch: cannot run the command: %s\n",
                          std::strerror(errno));
        (void)!::write(STDERR_FILENO, message, static_cast<std::size_t>(length));
        return;
    }
    {
        const Guard guard;
        running = pid;
    }
    finish_command(pid);
    const Guard guard;
    running = -1;
}

void *run_commands(void * /*unused*/) {
    Entry entry;
    while (queue_next(Consumer::runner, &entry)) {
        if (entry.kind == EntryKind::event) {
            run_one(entry);
        }
        after_done(Consumer::runner);
    }
    return nullptr;
}

int print_initial(int input, int level, uint64_t time_ns) {
    if (config->quiet) {
        return 0;
    }
    const Line line{input, level, EdgeName::initial, printed_time(time_ns)};
    char text[1024];
    const std::size_t size = format_line(*config, line, text, sizeof text);
    const int error = write_all(STDOUT_FILENO, text, size);
    if (error == 0 || error == EPIPE) {
        return 0; // a reader gone is noticed at the next event
    }
    std::fprintf(stderr, "pinwatch: write error: %s\n", std::strerror(error));
    return 1;
}

} // namespace

uint64_t monotonic_ns() {
    return clock_ns(CLOCK_MONOTONIC);
}

void watch_setup(const Config &settings, pthread_t main) {
    config = &settings;
    main_thread = main;
    queue_setup(settings.exec != nullptr, settings.num_events);
}

int start_watching() {
    const int trigger = trigger_of(config->edges);
    for (int i = 0; i < config->input_count; ++i) {
        const int input = config->inputs[static_cast<std::size_t>(i)];
        int level = 0;
        const int result =
            dio_watch_events(input - 1, on_event, nullptr, trigger, config->hold_ms, &level);
        if (result == DIO_ERR_DEVICE) {
            std::fprintf(stderr, "pinwatch: input %d: cannot read /dev/dio\n", input);
            return 1;
        }
        if (result != DIO_OK) {
            std::fprintf(
                stderr, "pinwatch: input %d: cannot watch: the poll thread did not start\n", input);
            return 1;
        }
        if (config->initial_state) {
            if (const int status = print_initial(input, level, monotonic_ns()); status != 0) {
                return status;
            }
        }
    }
    const Guard guard;
    last_activity = monotonic_ns();
    return 0;
}

void stop_watching() {
    for (int port = 0; port < kInputCount; ++port) {
        dio_watch_events(port, nullptr, nullptr, DIO_TRIGGER_OFF, 0, nullptr);
    }
}

int start_consumers() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, write_lines, nullptr) != 0 ||
        (config->exec != nullptr && pthread_create(&thread, nullptr, run_commands, nullptr) != 0)) {
        std::fprintf(stderr, "pinwatch: cannot start a thread\n");
        return 1;
    }
    return 0;
}

uint64_t last_activity_ns() {
    const Guard guard;
    return last_activity;
}

int finish_requested() {
    const Guard guard;
    return finish_status;
}

int running_command() {
    const Guard guard;
    return running;
}

} // namespace pinwatch
