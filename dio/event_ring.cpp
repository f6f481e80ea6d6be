/*
 * Queues events in a circular array and folds those that do not fit into a loss record. push()
 * writes behind the newest event, take() drains from head_, and a loss without a slot waits in the
 * unstored_ fields until either call can place it.
 */
#include "event_ring.h"

#include <cstdlib>

namespace dio {

EventRing::~EventRing() {
    std::free(slots_);
}

bool EventRing::allocate(uint32_t capacity) {
    // calloc sets errno to ENOMEM on failure.
    slots_ = static_cast<DioEvent *>(std::calloc(capacity, sizeof(DioEvent)));
    capacity_ = slots_ != nullptr ? capacity : 0;
    return slots_ != nullptr;
}

void EventRing::store(const DioEvent &event) {
    slots_[(head_ + count_) % capacity_] = event;
    ++count_;
}

DioEvent &EventRing::newest() {
    // Needs count_ above 0.
    return slots_[(head_ + count_ - 1) % capacity_];
}

DioEvent EventRing::loss_event() const {
    return DioEvent{
        -1, DIO_EVENT_LOST, -1, unstored_time_ns_, 0, 0, unstored_sequence_, unstored_lost_};
}

void EventRing::push(DioEvent event) {
    // Numbered before the room check, so a dropped event still uses up a number.
    event.sequence = ++sequence_;
    event.lost = 0;
    // The pending loss goes in first, ahead of the newer event.
    if (unstored_lost_ > 0 && count_ < capacity_) {
        store(loss_event());
        unstored_lost_ = 0;
    }
    if (unstored_lost_ == 0 && count_ < capacity_) {
        store(event);
        return;
    }
    ++lost_;
    // With capacity 1, a pending loss of event 2 takes the freed slot when event 3 arrives; 3 then
    // grows it to lost 2, sequence 3.
    if (unstored_lost_ == 0 && count_ > 0 && newest().kind == DIO_EVENT_LOST) {
        DioEvent &loss = newest();
        ++loss.lost;
        loss.sequence = event.sequence;
        loss.time_ns = event.time_ns;
        return;
    }
    ++unstored_lost_;
    unstored_sequence_ = event.sequence;
    unstored_time_ns_ = event.time_ns;
}

unsigned EventRing::take(DioEvent *out, unsigned max) {
    unsigned taken = 0;
    while (taken < max && count_ > 0) {
        out[taken++] = slots_[head_];
        head_ = (head_ + 1) % capacity_;
        --count_;
    }
    // Every event stored before the loss is out: the loss comes next.
    if (taken < max && unstored_lost_ > 0) {
        out[taken++] = loss_event();
        unstored_lost_ = 0;
    }
    return taken;
}

} // namespace dio
