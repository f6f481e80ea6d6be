// The handler watches: one row per input, its registration, and the calls of
// its handler from the poll thread.
//
// Handlers run on the poll thread without the lock, so they may call every
// watch call. A registration from any other thread waits until no handler of
// the row it changes is running, and each row carries a generation that
// every registration and removal bumps, so an event decided before one never
// reaches the handler it replaced. A change of a watch's settings in place
// keeps its handler, and so its generation.
#include "dio.h"
#include "input_scan.h"
#include "watcher.h"

#include <array>
#include <cerrno>

namespace dio {

namespace {

constexpr int kNoPort = -1;

struct Row {
    DioWatchHandler handler;  // set by dio_watch_input
    DioEventHandler on_event; // set instead by dio_watch_events
    void *context;
    InputWatch watch;
    uint64_t generation;       // bumped by every registration and removal
    uint64_t since_ns;         // readings begun before this belong to an older watch
    unsigned long interval_us; // asked for by dio_watch_poll_interval; 0: none
};

// A row never registered: its last level is 1 until a registration reads one.
constexpr Row kOff{nullptr, nullptr, nullptr, {{nullptr, DIO_TRIGGER_OFF, 1, 0}, {}, false, true},
                   0,       0,       0};

// The port-only handler keeps its original rule: a hold counts as reached
// DIO_HOLD_SLACK_US early, a change back restarts a DIO_TRIGGER_ANY wait, and
// failed reads are no events. Event handlers hear of changes the input kept
// for the whole hold, and of failed reads.
constexpr WatchRules kPortOnlyRules{ChangeBack::restarts, DIO_HOLD_SLACK_US, false};
constexpr WatchRules kEventRules{ChangeBack::cancels, 0, true};

// Guarded by watcher_lock.
pthread_cond_t row_changed = PTHREAD_COND_INITIALIZER; // a row changed, or a handler returned
std::array<Row, DIO_PORT_COUNT> table = {kOff, kOff, kOff, kOff};
int running_port = kNoPort;      // the port whose handler the poll thread is running
bool running_events = false;     // that handler is an event handler, with a context
void *running_context = nullptr; // its context

// The context of the event handler this thread is running. A thread's own,
// so a child forked from inside a handler still knows it is in one.
thread_local void *own_context = nullptr;

bool valid_port(int port) {
    return port >= 0 && port < DIO_PORT_COUNT;
}

Row &row_of(int port) {
    return table[static_cast<std::size_t>(port)];
}

bool watched(const Row &row) {
    return (row.handler != nullptr || row.on_event != nullptr) &&
           row.watch.entry.trigger != DIO_TRIGGER_OFF;
}

// Caller holds the lock. Runs the row's handler for one event with the lock
// released. False when the row changed meanwhile: the rest of this reading's
// events belong to the old watch and are dropped.
bool deliver(int port, const DioEvent &event) {
    Row &row = row_of(port);
    const uint64_t generation = row.generation;
    const DioWatchHandler handler = row.handler;
    const DioEventHandler on_event = row.on_event;
    void *const context = row.context;
    running_port = port;
    running_events = on_event != nullptr;
    running_context = context;
    pthread_mutex_unlock(&watcher_lock);
    if (on_event != nullptr) {
        own_context = context;
        on_event(&event, context);
        own_context = nullptr;
    } else {
        handler(port);
    }
    pthread_mutex_lock(&watcher_lock);
    running_port = kNoPort;
    running_events = false;
    running_context = nullptr;
    pthread_cond_broadcast(&row_changed);
    return row.generation == generation;
}

// Caller holds the lock. A new or removed watch starts with nothing pending,
// no failure reported and no interval of its own.
void write_row(int port, DioWatchHandler handler, DioEventHandler on_event, void *context,
               int trigger, uint64_t hold_us) {
    Row &row = row_of(port);
    row.handler = handler;
    row.on_event = on_event;
    row.context = context;
    row.watch.entry.trigger = trigger;
    row.watch.entry.hold_us = hold_us;
    row.watch.pending = PendingEvent{};
    row.watch.failing = false;
    row.interval_us = 0;
    ++row.generation;
    pthread_cond_broadcast(&row_changed);
    watcher_changed();
}

// Caller holds the lock. From any thread but the poll thread, the call that
// changed a row returns only once its old handler has finished.
void wait_for_handler(int port) {
    if (on_poll_thread()) {
        return;
    }
    while (running_port == port) {
        pthread_cond_wait(&row_changed, &watcher_lock);
    }
}

// Caller holds the lock. The same for the event handler registered with
// `context`, whether or not it is still the port's.
void wait_for_context(const void *context) {
    if (on_poll_thread()) {
        return;
    }
    while (running_port != kNoPort && running_events && running_context == context) {
        pthread_cond_wait(&row_changed, &watcher_lock);
    }
}

// Caller holds the lock. Whether the port's watch is the event handler
// registered with `context`.
bool registered_with(int port, const void *context) {
    const Row &row = row_of(port);
    return watched(row) && row.on_event != nullptr && row.context == context;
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

int remove_watch(int port) {
    write_row(port, nullptr, nullptr, nullptr, DIO_TRIGGER_OFF, 0);
    wait_for_handler(port);
    return DIO_OK;
}

// What a registration may do to a watch the port already has.
enum class Existing { replace, refuse };

bool claimed(int port) {
    const WatcherGuard guard;
    return watched(row_of(port));
}

// One registration, for both kinds of handler. With `start_level` the
// registration's read must succeed, and its level is reported. The read is
// made before the lock is taken, so a slow device holds up no other watch
// call and not the poll thread; the row's start time then leaves out the
// poll thread's readings begun before it.
int register_watch(int port, DioWatchHandler handler, DioEventHandler on_event, void *context,
                   int trigger, unsigned long hold_ms, int *start_level,
                   Existing existing = Existing::replace) {
    if (!valid_port(port)) {
        return DIO_ERR_PORT;
    }
    const bool removal = (handler == nullptr && on_event == nullptr) || trigger == DIO_TRIGGER_OFF;
    if (removal && existing == Existing::refuse) {
        return DIO_ERR_ARG;
    }
    if (removal) {
        const WatcherGuard guard;
        return remove_watch(port);
    }
    const int checked = check_registration(trigger, hold_ms);
    if (checked != DIO_OK) {
        return checked;
    }
    if (existing == Existing::refuse && claimed(port)) {
        return DIO_ERR_BUSY; // the device is not even read
    }
    InputReading reading{};
    scan_inputs(&port, 1, &reading);
    const bool read = reading.error == 0 && (reading.level == 0 || reading.level == 1);
    if (start_level != nullptr && !read) {
        errno = reading.error != 0 ? reading.error : EIO;
        return DIO_ERR_DEVICE;
    }
    const WatcherGuard guard;
    // Judged again under the hold of the lock that writes the row, so the
    // input is still free when it is written.
    if (existing == Existing::refuse && watched(row_of(port))) {
        return DIO_ERR_BUSY;
    }
    write_row(port, handler, on_event, context, trigger, static_cast<uint64_t>(hold_ms) * 1000U);
    Row &row = row_of(port);
    row.since_ns = reading.to_ns;
    // On failure last_level keeps its old value, as a failed poll would.
    if (read) {
        row.watch.entry.last_level = reading.level;
    }
    const int result = start_watcher();
    if (result != DIO_OK) {
        write_row(port, nullptr, nullptr, nullptr, DIO_TRIGGER_OFF, 0);
        return result;
    }
    wait_for_handler(port);
    if (start_level != nullptr) {
        *start_level = reading.level;
    }
    return DIO_OK;
}

} // namespace

unsigned rows_watched() {
    unsigned inputs = 0;
    for (int port = 0; port < DIO_PORT_COUNT; ++port) {
        if (watched(row_of(port))) {
            inputs |= 1U << port;
        }
    }
    return inputs;
}

unsigned long rows_interval(unsigned long fallback) {
    unsigned long shortest = 0;
    for (const Row &row : table) {
        if (watched(row)) {
            const unsigned long asked = row.interval_us != 0 ? row.interval_us : fallback;
            shortest = shortest == 0 || asked < shortest ? asked : shortest;
        }
    }
    return shortest;
}

void rows_take_reading(int port, const InputReading &reading) {
    const Row &row = row_of(port);
    // A row registered since the reading began read its own level then.
    if (!watched(row) || reading.from_ns < row.since_ns) {
        return;
    }
    const Judged judged = judge_reading(
        row_of(port).watch, row.on_event != nullptr ? kEventRules : kPortOnlyRules, port, reading);
    for (int i = 0; i < judged.count; ++i) {
        if (!deliver(port, judged.events[i])) {
            return;
        }
    }
}

void rows_after_fork_in_child() {
    for (Row &row : table) {
        const int32_t last_level = row.watch.entry.last_level;
        row = kOff;
        row.watch.entry.last_level = last_level;
    }
    running_port = kNoPort;
    running_events = false;
    running_context = nullptr;
    pthread_cond_init(&row_changed, nullptr);
}

} // namespace dio

extern "C" int dio_watch_input(int port, DioWatchHandler handler, int trigger,
                               unsigned long hold_ms) {
    return dio::register_watch(port, handler, nullptr, nullptr, trigger, hold_ms, nullptr);
}

extern "C" int dio_watch_events(int port, DioEventHandler handler, void *context, int trigger,
                                unsigned long hold_ms, int *start_level) {
    return dio::register_watch(port, nullptr, handler, context, trigger, hold_ms, start_level);
}

extern "C" int dio_watch_settings(int port, int *trigger, unsigned long *hold_ms) {
    if (!dio::valid_port(port)) {
        return DIO_ERR_PORT;
    }
    if (trigger == nullptr || hold_ms == nullptr) {
        return DIO_ERR_ARG;
    }
    const dio::WatcherGuard guard;
    const auto &entry = dio::row_of(port).watch.entry;
    *trigger = entry.trigger;
    *hold_ms = static_cast<unsigned long>(entry.hold_us / 1000U);
    return DIO_OK;
}

extern "C" int dio_watch_poll_interval(int port, unsigned long microseconds) {
    if (!dio::valid_port(port)) {
        return DIO_ERR_PORT;
    }
    if (microseconds != 0 &&
        (microseconds < DIO_POLL_INTERVAL_MIN_US || microseconds > DIO_POLL_INTERVAL_MAX_US)) {
        return DIO_ERR_ARG;
    }
    const dio::WatcherGuard guard;
    dio::Row &row = dio::row_of(port);
    if (!dio::watched(row)) {
        return DIO_ERR_CLOSED;
    }
    row.interval_us = microseconds;
    dio::watcher_changed();
    return DIO_OK;
}

extern "C" int dio_watch_claim(int port, DioEventHandler handler, void *context, int trigger,
                               unsigned long hold_ms, int *start_level) {
    return dio::register_watch(port, nullptr, handler, context, trigger, hold_ms, start_level,
                               dio::Existing::refuse);
}

extern "C" int dio_watch_change(int port, const void *context, int trigger, unsigned long hold_ms) {
    if (!dio::valid_port(port)) {
        return DIO_ERR_PORT;
    }
    if (trigger != DIO_TRIGGER_OFF) {
        const int checked = dio::check_registration(trigger, hold_ms);
        if (checked != DIO_OK) {
            return checked;
        }
    }
    const dio::WatcherGuard guard;
    const bool registered = dio::registered_with(port, context);
    if (trigger == DIO_TRIGGER_OFF) {
        if (registered) {
            dio::write_row(port, nullptr, nullptr, nullptr, DIO_TRIGGER_OFF, 0);
        }
        // Replaced by another registration from inside its own handler, it
        // may still run.
        dio::wait_for_context(context);
        return registered ? DIO_OK : DIO_ERR_CLOSED;
    }
    if (!registered) {
        return DIO_ERR_CLOSED;
    }
    dio::InputWatch &watch = dio::row_of(port).watch;
    dio::change_watch(watch.entry, watch.pending, trigger, static_cast<uint64_t>(hold_ms) * 1000U);
    return DIO_OK;
}

extern "C" int dio_watch_context(int port, void **context) {
    if (!dio::valid_port(port)) {
        return DIO_ERR_PORT;
    }
    if (context == nullptr) {
        return DIO_ERR_ARG;
    }
    const dio::WatcherGuard guard;
    const dio::Row &row = dio::row_of(port);
    *context = dio::watched(row) && row.on_event != nullptr ? row.context : nullptr;
    return DIO_OK;
}

extern "C" int dio_watch_running(void **context) {
    if (context == nullptr) {
        return DIO_ERR_ARG;
    }
    *context = dio::own_context;
    return DIO_OK;
}
