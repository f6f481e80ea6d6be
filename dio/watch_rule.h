// The watcher's per-port event rule, kept free of I/O and clocks so every
// step can be checked exactly: the poll thread reads the input and the clock,
// asks watch_decide what happened, and calls the handler when told to.
#ifndef DIO_WATCH_RULE_H
#define DIO_WATCH_RULE_H

#include "dio.h"

#include <cstdint>

namespace dio {

// A held event waiting for its hold time: the edge that armed it.
struct PendingEvent {
    bool armed = false;
    uint64_t edge_us = 0; // monotonic time of the edge, microseconds
};

// What a change back during a pending DIO_TRIGGER_ANY event does.
enum class ChangeBack {
    restarts, // the wait starts again: the port-only handlers' rule
    cancels,  // the input ended where it started: no event
};

enum class WatchStep {
    none,   // nothing to do
    fire,   // call the handler now
    arm,    // a held event is pending from now (re-armed for DIO_TRIGGER_ANY)
    cancel, // a change back dropped the pending held event
};

// True when watch_decide needs the current time for this reading: only held
// rows at an edge or with an event pending; a steady poll costs no clock read.
bool watch_needs_clock(const DioWatchEntry &row, const PendingEvent &pending, int level);

// Applies one reading of the input to the row and its pending event, and says
// what happened. `now_us` matters only when watch_needs_clock said so.
WatchStep watch_decide(DioWatchEntry &row, PendingEvent &pending, int level, uint64_t now_us,
                       ChangeBack change_back = ChangeBack::restarts);

} // namespace dio

#endif
