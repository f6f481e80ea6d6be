// The watcher's core, shared by the handler watches (watch.cpp), the event
// queues (queue.cpp) and the poll thread (poll_thread.cpp).
//
// Locks, always taken in this order: the watcher lock (the handler rows, the
// poll thread's start and its sleep), the queue list's lock (every queue's
// watching state), then one queue's own lock (its events and readers).
// Handlers run on the poll thread with none of them held. A registration
// or a queue open reads the device before it takes any of them.
#ifndef DIO_WATCHER_H
#define DIO_WATCHER_H

#include "watch_rule.h"

#include <pthread.h>

namespace dio {

extern pthread_mutex_t watcher_lock;

class WatcherGuard {
  public:
    WatcherGuard() { pthread_mutex_lock(&watcher_lock); }
    ~WatcherGuard() { pthread_mutex_unlock(&watcher_lock); }
    WatcherGuard(const WatcherGuard &) = delete;
    WatcherGuard &operator=(const WatcherGuard &) = delete;
};

// The caller holds the watcher lock. Starts the poll thread unless it runs: DIO_OK or
// DIO_ERR_THREAD.
int start_watcher();
// What the poll thread watches, or the interval asked for, changed: it
// plans again at once rather than after its current sleep.
void watcher_changed();
// Whether the calling thread is the poll thread (running a handler); any
// thread may ask, with or without the lock.
bool on_poll_thread();

// The interval set by dio_set_poll_interval, for those that ask for none.
unsigned long process_interval_us();

// Bit masks of the inputs with a watch; the shortest interval asked for,
// `fallback` standing for none, or 0 when nothing is watched. The caller
// holds the watcher lock.
unsigned rows_watched();
unsigned long rows_interval(unsigned long fallback);
unsigned queues_watched();
unsigned long queues_interval(unsigned long fallback);

// One reading of input `port`, for every watch of it. The caller holds the
// watcher lock; rows_take_reading releases it while a handler runs.
void queues_take_reading(int port, const InputReading &reading);
void rows_take_reading(int port, const InputReading &reading);

// A child process has only the thread that forked. The caller holds the
// watcher lock; queues_before_fork takes the queues' locks and the two
// after-fork calls release them (in the child: make them new).
void queues_before_fork();
void queues_after_fork_in_parent();
void queues_after_fork_in_child();
void rows_after_fork_in_child();

} // namespace dio

#endif
