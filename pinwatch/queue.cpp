#include "queue.h"

#include "common/descriptor.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace pinwatch {

namespace {

// All guarded by lock. Cursors count entries ever pushed, taken or done.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t changed = PTHREAD_COND_INITIALIZER; // for the writer
std::array<Entry, kQueueSize> ring;
uint64_t pushed = 0;
std::array<uint64_t, 2> done{}; // per consumer
bool runs_commands = false;     // else the runner's cursor follows every push
std::array<bool, 2> busy{};     // between queue_next or queue_take and queue_done
uint64_t limit = 0;
uint64_t accepted = 0;
uint64_t last_event_ns = 0; // 0: no event yet
uint64_t dropped = 0;
bool stopped = false;

int wake_fd = -1; // set once by queue_setup, before any other thread starts

class Guard {
  public:
    Guard() { pthread_mutex_lock(&lock); }
    ~Guard() { pthread_mutex_unlock(&lock); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

std::size_t index_of(Consumer consumer) {
    return consumer == Consumer::writer ? 0 : 1;
}

// The oldest entry some consumer still needs.
uint64_t oldest_needed() {
    return runs_commands ? std::min(done[0], done[1]) : done[0];
}

} // namespace

int queue_setup(bool runner, uint64_t event_limit) {
    runs_commands = runner;
    limit = event_limit;
    wake_fd = lineio_above_standard_streams(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return wake_fd;
}

void queue_clear_wake() {
    uint64_t count = 0;
    (void)!::read(wake_fd, &count, sizeof count);
}

void queue_wake() {
    const uint64_t one = 1;
    // Fails only when the counter is at its maximum: the loop wakes anyway.
    (void)!::write(wake_fd, &one, sizeof one);
}

uint64_t queue_push(const Entry &entry) {
    uint64_t number = 0;
    {
        const Guard guard;
        const bool event = entry.kind == EntryKind::event;
        if (stopped || (event && limit != 0 && accepted >= limit)) {
            return 0;
        }
        if (pushed - oldest_needed() >= kQueueSize) {
            // Only the first drop since the count was taken wakes the main loop.
            dropped += event ? 1 : 0;
            if (dropped != 1) {
                return 0;
            }
        } else {
            Entry &slot = ring[pushed % kQueueSize];
            slot = entry;
            slot.number = event ? ++accepted : 0;
            number = slot.number;
            last_event_ns = event ? entry.seen_ns : last_event_ns;
            // Without commands the runner has passed every entry at once.
            if (!runs_commands) {
                done[1] = pushed + 1;
            }
            ++pushed;
            pthread_cond_broadcast(&changed);
        }
    }
    queue_wake();
    return number;
}

bool queue_next(Entry *entry) {
    const Guard guard;
    while (!stopped && done[0] == pushed) {
        pthread_cond_wait(&changed, &lock);
    }
    if (stopped) {
        return false;
    }
    *entry = ring[done[0] % kQueueSize];
    busy[0] = true;
    return true;
}

bool queue_take(Entry *entry) {
    const Guard guard;
    if (stopped || done[1] == pushed) {
        return false;
    }
    *entry = ring[done[1] % kQueueSize];
    busy[1] = true;
    return true;
}

void queue_done(Consumer consumer) {
    const std::size_t c = index_of(consumer);
    {
        const Guard guard;
        ++done[c];
        busy[c] = false;
    }
    if (consumer == Consumer::writer) {
        queue_wake();
    }
}

bool queue_limit_taken() {
    const Guard guard;
    return limit != 0 && accepted >= limit;
}

bool queue_drained() {
    const Guard guard;
    return oldest_needed() == pushed;
}

uint64_t queue_last_event_ns(uint64_t start_ns) {
    const Guard guard;
    return accepted == 0 ? start_ns : last_event_ns;
}

uint64_t queue_stop() {
    const Guard guard;
    stopped = true;
    pthread_cond_broadcast(&changed);
    uint64_t not_started = 0;
    if (runs_commands) {
        // The runner's current entry, if any, has started; the rest have not.
        for (uint64_t at = done[1] + (busy[1] ? 1 : 0); at < pushed; ++at) {
            not_started += ring[at % kQueueSize].number != 0 ? 1U : 0U;
        }
    }
    return not_started;
}

uint64_t queue_take_dropped() {
    const Guard guard;
    const uint64_t count = dropped;
    dropped = 0;
    return count;
}

} // namespace pinwatch
