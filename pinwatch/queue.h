// The bounded queue between the poll thread and pinwatch's two consumers:
// the writer thread, which writes lines and failure reports, and the main
// loop, which runs commands. Each takes every entry in order at its own
// pace; an entry's place is free once every consumer has passed it. When
// the queue is full the newest events are dropped and counted.
//
// The main loop learns of every change through one descriptor, an eventfd:
// an entry queued, the first drop since the count was taken, the writer
// done with an entry or asking to end.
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
    uint64_t seen_ns = 0; // CLOCK_MONOTONIC of the poll that saw it
    int error = 0;        // read_failed: the errno of the failed read
    uint64_t number = 0;  // events: 1 for the first; 0 for failure reports
};

enum class Consumer { writer, runner };

// Before any other call, on the main thread: whether commands are run (the
// writer always takes every entry: it also reports failures), and how many
// events to take (0: no limit). Events beyond the limit are not queued.
// Returns the descriptor the main loop polls, or -1 with errno set.
int queue_setup(bool runner, uint64_t limit);

// Empties the descriptor; the main loop then looks at everything again.
void queue_clear_wake();

// Wakes the main loop.
void queue_wake();

// From the poll thread; never blocks for long. Returns the event's number,
// or 0 when it was not queued (dropped, beyond the limit, or stopping).
uint64_t queue_push(const Entry &entry);

// The writer: waits for its next entry; false once the queue is stopped.
bool queue_next(Entry *entry);

// The runner: its next entry without waiting; false when there is none or
// the queue is stopped.
bool queue_take(Entry *entry);

// The consumer is done with the entry queue_next or queue_take gave it.
void queue_done(Consumer consumer);

// True once the limit's last event has been queued.
bool queue_limit_taken();

// True once no entry waits for any consumer, or is still with one.
bool queue_drained();

// CLOCK_MONOTONIC of the last event queued; `start_ns` before the first.
uint64_t queue_last_event_ns(uint64_t start_ns);

// Stops the queue: nothing more is queued and queue_next and queue_take
// return false from now on. Returns how many events the runner had not
// started.
uint64_t queue_stop();

// Events dropped since the last call.
uint64_t queue_take_dropped();

} // namespace pinwatch

#endif
