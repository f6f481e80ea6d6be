// One event queue of the DIO library, for Python: the queue behind a Watcher
// and behind each callback of watch(). The library's poll thread fills it and
// runs no Python code; Python threads read it, waiting with the GIL released.
#ifndef LINEIO_PYTHON_QUEUE_H
#define LINEIO_PYTHON_QUEUE_H

#include "dio.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <pybind11/pybind11.h>

namespace lineio_python {

// What a queue watches: the chosen inputs, their edges, hold time, capacity
// and poll interval, checked before anything reaches the device.
struct QueueSettings {
    std::uint32_t inputs;
    int trigger;
    unsigned long hold_ms;
    std::uint32_t capacity;
    std::uint32_t poll_interval_us; // 0: the process's interval
};

// The class events are made of: Event(port, level, edge, kind, time_ns,
// errno, sequence, lost, reported_level).
void set_event_type(const pybind11::object &type);

// The main thread's ident: a wait there wakes now and then for signals.
void set_main_thread(unsigned long ident);

// Events stay in the library's queue until a read takes them, one at a
// time, so its descriptor is readable exactly while a read would return an
// event. A close moves what waits there into this object, so that it can
// still be read. The lock is never held across a wait, a library call or
// any Python code, so no thread (nor the garbage collector closing a queue)
// waits for it long.
class Queue {
  public:
    // Opens the library's queue: ValueError for bad settings, DeviceError
    // when an input cannot be read, RuntimeError when the poll thread cannot
    // start.
    explicit Queue(const QueueSettings &settings);
    ~Queue();
    Queue(const Queue &) = delete;
    Queue &operator=(const Queue &) = delete;

    // The next event, waiting up to `timeout` seconds (None: for ever); None
    // at the time-out, or at once when closed and nothing is left.
    pybind11::object read(const pybind11::object &timeout);

    // Up to `max` events that wait now, never waiting.
    pybind11::list take(unsigned max);

    // The queue's descriptor; -1 once a close has begun.
    int fileno();

    // A duplicate of the descriptor (close-on-exec) for the caller to poll
    // and close; -1 once a close has begun.
    int duplicate_fd();

    // Events lost to a full queue since it opened.
    std::uint64_t lost();

    // True once a close has begun.
    bool closed();

    // Stops watching and closes the descriptor; what was queued stays
    // readable. True for the call that closed it. In a child made by fork
    // the parent's queue is closed already: only the child's copy goes.
    bool close();

    // The number of queues open in this process, for tests.
    static long open_count();

  private:
    enum class Fetch { events, timed_out, closed };
    bool forked() const;
    // Moves up to `max` events from the library into `events`, their number
    // into `count`; a wait (timeout_ms other than 0) releases the GIL.
    Fetch fetch(DioEvent *events, unsigned max, int timeout_ms, unsigned &count);
    // The event to hand out for one a waiting read took from the library:
    // a close while that read waited for the GIL may have moved later events
    // here, and then the earliest of them all goes first.
    DioEvent in_order(const DioEvent &event);
    bool pop(DioEvent &event);
    // In a child made by fork: gives back the child's copy of the parent's
    // queue (its descriptor and memory) once.
    void release_inherited();

    std::mutex lock_;
    std::deque<DioEvent> waiting_; // moved here by a close, not yet read; by sequence
    int handle_ = 0;
    int fd_ = -1;
    std::uint64_t generation_; // the process's fork generation at the open
    std::uint64_t lost_at_close_ = 0;
    bool closing_ = false;  // a close has begun: no descriptor is handed out
    bool ended_ = false;    // the library's queue is closed
    bool released_ = false; // the child's copy of an inherited queue is given back
};

// In a child made by fork, the parent's queues are not the child's: they
// read as closed there, and their locks are never taken.
void after_fork_in_child(unsigned long main_ident);

} // namespace lineio_python

#endif
