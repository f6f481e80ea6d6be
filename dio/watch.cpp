// The input watcher: the watch table, its lock and the poll thread.
#include "dio.h"
#include "watch_rule.h"

#include <array>
#include <ctime>
#include <pthread.h>

namespace {

// Everything below is guarded by table_lock. Statically initialised, so a
// first registration may race any other call from any thread.
pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
std::array<DioWatchEntry, DIO_PORT_COUNT> table = {{
    {nullptr, DIO_TRIGGER_OFF, 1, 0},
    {nullptr, DIO_TRIGGER_OFF, 1, 0},
    {nullptr, DIO_TRIGGER_OFF, 1, 0},
    {nullptr, DIO_TRIGGER_OFF, 1, 0},
}};
std::array<dio::PendingEvent, DIO_PORT_COUNT> pending;
bool started = false;
pthread_t poll_thread;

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

// Hold times are measured on a clock that setting the time of day cannot move.
uint64_t monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000U +
           static_cast<uint64_t>(now.tv_nsec) / 1000U;
}

bool watched(const DioWatchEntry &row) {
    return row.handler != nullptr && row.trigger != DIO_TRIGGER_OFF;
}

void poll_port(int port) {
    auto &row = table[static_cast<std::size_t>(port)];
    auto &event = pending[static_cast<std::size_t>(port)];
    int level = 0;
    if (!watched(row) || dio_read_input(port, &level) != DIO_OK) {
        return;
    }
    const uint64_t now = dio::watch_needs_clock(row, event, level) ? monotonic_us() : 0;
    if (dio::watch_decide(row, event, level, now) == dio::WatchStep::fire) {
        row.handler(port);
    }
}

void *poll_inputs(void * /*unused*/) {
    for (;;) {
        {
            const TableGuard guard;
            for (int port = 0; port < DIO_PORT_COUNT; ++port) {
                poll_port(port);
            }
        }
        constexpr timespec pause{0, DIO_POLL_INTERVAL_US * 1000L};
        nanosleep(&pause, nullptr);
    }
    return nullptr;
}

// Caller holds the lock. A new or removed watch starts with nothing pending.
void write_row(int port, DioWatchHandler handler, int trigger, uint64_t hold_us) {
    auto &row = table[static_cast<std::size_t>(port)];
    row.handler = handler;
    row.trigger = trigger;
    row.hold_us = hold_us;
    pending[static_cast<std::size_t>(port)] = dio::PendingEvent{};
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
    if (pthread_create(&poll_thread, nullptr, poll_inputs, nullptr) != 0) {
        return DIO_ERR_THREAD;
    }
    started = true;
    return DIO_OK;
}

} // namespace

extern "C" int dio_watch_input(int port, DioWatchHandler handler, int trigger,
                               unsigned long hold_ms) {
    if (!valid_port(port)) {
        return DIO_ERR_PORT;
    }
    const TableGuard guard;
    if (handler == nullptr || trigger == DIO_TRIGGER_OFF) {
        write_row(port, nullptr, DIO_TRIGGER_OFF, 0);
        return DIO_OK;
    }
    const int checked = check_registration(trigger, hold_ms);
    if (checked != DIO_OK) {
        return checked;
    }
    write_row(port, handler, trigger, static_cast<uint64_t>(hold_ms) * 1000U);
    // On failure last_level keeps its old value, as a failed poll would.
    dio_read_input(port, &table[static_cast<std::size_t>(port)].last_level);
    const int result = start_watcher();
    if (result != DIO_OK) {
        write_row(port, nullptr, DIO_TRIGGER_OFF, 0);
    }
    return result;
}

extern "C" int dio_watch_settings(int port, int *trigger, unsigned long *hold_ms) {
    if (!valid_port(port)) {
        return DIO_ERR_PORT;
    }
    const TableGuard guard;
    const auto &row = table[static_cast<std::size_t>(port)];
    *trigger = row.trigger;
    *hold_ms = static_cast<unsigned long>(row.hold_us / 1000U);
    return DIO_OK;
}
