// The input watcher: the watch table, its lock and the poll thread.
//
// Handlers run on the poll thread without the lock, so they may call every
// watch call. A registration from any other thread waits until no handler of
// the row it changes is running, and each row carries a generation that
// every change bumps, so an event decided before a change never reaches the
// handler it replaced.
#include "dio.h"
#include "input_scan.h"
#include "watch_rule.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <sys/prctl.h>

namespace {

constexpr int kNoPort = -1;

struct Row {
    DioWatchEntry entry;
    DioEventHandler on_event; // set instead of entry.handler by dio_watch_events
    void *context;
    uint64_t generation; // bumped by every registration and removal
    bool failing;        // the last read failed and was reported
    dio::PendingEvent pending;
};

constexpr Row kOff{{nullptr, DIO_TRIGGER_OFF, 1, 0}, nullptr, nullptr, 0, false, {}};

// Everything below is guarded by table_lock. Statically initialised, so a
// first registration may race any other call from any thread.
pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t table_changed = PTHREAD_COND_INITIALIZER; // a row changed, or a handler returned
std::array<Row, DIO_PORT_COUNT> table = {kOff, kOff, kOff, kOff};
bool started = false;
bool fork_handlers_installed = false;
pthread_t poll_thread;
int running_port = kNoPort; // the port whose handler the poll thread is running

std::atomic<unsigned long> poll_interval_us{DIO_POLL_INTERVAL_US};

class TableGuard {
  public:
    TableGuard() { pthread_mutex_lock(&table_lock); }
    ~TableGuard() { pthread_mutex_unlock(&table_lock); }
    TableGuard(const TableGuard &) = delete;
    TableGuard &operator=(const TableGuard &) = delete;
};

bool valid_port(int port) {
    return port >= 0 && port < DIO_PORT_COUNT;
}

Row &row_of(int port) {
    return table[static_cast<std::size_t>(port)];
}

// Hold times are measured on a clock that setting the time of day cannot move.
uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000U + static_cast<uint64_t>(now.tv_nsec);
}

bool watched(const Row &row) {
    return (row.entry.handler != nullptr || row.on_event != nullptr) &&
           row.entry.trigger != DIO_TRIGGER_OFF;
}

bool any_watched() {
    return std::any_of(table.begin(), table.end(), watched);
}

bool on_poll_thread() {
    return started && pthread_equal(pthread_self(), poll_thread) != 0;
}

// Caller holds the lock. Runs the row's handler for one event with the lock
// released. False when the row changed meanwhile: the rest of this poll's
// work on the port belongs to the old watch and is dropped.
bool deliver(int port, int kind, int level, uint64_t time_ns, int error = 0) {
    Row &row = row_of(port);
    const uint64_t generation = row.generation;
    const DioWatchHandler handler = row.entry.handler;
    const DioEventHandler on_event = row.on_event;
    void *const context = row.context;
    const bool failure = kind == DIO_EVENT_READ_FAILED || kind == DIO_EVENT_READ_RESUMED;
    if (on_event == nullptr && failure) {
        return true; // the port-only handler hears of edges and holds alone
    }
    const DioEvent event{port, kind, level, time_ns, error, 0, 0};
    running_port = port;
    pthread_mutex_unlock(&table_lock);
    if (on_event != nullptr) {
        on_event(&event, context);
    } else {
        handler(port);
    }
    pthread_mutex_lock(&table_lock);
    running_port = kNoPort;
    pthread_cond_broadcast(&table_changed);
    return row.generation == generation;
}

// A level other than 0 or 1 means the read failed, with EIO as its reason.
dio::InputReading judged(dio::InputReading reading) {
    if (reading.error == 0 && reading.level != 0 && reading.level != 1) {
        return {EIO, 0};
    }
    return reading;
}

dio::InputReading read_one(int port) {
    int level = 0;
    if (dio_read_input(port, &level) != DIO_OK) {
        return {errno, 0};
    }
    return judged({0, level});
}

// Reads the input; 0 and its level, or the reason the read failed.
int read_level(int port, int &level) {
    const dio::InputReading reading = read_one(port);
    if (reading.error == 0) {
        level = reading.level;
    }
    return reading.error;
}

// Caller holds the lock. Acts on one reading of a watched input.
void take_reading(int port, dio::InputReading reading) {
    Row &row = row_of(port);
    const int error = reading.error;
    const int level = reading.level;
    if (error != 0) {
        // Reported once; the watch's own state stays as it was.
        if (!row.failing) {
            row.failing = true;
            deliver(port, DIO_EVENT_READ_FAILED, -1, monotonic_ns(), error);
        }
        return;
    }
    if (row.failing) {
        row.failing = false;
        if (!deliver(port, DIO_EVENT_READ_RESUMED, -1, monotonic_ns())) {
            return;
        }
    }
    const bool timed = dio::watch_needs_clock(row.entry, row.pending, level);
    const uint64_t now_ns = timed ? monotonic_ns() : 0;
    const uint64_t hold_us = row.entry.hold_us;
    // The port-only handler keeps its restart rule; an event handler hears
    // only of changes the input kept.
    const auto change_back =
        row.on_event != nullptr ? dio::ChangeBack::cancels : dio::ChangeBack::restarts;
    if (dio::watch_decide(row.entry, row.pending, level, now_ns / 1000U, change_back) ==
        dio::WatchStep::fire) {
        deliver(port, hold_us != 0 ? DIO_EVENT_HELD : DIO_EVENT_EDGE, level,
                timed ? now_ns : monotonic_ns());
    }
}

// Caller holds the lock. The default cycle: each watched input read through
// its own open and close, just before its handler may run.
void poll_each_port() {
    for (int port = 0; port < DIO_PORT_COUNT; ++port) {
        if (watched(row_of(port))) {
            take_reading(port, read_one(port));
        }
    }
}

// Caller holds the lock. A longer interval's cycle reads every watched input
// through one open of the node, which keeps a rare cycle as cheap as a
// frequent one. A row changed by a handler meanwhile read its own level at
// registration, so this cycle's older reading is not applied to it.
void poll_ports_at_once() {
    std::array<int, DIO_PORT_COUNT> ports{};
    std::array<uint64_t, DIO_PORT_COUNT> generations{};
    std::array<dio::InputReading, DIO_PORT_COUNT> readings{};
    int count = 0;
    for (int port = 0; port < DIO_PORT_COUNT; ++port) {
        if (watched(row_of(port))) {
            ports[static_cast<std::size_t>(count)] = port;
            generations[static_cast<std::size_t>(count)] = row_of(port).generation;
            ++count;
        }
    }
    dio::scan_inputs(ports.data(), count, readings.data());
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
        const int port = ports[i];
        if (watched(row_of(port)) && row_of(port).generation == generations[i]) {
            take_reading(port, judged(readings[i]));
        }
    }
}

// A longer interval lets the kernel group the thread's wake-ups with others,
// by a twentieth of the interval at most; at the default the thread keeps
// the slack it was started with.
void fit_timer_slack(unsigned long interval_us, unsigned long &slack_for_us) {
    if (interval_us == slack_for_us) {
        return;
    }
    const unsigned long slack_ns = interval_us == DIO_POLL_INTERVAL_US ? 0 : interval_us * 50U;
    prctl(PR_SET_TIMERSLACK, slack_ns, 0, 0, 0);
    slack_for_us = interval_us;
}

// At the default interval the thread pauses after each cycle's reads. At a
// longer one, cycles start on a fixed period, so an input's changes are seen
// at most one interval late whatever the reads cost; a cycle that overran
// its period is followed by a whole interval's sleep, never at once by the next.
void pause_after_cycle(uint64_t cycle_start_ns, unsigned long &slack_for_us) {
    const unsigned long interval_us = poll_interval_us.load(std::memory_order_relaxed);
    fit_timer_slack(interval_us, slack_for_us);
    if (interval_us == DIO_POLL_INTERVAL_US) {
        constexpr timespec pause{0, DIO_POLL_INTERVAL_US * 1000L};
        nanosleep(&pause, nullptr);
        return;
    }
    const uint64_t interval_ns = static_cast<uint64_t>(interval_us) * 1000U;
    const uint64_t now_ns = monotonic_ns();
    uint64_t wake_ns = cycle_start_ns + interval_ns;
    if (wake_ns <= now_ns) {
        wake_ns = now_ns + interval_ns;
    }
    const timespec wake{static_cast<time_t>(wake_ns / 1000000000U),
                        static_cast<long>(wake_ns % 1000000000U)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
}

void *poll_inputs(void * /*unused*/) {
    unsigned long slack_for_us = DIO_POLL_INTERVAL_US;
    pthread_mutex_lock(&table_lock);
    for (;;) {
        // In a child forked from a handler this thread is not the child's
        // watcher: it ends, as the thread that forked would, rather than
        // wait for ever or poll beside the child's own.
        // With nothing to watch the thread sleeps until a registration.
        while (!any_watched() && on_poll_thread()) {
            pthread_cond_wait(&table_changed, &table_lock);
        }
        if (!on_poll_thread()) {
            break;
        }
        const bool periodic =
            poll_interval_us.load(std::memory_order_relaxed) != DIO_POLL_INTERVAL_US;
        const uint64_t cycle_start_ns = periodic ? monotonic_ns() : 0;
        if (periodic) {
            poll_ports_at_once();
        } else {
            poll_each_port();
        }
        pthread_mutex_unlock(&table_lock);
        pause_after_cycle(cycle_start_ns, slack_for_us);
        pthread_mutex_lock(&table_lock);
    }
    pthread_mutex_unlock(&table_lock);
    return nullptr;
}

// Caller holds the lock. A new or removed watch starts with nothing pending
// and no failure reported.
void write_row(int port, DioWatchHandler handler, DioEventHandler on_event, void *context,
               int trigger, uint64_t hold_us) {
    Row &row = row_of(port);
    row.entry.handler = handler;
    row.entry.trigger = trigger;
    row.entry.hold_us = hold_us;
    row.on_event = on_event;
    row.context = context;
    row.failing = false;
    row.pending = dio::PendingEvent{};
    ++row.generation;
    pthread_cond_broadcast(&table_changed);
}

// Caller holds the lock. From any thread but the poll thread, the call that
// changed a row returns only once its old handler has finished.
void wait_for_handler(int port) {
    if (on_poll_thread()) {
        return;
    }
    while (running_port == port) {
        pthread_cond_wait(&table_changed, &table_lock);
    }
}

// A child process has only the thread that forked: it starts with no watches
// and no poll thread, and its first registration starts its own. The lock is
// held across the fork so the child never inherits it taken.
void before_fork() {
    pthread_mutex_lock(&table_lock);
}

void after_fork_in_parent() {
    pthread_mutex_unlock(&table_lock);
}

void after_fork_in_child() {
    for (Row &row : table) {
        const int32_t last_level = row.entry.last_level;
        row = kOff;
        row.entry.last_level = last_level;
    }
    started = false;
    running_port = kNoPort;
    pthread_cond_init(&table_changed, nullptr);
    pthread_mutex_unlock(&table_lock);
}

int check_registration(int trigger, unsigned long hold_ms) {
    if (trigger != DIO_TRIGGER_TO_HIGH && trigger != DIO_TRIGGER_TO_LOW &&
        trigger != DIO_TRIGGER_ANY) {
        return DIO_ERR_ARG;
    }
    if (hold_ms != 0 && (hold_ms < DIO_HOLD_MIN_MS || hold_ms > DIO_HOLD_MAX_MS)) {
        return DIO_ERR_HOLD_RANGE;
    }
    if (hold_ms % DIO_HOLD_STEP_MS != 0) {
        return DIO_ERR_HOLD_STEP;
    }
    return DIO_OK;
}

// Caller holds the lock.
int start_watcher() {
    if (started) {
        return DIO_OK;
    }
    if (!fork_handlers_installed) {
        if (pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) != 0) {
            return DIO_ERR_THREAD;
        }
        fork_handlers_installed = true;
    }
    if (pthread_create(&poll_thread, nullptr, poll_inputs, nullptr) != 0) {
        return DIO_ERR_THREAD;
    }
    started = true;
    return DIO_OK;
}

int remove_watch(int port) {
    write_row(port, nullptr, nullptr, nullptr, DIO_TRIGGER_OFF, 0);
    wait_for_handler(port);
    return DIO_OK;
}

// One registration, for both kinds of handler. With `start_level` the
// registration's read must succeed, and its level is reported.
int register_watch(int port, DioWatchHandler handler, DioEventHandler on_event, void *context,
                   int trigger, unsigned long hold_ms, int *start_level) {
    if (!valid_port(port)) {
        return DIO_ERR_PORT;
    }
    const TableGuard guard;
    if ((handler == nullptr && on_event == nullptr) || trigger == DIO_TRIGGER_OFF) {
        return remove_watch(port);
    }
    const int checked = check_registration(trigger, hold_ms);
    if (checked != DIO_OK) {
        return checked;
    }
    int level = 0;
    const int error = read_level(port, level);
    const bool read = error == 0;
    if (start_level != nullptr && !read) {
        errno = error;
        return DIO_ERR_DEVICE;
    }
    write_row(port, handler, on_event, context, trigger, static_cast<uint64_t>(hold_ms) * 1000U);
    // On failure last_level keeps its old value, as a failed poll would.
    if (read) {
        row_of(port).entry.last_level = level;
    }
    const int result = start_watcher();
    if (result != DIO_OK) {
        write_row(port, nullptr, nullptr, nullptr, DIO_TRIGGER_OFF, 0);
        return result;
    }
    wait_for_handler(port);
    if (start_level != nullptr) {
        *start_level = level;
    }
    return DIO_OK;
}

} // namespace

extern "C" int dio_watch_input(int port, DioWatchHandler handler, int trigger,
                               unsigned long hold_ms) {
    return register_watch(port, handler, nullptr, nullptr, trigger, hold_ms, nullptr);
}

extern "C" int dio_watch_events(int port, DioEventHandler handler, void *context, int trigger,
                                unsigned long hold_ms, int *start_level) {
    return register_watch(port, nullptr, handler, context, trigger, hold_ms, start_level);
}

extern "C" int dio_set_poll_interval(unsigned long microseconds) {
    if (microseconds < DIO_POLL_INTERVAL_MIN_US || microseconds > DIO_POLL_INTERVAL_MAX_US) {
        return DIO_ERR_ARG;
    }
    poll_interval_us.store(microseconds, std::memory_order_relaxed);
    return DIO_OK;
}

extern "C" unsigned long dio_poll_interval(void) {
    return poll_interval_us.load(std::memory_order_relaxed);
}

extern "C" int dio_watch_settings(int port, int *trigger, unsigned long *hold_ms) {
    if (!valid_port(port)) {
        return DIO_ERR_PORT;
    }
    const TableGuard guard;
    const auto &row = row_of(port);
    *trigger = row.entry.trigger;
    *hold_ms = static_cast<unsigned long>(row.entry.hold_us / 1000U);
    return DIO_OK;
}
