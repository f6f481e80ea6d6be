// The watcher's per-port event rule, kept free of I/O and clocks so every
// step can be checked exactly: the poll thread reads the input and stamps the
// reading, asks judge_reading what happened, and delivers what it returns.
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

// Applies one reading of the input, made at `now_us`, to the row and its
// pending event, and says what happened. A held event fires once the edge is
// at least the hold time less `slack_us` old: the port-only handlers count a
// hold as reached DIO_HOLD_SLACK_US early; event handlers and queues, exactly.
WatchStep watch_decide(DioWatchEntry &row, PendingEvent &pending, int level, uint64_t now_us,
                       ChangeBack change_back = ChangeBack::restarts,
                       uint64_t slack_us = DIO_HOLD_SLACK_US);

// Changes a live watch's trigger kind and hold time in place. The last level
// stays, so the next reading is judged against what the watch saw before,
// by the new settings. A held event still pending stays armed from its edge
// when the new trigger kind selects its level, and is then judged by the new
// hold time: reported at the first steady reading that reaches it, or, with
// a hold time of 0, at the next reading that still shows its level.
void change_watch(DioWatchEntry &row, PendingEvent &pending, int trigger, uint64_t hold_us);

// One reading of an input: `error` 0 and the driver's `level`, or the errno
// of the failed open or request; the request was made between `from_ns` and
// `to_ns` (CLOCK_MONOTONIC), so the input had the level at some moment
// between the two.
struct InputReading {
    int error;
    int level;
    uint64_t from_ns;
    uint64_t to_ns;
};

// How one watcher (a handler row, or a queue's input) judges its readings.
struct WatchRules {
    ChangeBack change_back;
    uint64_t slack_us;
    bool reports_failures; // failed and resumed reads are events too
};

// One watcher's state for one input.
struct InputWatch {
    DioWatchEntry entry; // trigger, last level and hold; the handler is not used here
    PendingEvent pending;
    bool failing;     // the last read failed and was reported
    bool level_known; // false until a read succeeded, for a watch whose first read failed
};

// The events one reading gives: a resumed read, then an edge or held event.
struct Judged {
    int count;
    DioEvent events[2];
};

// Applies `reading` of input `port` to `watch`. A level other than 0 or 1 is
// a failed read (EIO). The edge that arms a held event counts from the end
// of its reading and the reading that reaches the hold from its start, so a
// level is reported held only once readings spanning the hold all saw it.
// Event times: the end of the reading for edges and read reports, the start
// of the reading that reached the hold for held events.
Judged judge_reading(InputWatch &watch, const WatchRules &rules, int port,
                     const InputReading &reading);

} // namespace dio

#endif
