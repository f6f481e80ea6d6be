// Event queues: the poll thread judges each queue's inputs and stores the
// events in the queue's ring; applications read them from any thread, woken
// by a condition variable or by the queue's eventfd, which is readable while
// events wait.
#include "dio.h"
#include "event_ring.h"
#include "input_scan.h"
#include "watcher.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <new>
#include <sys/eventfd.h>
#include <unistd.h>

namespace dio {

namespace {

// Queues report what event handlers report, by the same rule.
constexpr WatchRules kQueueRules{ChangeBack::cancels, 0, true};

struct Queue {
    int handle = 0;
    int fd = -1;
    // Guarded by list_lock: the watching.
    uint32_t inputs = 0;
    unsigned long interval_us = 0;
    uint64_t since_ns = 0; // readings begun before this were made before the open
    InputWatch watches[DIO_PORT_COUNT] = {};
    bool orphaned = false; // inherited by a forked child: closed there
    // Guarded by mutex: the events and their readers.
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t ready = PTHREAD_COND_INITIALIZER; // events wait, or the queue closed
    pthread_cond_t left = PTHREAD_COND_INITIALIZER;  // a reader left a closed queue
    EventRing ring;
    bool closed = false;
    bool signalled = false; // the eventfd counts one
    unsigned users = 0;     // threads inside a call on this queue
};

// The open queues, guarded by list_lock. Handles are never reused.
pthread_mutex_t list_lock = PTHREAD_MUTEX_INITIALIZER;
Queue **queues = nullptr;
std::size_t queue_count = 0;
std::size_t queue_room = 0;
int next_handle = 1;

class ListGuard {
  public:
    ListGuard() { pthread_mutex_lock(&list_lock); }
    ~ListGuard() { pthread_mutex_unlock(&list_lock); }
    ListGuard(const ListGuard &) = delete;
    ListGuard &operator=(const ListGuard &) = delete;
};

// Caller holds list_lock.
Queue *find(int handle) {
    for (std::size_t i = 0; i < queue_count; ++i) {
        if (queues[i]->handle == handle) {
            return queues[i];
        }
    }
    return nullptr;
}

// Caller holds list_lock. False (errno set) when there is no memory.
bool add(Queue *queue) {
    if (queue_count == queue_room) {
        const std::size_t room = queue_room == 0 ? 4 : queue_room * 2;
        // NOLINTNEXTLINE(bugprone-sizeof-expression): the array holds pointers to queues
        auto *grown = static_cast<Queue **>(std::realloc(queues, room * sizeof(Queue *)));
        if (grown == nullptr) {
            return false;
        }
        queues = grown;
        queue_room = room;
    }
    queues[queue_count++] = queue;
    return true;
}

// Caller holds list_lock.
void remove(const Queue *queue) {
    for (std::size_t i = 0; i < queue_count; ++i) {
        if (queues[i] == queue) {
            queues[i] = queues[--queue_count];
            return;
        }
    }
}

void destroy(Queue *queue) {
    if (queue->fd >= 0) {
        close(queue->fd);
    }
    pthread_cond_destroy(&queue->left);
    pthread_cond_destroy(&queue->ready);
    pthread_mutex_destroy(&queue->mutex);
    queue->~Queue();
    std::free(queue);
}

// A new queue with its ring and descriptor, or null with errno set.
Queue *create(uint32_t capacity) {
    void *memory = std::calloc(1, sizeof(Queue));
    if (memory == nullptr) {
        return nullptr;
    }
    auto *queue = new (memory) Queue();
    queue->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (queue->fd < 0 || !queue->ring.allocate(capacity)) {
        const int reason = errno;
        destroy(queue);
        errno = reason;
        return nullptr;
    }
    return queue;
}

// Caller holds the queue's lock. The descriptor is readable exactly while
// events wait: one count written when the first arrives, read back when the
// last is taken.
void signal_waiting(Queue &queue) {
    const bool waiting = queue.ring.waiting();
    if (waiting == queue.signalled) {
        return;
    }
    uint64_t count = 1;
    const ssize_t done =
        waiting ? write(queue.fd, &count, sizeof count) : read(queue.fd, &count, sizeof count);
    queue.signalled = waiting && done == sizeof count;
}

void push(Queue &queue, const Judged &judged) {
    pthread_mutex_lock(&queue.mutex);
    for (int i = 0; i < judged.count; ++i) {
        queue.ring.push(judged.events[i]);
    }
    signal_waiting(queue);
    pthread_cond_broadcast(&queue.ready);
    pthread_mutex_unlock(&queue.mutex);
}

int check_config(const DioQueueConfig *config) {
    if (config == nullptr || config->inputs == 0 || (config->inputs >> DIO_PORT_COUNT) != 0 ||
        (config->trigger != DIO_TRIGGER_TO_HIGH && config->trigger != DIO_TRIGGER_TO_LOW &&
         config->trigger != DIO_TRIGGER_ANY) ||
        config->capacity == 0 || config->capacity > DIO_QUEUE_CAPACITY_MAX ||
        (config->poll_interval_us != 0 && (config->poll_interval_us < DIO_POLL_INTERVAL_MIN_US ||
                                           config->poll_interval_us > DIO_POLL_INTERVAL_MAX_US))) {
        return DIO_ERR_ARG;
    }
    const uint64_t hold_ms = config->hold_ms;
    if (hold_ms != 0 && (hold_ms < DIO_HOLD_MIN_MS || hold_ms > DIO_HOLD_MAX_MS)) {
        return DIO_ERR_HOLD_RANGE;
    }
    if (hold_ms % DIO_HOLD_STEP_MS != 0) {
        return DIO_ERR_HOLD_STEP;
    }
    return DIO_OK;
}

// Reads the chosen inputs once, through one open: the levels the first
// changes are measured against. A read that failed is the watch's first
// failure, reported as the queue's first event. The queue is not listed yet,
// so no lock is held: a slow device holds up no watch call and not the poll
// thread, whose readings begun before the queue's are then left out.
int start_watching(Queue &queue, const DioQueueConfig &config, int *start_levels) {
    int ports[DIO_PORT_COUNT];
    InputReading readings[DIO_PORT_COUNT] = {};
    int count = 0;
    for (int port = 0; port < DIO_PORT_COUNT; ++port) {
        if ((config.inputs & (1U << port)) != 0) {
            ports[count++] = port;
        }
    }
    scan_inputs(ports, count, readings);
    for (int i = 0; i < count; ++i) {
        const InputReading &reading = readings[i];
        const bool read = reading.error == 0 && (reading.level == 0 || reading.level == 1);
        if (start_levels != nullptr && !read) {
            errno = reading.error != 0 ? reading.error : EIO;
            // A node that does not open for want of a descriptor is the
            // process's shortage, not the device's fault.
            return errno == EMFILE || errno == ENFILE ? DIO_ERR_RESOURCE : DIO_ERR_DEVICE;
        }
    }
    for (int i = 0; i < count; ++i) {
        InputWatch &watch = queue.watches[ports[i]];
        watch.entry = {nullptr, config.trigger, 1, config.hold_ms * 1000U};
        const Judged judged = judge_reading(watch, kQueueRules, ports[i], readings[i]);
        push(queue, judged);
        if (start_levels != nullptr) {
            start_levels[ports[i]] = readings[i].level;
        }
    }
    queue.inputs = config.inputs;
    queue.interval_us = config.poll_interval_us;
    queue.since_ns = readings[count - 1].to_ns;
    return DIO_OK;
}

// Looks a handle up and counts the caller among the queue's users; null when
// the handle is closed. The caller ends with leave().
Queue *enter(int handle) {
    const ListGuard guard;
    Queue *queue = find(handle);
    if (queue == nullptr || queue->orphaned) {
        return nullptr;
    }
    pthread_mutex_lock(&queue->mutex);
    ++queue->users;
    return queue;
}

// Caller holds the queue's lock, which this releases.
void leave(Queue &queue) {
    --queue.users;
    if (queue.closed && queue.users == 0) {
        pthread_cond_broadcast(&queue.left);
    }
    pthread_mutex_unlock(&queue.mutex);
}

// Caller holds the queue's lock. Waits for a first event, or the close.
void wait_for_events(Queue &queue, int timeout_ms) {
    if (timeout_ms < 0) {
        while (!queue.ring.waiting() && !queue.closed) {
            pthread_cond_wait(&queue.ready, &queue.mutex);
        }
        return;
    }
    const uint64_t due_ns = monotonic_ns() + static_cast<uint64_t>(timeout_ms) * 1000000U;
    const timespec due{static_cast<time_t>(due_ns / 1000000000U),
                       static_cast<long>(due_ns % 1000000000U)};
    while (!queue.ring.waiting() && !queue.closed) {
        if (pthread_cond_clockwait(&queue.ready, &queue.mutex, CLOCK_MONOTONIC, &due) ==
            ETIMEDOUT) {
            return;
        }
    }
}

} // namespace

unsigned queues_watched() {
    const ListGuard guard;
    unsigned inputs = 0;
    for (std::size_t i = 0; i < queue_count; ++i) {
        inputs |= queues[i]->orphaned ? 0U : queues[i]->inputs;
    }
    return inputs;
}

unsigned long queues_interval(unsigned long fallback) {
    const ListGuard guard;
    unsigned long shortest = 0;
    for (std::size_t i = 0; i < queue_count; ++i) {
        if (!queues[i]->orphaned) {
            const unsigned long asked =
                queues[i]->interval_us != 0 ? queues[i]->interval_us : fallback;
            shortest = shortest == 0 || asked < shortest ? asked : shortest;
        }
    }
    return shortest;
}

void queues_take_reading(int port, const InputReading &reading) {
    const ListGuard guard;
    for (std::size_t i = 0; i < queue_count; ++i) {
        Queue &queue = *queues[i];
        if (queue.orphaned || (queue.inputs & (1U << port)) == 0 ||
            reading.from_ns < queue.since_ns) {
            continue;
        }
        const Judged judged = judge_reading(queue.watches[port], kQueueRules, port, reading);
        if (judged.count > 0) {
            push(queue, judged);
        }
    }
}

void queues_before_fork() {
    pthread_mutex_lock(&list_lock);
    for (std::size_t i = 0; i < queue_count; ++i) {
        pthread_mutex_lock(&queues[i]->mutex);
    }
}

void queues_after_fork_in_parent() {
    for (std::size_t i = 0; i < queue_count; ++i) {
        pthread_mutex_unlock(&queues[i]->mutex);
    }
    pthread_mutex_unlock(&list_lock);
}

// The child has no poll thread and none of the parent's readers: its copies
// of the parent's queues are closed, and dio_queue_close releases them.
void queues_after_fork_in_child() {
    for (std::size_t i = 0; i < queue_count; ++i) {
        Queue &queue = *queues[i];
        queue.orphaned = true;
        queue.users = 0;
        pthread_cond_init(&queue.ready, nullptr);
        pthread_cond_init(&queue.left, nullptr);
        pthread_mutex_unlock(&queue.mutex);
    }
    pthread_mutex_unlock(&list_lock);
}

} // namespace dio

extern "C" int dio_queue_open(const DioQueueConfig *config, int *queue, int *start_levels) {
    const int checked = dio::check_config(config);
    if (checked != DIO_OK || queue == nullptr) {
        return checked != DIO_OK ? checked : DIO_ERR_ARG;
    }
    dio::Queue *opened = dio::create(config->capacity);
    if (opened == nullptr) {
        return DIO_ERR_RESOURCE;
    }
    int result = dio::start_watching(*opened, *config, start_levels);
    const dio::WatcherGuard guard;
    if (result == DIO_OK) {
        const dio::ListGuard list;
        if (dio::next_handle == INT_MAX) {
            errno = EMFILE;
            result = DIO_ERR_RESOURCE;
        } else if (!dio::add(opened)) {
            result = DIO_ERR_RESOURCE;
        } else {
            opened->handle = dio::next_handle++;
        }
    }
    if (result == DIO_OK) {
        result = dio::start_watcher();
        if (result != DIO_OK) {
            const dio::ListGuard list;
            dio::remove(opened);
        }
    }
    if (result != DIO_OK) {
        const int reason = errno;
        dio::destroy(opened);
        errno = reason;
        return result;
    }
    dio::watcher_changed();
    *queue = opened->handle;
    return DIO_OK;
}

extern "C" int dio_queue_fd(int queue, int *fd) {
    if (fd == nullptr) {
        return DIO_ERR_ARG;
    }
    dio::Queue *found = dio::enter(queue);
    if (found == nullptr) {
        return DIO_ERR_CLOSED;
    }
    const int descriptor = found->fd;
    dio::leave(*found);
    *fd = descriptor;
    return DIO_OK;
}

extern "C" int dio_queue_lost(int queue, uint64_t *lost) {
    if (lost == nullptr) {
        return DIO_ERR_ARG;
    }
    dio::Queue *found = dio::enter(queue);
    if (found == nullptr) {
        return DIO_ERR_CLOSED;
    }
    const uint64_t count = found->ring.lost();
    dio::leave(*found);
    *lost = count;
    return DIO_OK;
}

extern "C" int dio_queue_read(int queue, DioEvent *events, unsigned max, int timeout_ms,
                              unsigned *count) {
    if (events == nullptr || count == nullptr || max == 0 || timeout_ms < -1) {
        return DIO_ERR_ARG;
    }
    // The poll thread would wait for itself: only the events it stored come.
    if (timeout_ms != 0 && dio::on_poll_thread()) {
        return DIO_ERR_ARG;
    }
    dio::Queue *found = dio::enter(queue);
    if (found == nullptr) {
        return DIO_ERR_CLOSED;
    }
    dio::wait_for_events(*found, timeout_ms);
    if (found->closed) {
        dio::leave(*found);
        return DIO_ERR_CLOSED;
    }
    const unsigned taken = found->ring.take(events, max);
    dio::signal_waiting(*found);
    dio::leave(*found);
    *count = taken;
    return DIO_OK;
}

extern "C" int dio_queue_close(int queue) {
    dio::Queue *found = nullptr;
    {
        const dio::WatcherGuard guard;
        const dio::ListGuard list;
        found = dio::find(queue);
        if (found == nullptr) {
            return DIO_ERR_CLOSED;
        }
        dio::remove(found);
        dio::watcher_changed();
    }
    pthread_mutex_lock(&found->mutex);
    found->closed = true;
    pthread_cond_broadcast(&found->ready);
    while (found->users > 0) {
        pthread_cond_wait(&found->left, &found->mutex);
    }
    pthread_mutex_unlock(&found->mutex);
    dio::destroy(found);
    return DIO_OK;
}
