// An event queue's store: a ring of events allocated once, at the queue's
// open, with the rule for events that do not fit. Not thread-safe: the queue
// guards it with its lock.
#ifndef DIO_EVENT_RING_H
#define DIO_EVENT_RING_H

#include "dio.h"

#include <cstdint>

namespace dio {

class EventRing {
  public:
    EventRing() = default;
    ~EventRing();
    EventRing(const EventRing &) = delete;
    EventRing &operator=(const EventRing &) = delete;

    // Allocates room for `capacity` events; false (errno set) when there is no memory.
    bool allocate(uint32_t capacity);

    // Numbers `event` with the next sequence number and stores it. An event
    // that finds the ring full is counted as lost instead: the loss takes a
    // place in the stream, a DIO_EVENT_LOST event stored as soon as there is
    // room (or handed out once the events before it are taken) and grown by
    // every loss that follows it directly. The ring never holds more than
    // its capacity, DIO_EVENT_LOST events included.
    void push(DioEvent event);

    // Moves up to `max` events, oldest first, into `out`; returns how many.
    unsigned take(DioEvent *out, unsigned max);

    bool waiting() const { return count_ > 0 || unstored_lost_ > 0; }
    uint64_t lost() const { return lost_; }

  private:
    void store(const DioEvent &event);
    DioEvent &newest();
    DioEvent loss_event() const;

    DioEvent *slots_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t head_ = 0;  // the oldest event
    uint32_t count_ = 0; // events stored
    uint64_t sequence_ = 0;
    uint64_t unstored_lost_ = 0;     // lost with no room yet for their DIO_EVENT_LOST event
    uint64_t unstored_sequence_ = 0; // the last of them
    uint64_t unstored_time_ns_ = 0;
    uint64_t lost_ = 0; // all events lost since the open
};

} // namespace dio

#endif
