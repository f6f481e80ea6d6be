#include "watch_rule.h"

#include <cerrno>
#include <cstddef>

namespace dio {

namespace {

// The change to `level` is one the trigger asks for.
bool qualifies(int trigger, int level) {
    return (trigger == DIO_TRIGGER_TO_HIGH && level == 1) ||
           (trigger == DIO_TRIGGER_TO_LOW && level == 0) || trigger == DIO_TRIGGER_ANY;
}

// The change to `level` goes back against a to-high or to-low trigger.
bool cancels(int trigger, int level) {
    return (trigger == DIO_TRIGGER_TO_LOW && level == 1) ||
           (trigger == DIO_TRIGGER_TO_HIGH && level == 0);
}

WatchStep immediate(DioWatchEntry &row, int level) {
    if (level == row.last_level) {
        return WatchStep::none;
    }
    row.last_level = level;
    return qualifies(row.trigger, level) ? WatchStep::fire : WatchStep::none;
}

WatchStep at_edge(DioWatchEntry &row, PendingEvent &pending, int level, uint64_t now_us,
                  ChangeBack change_back) {
    WatchStep step = WatchStep::none;
    // Levels are 0 or 1, so a change while an event is pending goes back to
    // where the input started: for DIO_TRIGGER_ANY too, where asked.
    const bool back = change_back == ChangeBack::cancels && pending.armed;
    if (!back && qualifies(row.trigger, level)) {
        pending = {true, now_us};
        step = WatchStep::arm;
    } else if ((back || cancels(row.trigger, level)) && pending.armed) {
        pending.armed = false;
        step = WatchStep::cancel;
    }
    row.last_level = level;
    return step;
}

// A change left pending when its hold time became 0: the next reading that
// still shows it reports it; one that shows the change back ends it as a
// change back before a hold would.
WatchStep settle_pending(DioWatchEntry &row, PendingEvent &pending, int level,
                         ChangeBack change_back) {
    pending.armed = false;
    if (level == row.last_level) {
        return WatchStep::fire;
    }
    if (change_back == ChangeBack::restarts) {
        return immediate(row, level);
    }
    row.last_level = level;
    return WatchStep::cancel;
}

WatchStep when_steady(const DioWatchEntry &row, PendingEvent &pending, uint64_t now_us,
                      uint64_t slack_us) {
    // A monotonic clock never runs back; the guard keeps a caller's bad time harmless.
    const uint64_t elapsed = now_us >= pending.edge_us ? now_us - pending.edge_us : 0;
    if (elapsed + slack_us < row.hold_us) {
        return WatchStep::none;
    }
    pending.armed = false;
    return WatchStep::fire;
}

// reported_level took what was padding: programs built before it read the
// record as they always did.
static_assert(sizeof(DioEvent) == 48 && offsetof(DioEvent, reported_level) == 28 &&
              offsetof(DioEvent, sequence) == 32);

DioEvent event_of(int port, int kind, int level, uint64_t time_ns, int error = 0,
                  int reported_level = 0) {
    return DioEvent{port, kind, level, time_ns, error, reported_level, 0, 0};
}

} // namespace

WatchStep watch_decide(DioWatchEntry &row, PendingEvent &pending, int level, uint64_t now_us,
                       ChangeBack change_back, uint64_t slack_us) {
    if (row.hold_us == 0) {
        return pending.armed ? settle_pending(row, pending, level, change_back)
                             : immediate(row, level);
    }
    if (level != row.last_level) {
        return at_edge(row, pending, level, now_us, change_back);
    }
    return pending.armed ? when_steady(row, pending, now_us, slack_us) : WatchStep::none;
}

void change_watch(DioWatchEntry &row, PendingEvent &pending, int trigger, uint64_t hold_us) {
    row.trigger = trigger;
    row.hold_us = hold_us;
    if (pending.armed && !qualifies(trigger, row.last_level)) {
        pending.armed = false;
    }
}

Judged judge_reading(InputWatch &watch, const WatchRules &rules, int port,
                     const InputReading &reading) {
    Judged judged{};
    int error = reading.error;
    int reported_level = 0;
    if (error == 0 && reading.level != 0 && reading.level != 1) {
        error = EIO;
        reported_level = reading.level;
    }
    if (error != 0) {
        // Reported once; the watch's own state stays as it was.
        if (!watch.failing) {
            watch.failing = true;
            if (rules.reports_failures) {
                judged.events[judged.count++] =
                    event_of(port, DIO_EVENT_READ_FAILED, -1, reading.to_ns, error, reported_level);
            }
        }
        return judged;
    }
    if (watch.failing) {
        watch.failing = false;
        if (rules.reports_failures) {
            judged.events[judged.count++] =
                event_of(port, DIO_EVENT_READ_RESUMED, -1, reading.to_ns);
        }
    }
    if (!watch.level_known) {
        // The first level a watch ever sees is where it starts, not a change.
        watch.level_known = true;
        watch.entry.last_level = reading.level;
        return judged;
    }
    const bool edge = reading.level != watch.entry.last_level;
    // Rounded so that the span between the two only ever shrinks.
    const uint64_t now_us = edge ? (reading.to_ns + 999U) / 1000U : reading.from_ns / 1000U;
    if (watch_decide(watch.entry, watch.pending, reading.level, now_us, rules.change_back,
                     rules.slack_us) == WatchStep::fire) {
        const bool held = watch.entry.hold_us != 0;
        judged.events[judged.count++] =
            event_of(port, held ? DIO_EVENT_HELD : DIO_EVENT_EDGE, reading.level,
                     held ? reading.from_ns : reading.to_ns);
    }
    return judged;
}

} // namespace dio
