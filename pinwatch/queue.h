// The bounded queue between the poll thread and pinwatch's two consumers:
// the writer of lines and the runner of commands. Each takes every entry in
// order at its own pace; an entry's place is free once every consumer has
// passed it. When the queue is full the newest events are dropped and
// counted, and the count is reported as soon as there is room again.
#ifndef PINWATCH_QUEUE_H
#define PINWATCH_QUEUE_H

#include "format.h"

#include <cstddef>
#include <cstdint>

namespace pinwatch {

constexpr std::size_t kQueueSize = 1024;

enum class EntryKind : uint8_t { event, read_failed, read_resumed };

struct Entry {
    EntryKind kind = EntryKind::event;
    Line line;
    uint64_t number = 0; // events: 1 for the first; 0 for failure reports
};

enum class Consumer { writer, runner };

// Before any other call: whether commands are run (the writer always takes
// every entry: it also reports failures), and how many events to take (0: no
// limit). Events beyond the limit are not queued.
void queue_setup(bool runner, uint64_t limit);

// From the poll thread; never blocks for long. Returns the event's number,
// or 0 when it was not queued (dropped, beyond the limit, or stopping).
uint64_t queue_push(const Entry &entry);

// Waits for the consumer's next entry; false once the queue is stopped.
bool queue_next(Consumer consumer, Entry *entry);

// The consumer is done with the entry queue_next gave it.
void queue_done(Consumer consumer);

// True once every consumer in use has finished the limit's last event.
bool queue_limit_reached();

// True once no entry waits for any consumer.
bool queue_drained();

// Stops the queue: consumers' queue_next returns false from now on. Returns
// how many events the runner had not started.
uint64_t queue_stop();

// Events dropped and not yet reported; the count is reset.
uint64_t queue_take_dropped();

// Waits until the queue changes or `deadline_ns` (CLOCK_MONOTONIC) passes.
void queue_wait_change(uint64_t deadline_ns);

} // namespace pinwatch

#endif
