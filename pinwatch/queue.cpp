#include "queue.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <pthread.h>

namespace pinwatch {

namespace {

// All guarded by lock. Cursors count entries ever pushed, taken or done.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t changed; // set up with the monotonic clock by queue_setup
std::array<Entry, kQueueSize> ring;
uint64_t pushed = 0;
std::array<uint64_t, 2> done{};        // per consumer
std::array<uint64_t, 2> events_done{}; // per consumer: the number of the last event done
bool runs_commands = false;            // else the runner's cursor follows every push
std::array<bool, 2> busy{};            // between queue_next and queue_done
uint64_t limit = 0;
uint64_t accepted = 0;
uint64_t dropped = 0;
bool stopped = false;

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

void queue_setup(bool runner, uint64_t event_limit) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&changed, &attributes);
    pthread_condattr_destroy(&attributes);
    runs_commands = runner;
    limit = event_limit;
}

uint64_t queue_push(const Entry &entry) {
    const Guard guard;
    const bool event = entry.kind == EntryKind::event;
    if (stopped || (event && limit != 0 && accepted >= limit)) {
        return 0;
    }
    if (pushed - oldest_needed() >= kQueueSize) {
        dropped += event ? 1 : 0;
        return 0;
    }
    Entry &slot = ring[pushed % kQueueSize];
    slot = entry;
    slot.number = event ? ++accepted : 0;
    // Without commands the runner has passed every entry at once.
    if (!runs_commands) {
        done[1] = pushed + 1;
        events_done[1] = slot.number != 0 ? slot.number : events_done[1];
    }
    ++pushed;
    pthread_cond_broadcast(&changed);
    return slot.number;
}

bool queue_next(Consumer consumer, Entry *entry) {
    const std::size_t c = index_of(consumer);
    const Guard guard;
    while (!stopped && done[c] == pushed) {
        pthread_cond_wait(&changed, &lock);
    }
    if (stopped) {
        return false;
    }
    *entry = ring[done[c] % kQueueSize];
    busy[c] = true;
    return true;
}

void queue_done(Consumer consumer) {
    const std::size_t c = index_of(consumer);
    const Guard guard;
    const Entry &entry = ring[done[c] % kQueueSize];
    if (entry.number != 0) {
        events_done[c] = entry.number;
    }
    ++done[c];
    busy[c] = false;
    pthread_cond_broadcast(&changed);
}

bool queue_limit_reached() {
    const Guard guard;
    return limit != 0 && events_done[0] >= limit && events_done[1] >= limit;
}

bool queue_drained() {
    const Guard guard;
    return oldest_needed() == pushed;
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
    if (pushed - oldest_needed() >= kQueueSize) {
        return 0; // no room yet
    }
    const uint64_t count = dropped;
    dropped = 0;
    return count;
}

void queue_wait_change(uint64_t deadline_ns) {
    const timespec deadline{static_cast<time_t>(deadline_ns / 1000000000U),
                            static_cast<long>(deadline_ns % 1000000000U)};
    const Guard guard;
    pthread_cond_timedwait(&changed, &lock, &deadline);
}

} // namespace pinwatch
