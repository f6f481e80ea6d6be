/*
 * Opens a library queue and turns its events into Python objects. While the queue is open, read()
 * and take() fetch straight from the library through fetch(), and waiting_ stays empty; close()
 * moves the remaining events into waiting_, where pop() finds them. The GIL orders most of this
 * work, while lock_ guards the members that a close changes. Each queue remembers the fork
 * generation it was opened in, so a child process can tell inherited queues from its own.
 */
#include "queue.h"

#include "device_error.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <fcntl.h>
#include <optional>
#include <stdexcept>

namespace py = pybind11;

namespace lineio_python {

namespace {

using Clock = std::chrono::steady_clock;

// Events moved from the library in one call: a burst costs one read.
constexpr unsigned kBatch = 64;

// A wait in the main thread wakes this often to run Python's signal
// handlers, so Ctrl-C ends a read that waits for ever.
constexpr int kSignalSliceMs = 100;

py::handle event_type; // set once at import, never released
// Goes up by one in a forked child, so a queue whose stored generation differs was opened by an
// ancestor process.
std::atomic<std::uint64_t> fork_generation{0};
std::atomic<unsigned long> main_thread{0};
std::atomic<long> open_queues{0};

// Indexed by the event's kind; the assertion below stops the build if the library's numbering no
// longer matches this order.
constexpr std::array<const char *, 5> kKinds{"edge", "held", "read_failed", "read_resumed", "lost"};
static_assert(DIO_EVENT_EDGE == 0 && DIO_EVENT_HELD == 1 && DIO_EVENT_READ_FAILED == 2 &&
              DIO_EVENT_READ_RESUMED == 3 && DIO_EVENT_LOST == 4);

bool has_level(const DioEvent &event) {
    return event.kind == DIO_EVENT_EDGE || event.kind == DIO_EVENT_HELD;
}

// Fields that do not apply stay None. An edge to level 1 on port 2 gives port 2, level 1, "rising"
// and "edge", with no error; an event whose port is outside 0 to 3 gets port None.
py::object event_object(const DioEvent &event) {
    py::object port = py::none();
    py::object level = py::none();
    py::object edge = py::none();
    py::object error = py::none();
    py::object reported = py::none();
    if (event.port >= 0 && event.port < DIO_PORT_COUNT) {
        port = py::int_(event.port);
    }
    if (has_level(event)) {
        level = py::int_(event.level);
        edge = py::str(event.level == 1 ? "rising" : "falling");
    } else if (event.kind == DIO_EVENT_READ_FAILED) {
        error = py::int_(event.error);
        // The driver's level can never be 0 when it is the reason.
        if (event.reported_level != 0) {
            reported = py::int_(event.reported_level);
        }
    }
    // The cast makes a negative kind very large, so the single bound check below catches both ends
    // and yields "unknown".
    const auto kind = static_cast<std::size_t>(event.kind);
    return event_type(port, level, edge, kind < kKinds.size() ? kKinds[kind] : "unknown",
                      event.time_ns, error, event.sequence, event.lost, reported);
}

// Once the open failed on a read: which chosen input fails, read again in
// port order, and why. Costs nothing on the path that works.
[[noreturn]] void raise_device_failure(std::uint32_t inputs, int error) {
    // Kept as the fallback: with inputs 1 and 3 chosen and both reading well on this second try,
    // the error names input 1 with the errno of the failed open.
    int first = -1;
    for (int port = 0; port < DIO_PORT_COUNT; ++port) {
        if ((inputs & (1U << port)) == 0) {
            continue;
        }
        first = first < 0 ? port : first;
        int level = 0;
        if (dio_read_input(port, &level) != DIO_OK) {
            raise_device("input", port, errno);
        }
        if (level != 0 && level != 1) {
            raise_odd_level("input", port, level);
        }
    }
    raise_device("input", first < 0 ? 0 : first, error);
}

[[noreturn]] void raise_open_failure(int result, int error, std::uint32_t inputs) {
    switch (result) {
    case DIO_ERR_DEVICE:
        raise_device_failure(inputs, error);
    case DIO_ERR_THREAD:
        throw std::runtime_error("the watcher's poll thread could not be started");
    case DIO_ERR_RESOURCE:
        // Put back because PyErr_SetFromErrno reads errno, which may have changed since the open,
        // for one when the GIL was taken back.
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    default:
        throw py::value_error("the library refused the queue's settings (result " +
                              std::to_string(result) + ")");
    }
}

// Fixes the end of the wait once, so the repeated short waits of read() do not stretch the
// timeout.
std::optional<Clock::time_point> deadline_of(const py::object &timeout) {
    if (timeout.is_none()) {
        return std::nullopt;
    }
    const double seconds = timeout.cast<double>();
    // NaN is refused by the package; anything beyond a year waits for ever.
    if (seconds > 365.0 * 24 * 3600) {
        return std::nullopt;
    }
    // A negative timeout counts as 0: read() looks once and returns.
    const auto left = std::chrono::duration<double>(seconds > 0 ? seconds : 0.0);
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(left);
}

// Milliseconds to wait for the deadline, rounded up: -1 for ever.
int wait_ms(const std::optional<Clock::time_point> &deadline) {
    if (!deadline) {
        return -1;
    }
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // Rounding 0.3 ms down would give 0, and read() would then spin with the GIL held until the
    // deadline; rounding up waits 1 ms.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // A 30-day timeout is 2592000000 ms, more than an int holds. The wait is cut to INT_MAX, and
    // the loop in read() waits for the rest.
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool in_main_thread() {
    return PyThread_get_thread_ident() == main_thread.load();
}

} // namespace

void set_event_type(const py::object &type) {
    // The handle counts its reference by hand: on the first call it is null and dec_ref does
    // nothing, later the previous class is given up.
    event_type.dec_ref();
    event_type = type;
    event_type.inc_ref();
}

void set_main_thread(unsigned long ident) {
    main_thread = ident;
}

Queue::Queue(const QueueSettings &settings) : generation_(fork_generation.load()) {
    const DioQueueConfig config{settings.inputs, settings.trigger, settings.hold_ms,
                                settings.capacity, settings.poll_interval_us};
    std::array<int, DIO_PORT_COUNT> levels{};
    int handle = 0;
    int result = 0;
    int error = 0;
    {
        const py::gil_scoped_release unlocked;
        result = dio_queue_open(&config, &handle, levels.data());
        error = errno;
    }
    // When this throws, the destructor does not run, so handle_ is set and the queue counted only
    // after a successful open.
    if (result != DIO_OK) {
        raise_open_failure(result, error, settings.inputs);
    }
    handle_ = handle;
    dio_queue_fd(handle, &fd_);
    ++open_queues;
}

Queue::~Queue() {
    // An inherited queue is left out of the count, which after_fork_in_child has reset to 0. For
    // the process's own queue, closing_ means that close() has already closed and counted it.
    if (forked()) {
        release_inherited();
    } else if (!closing_) {
        dio_queue_close(handle_);
        --open_queues;
    }
}

void Queue::release_inherited() {
    {
        const std::lock_guard guard(lock_);
        // In a child both close() and the destructor come here, so the flag makes the second a
        // no-op; ended_ covers a queue closed before the fork.
        if (released_ || ended_) {
            return;
        }
        released_ = true;
    }
    dio_queue_close(handle_);
}

bool Queue::forked() const {
    return generation_ != fork_generation.load();
}

bool Queue::pop(DioEvent &event) {
    const std::lock_guard guard(lock_);
    if (waiting_.empty()) {
        return false;
    }
    event = waiting_.front();
    waiting_.pop_front();
    return true;
}

Queue::Fetch Queue::fetch(DioEvent *events, unsigned max, int timeout_ms, unsigned &count) {
    int handle = 0;
    {
        const std::lock_guard guard(lock_);
        if (ended_) {
            return Fetch::closed;
        }
        // Copied so that the library call below runs without the lock; a close during that call
        // shows up as a failed result.
        handle = handle_;
    }
    count = 0;
    int result = 0;
    // A read that does not wait keeps the GIL, so no other Python thread can run between a look at
    // waiting_ and this call. The draining loop in close() relies on that.
    if (timeout_ms == 0) {
        result = dio_queue_read(handle, events, max, 0, &count);
    } else {
        const py::gil_scoped_release unlocked;
        result = dio_queue_read(handle, events, max, timeout_ms, &count);
    }
    if (result != DIO_OK) {
        return Fetch::closed; // closed meanwhile: what it held was moved here first
    }
    return count == 0 ? Fetch::timed_out : Fetch::events;
}

DioEvent Queue::in_order(const DioEvent &event) {
    const std::lock_guard guard(lock_);
    if (waiting_.empty()) {
        return event;
    }
    // Inserts by sequence, then hands out the front: event 8 arriving while 7 and 9 wait goes
    // between them, and 7 is returned. One goes in and one comes out, so nothing is lost.
    const auto later = std::upper_bound(
        waiting_.begin(), waiting_.end(), event.sequence,
        [](std::uint64_t sequence, const DioEvent &queued) { return sequence < queued.sequence; });
    waiting_.insert(later, event);
    const DioEvent first = waiting_.front();
    waiting_.pop_front();
    return first;
}

py::object Queue::read(const py::object &timeout) {
    const auto deadline = deadline_of(timeout);
    DioEvent event{};
    if (forked()) {
        return py::none();
    }
    // Each round looks at waiting_, then at the library. With a timeout of 0.25 s in the main
    // thread, the waits are about 100, 100 and 50 ms; in another thread it is one wait of 250 ms.
    for (;;) {
        if (pop(event)) {
            return event_object(event);
        }
        int wait = wait_ms(deadline);
        if (in_main_thread() && (wait < 0 || wait > kSignalSliceMs)) {
            wait = kSignalSliceMs;
        }
        // One event at a time: what stays in the library keeps the
        // descriptor readable.
        unsigned count = 0;
        switch (fetch(&event, 1, wait, count)) {
        case Fetch::events:
            return event_object(in_order(event));
        case Fetch::closed:
            // A close may have moved events into waiting_ while this thread waited, so they are
            // looked for before None is returned.
            return pop(event) ? event_object(event) : py::none();
        case Fetch::timed_out:
            // Runs pending signal handlers; a non-zero result means one raised, such as
            // KeyboardInterrupt, and that exception leaves the read.
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
            if (deadline && Clock::now() >= *deadline) {
                return py::none();
            }
            break;
        }
    }
}

py::list Queue::take(unsigned max) {
    py::list events;
    if (forked()) {
        return events;
    }
    DioEvent event{};
    std::array<DioEvent, kBatch> batch{};
    // Events fetched here are gone from the library and must all be returned, so a fetch never
    // exceeds the room left. With max 100 and 80 events queued, the first fetch takes 64, the
    // second asks for 36 and gets 16, and that short batch ends the loop.
    while (events.size() < max) {
        if (pop(event)) {
            events.append(event_object(event));
            continue;
        }
        // No more than asked for, as read() does.
        const auto want = static_cast<unsigned>(std::min<std::size_t>(max - events.size(), kBatch));
        unsigned count = 0;
        if (fetch(batch.data(), want, 0, count) != Fetch::events) {
            break;
        }
        for (unsigned i = 0; i < count; ++i) {
            events.append(event_object(batch[i]));
        }
        if (count < want) {
            break;
        }
    }
    return events;
}

int Queue::fileno() {
    if (forked()) {
        return -1;
    }
    const std::lock_guard guard(lock_);
    return closing_ ? -1 : fd_;
}

int Queue::duplicate_fd() {
    if (forked()) {
        return -1;
    }
    int copy = -1;
    int error = 0;
    {
        // The lock spans the check and the copy: close() must take it to set closing_, so the
        // descriptor cannot be closed in between and its number reused for something else.
        const std::lock_guard guard(lock_);
        if (closing_) {
            return -1;
        }
        copy = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        error = errno;
    }
    if (copy < 0) {
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    return copy;
}

std::uint64_t Queue::lost() {
    if (forked()) {
        return lost_at_close_;
    }
    int handle = 0;
    {
        const std::lock_guard guard(lock_);
        if (closing_) {
            return lost_at_close_;
        }
        handle = handle_;
    }
    std::uint64_t lost = 0;
    // The handle was copied before the call, so a close may have come first; the count it saved is
    // the answer then.
    if (dio_queue_lost(handle, &lost) != DIO_OK) {
        const std::lock_guard guard(lock_);
        return lost_at_close_;
    }
    return lost;
}

bool Queue::closed() {
    if (forked()) {
        return true;
    }
    const std::lock_guard guard(lock_);
    return closing_;
}

bool Queue::close() {
    if (forked()) {
        release_inherited();
        return false; // the parent's: the child has nothing more to close
    }
    int handle = 0;
    {
        const std::lock_guard guard(lock_);
        if (closing_) {
            return false;
        }
        // Set first, so that a second close returns false and no descriptor is handed out from
        // here on. fetch() tests ended_ instead, which is still false, so the draining below can
        // go on using the library's queue.
        closing_ = true;
        handle = handle_;
    }
    // What waits moves here first, so it can still be read after the close.
    // The GIL is held throughout, so no reader adds to it meanwhile.
    std::array<DioEvent, kBatch> batch{};
    unsigned count = 0;
    while (fetch(batch.data(), kBatch, 0, count) == Fetch::events) {
        const std::lock_guard guard(lock_);
        waiting_.insert(waiting_.end(), batch.begin(), batch.begin() + count);
    }
    std::uint64_t lost = 0;
    // Read before the library's queue is closed, while the handle is still valid, and kept for
    // later calls of lost().
    dio_queue_lost(handle, &lost);
    {
        const std::lock_guard guard(lock_);
        lost_at_close_ = lost;
    }
    // Wakes the threads waiting in a read; none of them needs the GIL to leave.
    dio_queue_close(handle);
    --open_queues;
    const std::lock_guard guard(lock_);
    // From here fetch() answers closed without passing the old handle to the library, and reads
    // are served from waiting_ until it is empty.
    ended_ = true;
    return true;
}

long Queue::open_count() {
    return open_queues.load();
}

void after_fork_in_child(unsigned long main_ident) {
    // Marks every queue opened before the fork as inherited, so their reads return None at once.
    // The count restarts at 0 because none of them belongs to the child.
    ++fork_generation;
    open_queues = 0;
    main_thread = main_ident;
}

} // namespace lineio_python
