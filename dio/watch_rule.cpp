#include "watch_rule.h"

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

WatchStep when_steady(const DioWatchEntry &row, PendingEvent &pending, uint64_t now_us) {
    // A monotonic clock never runs back; the guard keeps a caller's bad time harmless.
    const uint64_t elapsed = now_us >= pending.edge_us ? now_us - pending.edge_us : 0;
    if (elapsed + DIO_HOLD_SLACK_US < row.hold_us) {
        return WatchStep::none;
    }
    pending.armed = false;
    return WatchStep::fire;
}

} // namespace

bool watch_needs_clock(const DioWatchEntry &row, const PendingEvent &pending, int level) {
    return row.hold_us != 0 && (level != row.last_level || pending.armed);
}

WatchStep watch_decide(DioWatchEntry &row, PendingEvent &pending, int level, uint64_t now_us,
                       ChangeBack change_back) {
    if (row.hold_us == 0) {
        return immediate(row, level);
    }
    if (level != row.last_level) {
        return at_edge(row, pending, level, now_us, change_back);
    }
    return pending.armed ? when_steady(row, pending, now_us) : WatchStep::none;
}

} // namespace dio
