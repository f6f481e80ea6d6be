/*
 * Works on deadlines alone: feed() sets the deadline, and check() reports its passing once, at now
 * == deadline_ too.
 */
#include "watchdog.h"

namespace modbusd {

void Watchdog::feed(long long now) {
    if (timeout_ms_ <= 0) {
        return;
    }
    running_ = true;
    tripped_ = false;
    deadline_ = now + timeout_ms_;
}

bool Watchdog::check(long long now) {
    if (!running_ || now < deadline_) {
        return false;
    }
    running_ = false;
    tripped_ = true;
    return true;
}

} // namespace modbusd
