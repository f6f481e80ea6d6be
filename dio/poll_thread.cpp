// The poll thread: one cycle reads every watched input once, stamping each
// reading, and hands the reading to every watch of that input; then the
// thread sleeps until the next cycle is due, or until a change of what is
// watched or of an interval makes it plan again.
#include "dio.h"
#include "input_scan.h"
#include "watcher.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <sys/prctl.h>

namespace dio {

pthread_mutex_t watcher_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Guarded by watcher_lock. Statically initialised, so a first registration
// may race any other call from any thread.
pthread_cond_t poll_wake = PTHREAD_COND_INITIALIZER; // something to plan again for
bool started = false;
bool fork_handlers_installed = false;
pthread_t poll_thread;
// Set on the thread running poll_inputs, cleared in a child forked from it:
// a thread asks about itself, so no lock is needed.
thread_local bool is_poll_thread = false;

std::atomic<unsigned long> process_interval{DIO_POLL_INTERVAL_US};

unsigned watched_inputs() {
    return rows_watched() | queues_watched();
}

// The shortest interval any watch or queue asks for; the process's interval
// stands for those that ask for none.
unsigned long planned_interval() {
    const unsigned long fallback = process_interval_us();
    const unsigned long rows = rows_interval(fallback);
    const unsigned long queues = queues_interval(fallback);
    if (rows == 0 || queues == 0) {
        return rows != 0 ? rows : (queues != 0 ? queues : fallback);
    }
    return rows < queues ? rows : queues;
}

// Caller holds the lock. Hands one reading to the queues, which take it at
// once, then to the handler watches, which may release the lock.
void take_reading(int port, const InputReading &reading) {
    queues_take_reading(port, reading);
    rows_take_reading(port, reading);
}

// Caller holds the lock. The default cycle: each watched input read through
// its own open and close, just before its watches judge it. A handler may
// change what is watched meanwhile, so the set is looked at again per input.
void read_each_input() {
    for (int port = 0; port < DIO_PORT_COUNT; ++port) {
        if ((watched_inputs() & (1U << port)) != 0) {
            InputReading reading{};
            scan_inputs(&port, 1, &reading);
            take_reading(port, reading);
        }
    }
}

// Caller holds the lock. A longer interval's cycle reads every watched input
// through one open of the node, which keeps a rare cycle as cheap as a
// frequent one. Each reading carries its own stamps, so a reading judged
// after another input's slow handler is judged at the time it was made.
void read_inputs_at_once(unsigned watched) {
    std::array<int, DIO_PORT_COUNT> ports{};
    std::array<InputReading, DIO_PORT_COUNT> readings{};
    int count = 0;
    for (int port = 0; port < DIO_PORT_COUNT; ++port) {
        if ((watched & (1U << port)) != 0) {
            ports[static_cast<std::size_t>(count++)] = port;
        }
    }
    scan_inputs(ports.data(), count, readings.data());
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
        take_reading(ports[i], readings[i]);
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

// When the next cycle is due. At the default interval the thread pauses
// after each cycle's reads. At a longer one, cycles start on a fixed period,
// so an input's changes are seen at most one interval late whatever the
// reads and handlers cost; a cycle that overran its period is followed by a
// whole interval's sleep, never at once by the next.
uint64_t next_cycle_ns(unsigned long interval_us, uint64_t start_ns, uint64_t end_ns) {
    const uint64_t interval_ns = static_cast<uint64_t>(interval_us) * 1000U;
    if (interval_us == DIO_POLL_INTERVAL_US || start_ns + interval_ns <= end_ns) {
        return end_ns + interval_ns;
    }
    return start_ns + interval_ns;
}

// Caller holds the lock, which the sleep releases. A change wakes the thread,
// which plans the same cycle's successor again with the new interval, so a
// shorter one takes effect at once.
void sleep_until_due(uint64_t start_ns, unsigned long &slack_for_us) {
    const uint64_t end_ns = monotonic_ns();
    for (;;) {
        if (watched_inputs() == 0 || !on_poll_thread()) {
            return;
        }
        const unsigned long interval_us = planned_interval();
        fit_timer_slack(interval_us, slack_for_us);
        const uint64_t due_ns = next_cycle_ns(interval_us, start_ns, end_ns);
        const timespec due{static_cast<time_t>(due_ns / 1000000000U),
                           static_cast<long>(due_ns % 1000000000U)};
        if (pthread_cond_clockwait(&poll_wake, &watcher_lock, CLOCK_MONOTONIC, &due) == ETIMEDOUT) {
            return;
        }
    }
}

void *poll_inputs(void * /*unused*/) {
    unsigned long slack_for_us = DIO_POLL_INTERVAL_US;
    is_poll_thread = true;
    pthread_mutex_lock(&watcher_lock);
    for (;;) {
        // In a child forked from a handler this thread is not the child's
        // watcher: it ends, as the thread that forked would, rather than
        // wait for ever or poll beside the child's own.
        // With nothing to watch the thread sleeps until a registration.
        while (watched_inputs() == 0 && on_poll_thread()) {
            pthread_cond_wait(&poll_wake, &watcher_lock);
        }
        if (!on_poll_thread()) {
            break;
        }
        const uint64_t start_ns = monotonic_ns();
        if (planned_interval() == DIO_POLL_INTERVAL_US) {
            read_each_input();
        } else {
            read_inputs_at_once(watched_inputs());
        }
        sleep_until_due(start_ns, slack_for_us);
    }
    pthread_mutex_unlock(&watcher_lock);
    return nullptr;
}

// A child process has only the thread that forked: it starts with no watches
// and no poll thread, and its first registration starts its own. The locks
// are held across the fork so the child never inherits one taken.
void before_fork() {
    pthread_mutex_lock(&watcher_lock);
    queues_before_fork();
}

void after_fork_in_parent() {
    queues_after_fork_in_parent();
    pthread_mutex_unlock(&watcher_lock);
}

void after_fork_in_child() {
    rows_after_fork_in_child();
    queues_after_fork_in_child();
    started = false;
    is_poll_thread = false;
    pthread_cond_init(&poll_wake, nullptr);
    pthread_mutex_unlock(&watcher_lock);
}

} // namespace

unsigned long process_interval_us() {
    return process_interval.load(std::memory_order_relaxed);
}

bool on_poll_thread() {
    return is_poll_thread;
}

void watcher_changed() {
    pthread_cond_broadcast(&poll_wake);
}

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

} // namespace dio

extern "C" int dio_set_poll_interval(unsigned long microseconds) {
    if (microseconds < DIO_POLL_INTERVAL_MIN_US || microseconds > DIO_POLL_INTERVAL_MAX_US) {
        return DIO_ERR_ARG;
    }
    const dio::WatcherGuard guard;
    dio::process_interval.store(microseconds, std::memory_order_relaxed);
    dio::watcher_changed();
    return DIO_OK;
}

extern "C" unsigned long dio_poll_interval(void) {
    return dio::process_interval_us();
}
