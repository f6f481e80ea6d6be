// The watcher's event rule, step by step: readings at exact times.
#include "case_name.h"
#include "watch_rule.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using dio::PendingEvent;
using dio::WatchStep;

constexpr uint64_t ms(double value) {
    return static_cast<uint64_t>(value * 1000.0);
}

// A live watch's new trigger kind and hold time.
struct Settings {
    int trigger;
    uint64_t hold_ms;
};

struct Step {
    int level;
    uint64_t now_us;
    WatchStep expect;
    std::optional<Settings> changed_first = std::nullopt; // before this reading
};

struct Case {
    const char *name;
    int trigger;
    uint64_t hold_ms;
    int start_level; // last_level after registration
    std::vector<Step> steps;
    dio::ChangeBack change_back = dio::ChangeBack::restarts;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class WatchRule : public testing::TestWithParam<Case> {};

TEST_P(WatchRule, Steps) {
    const Case &c = GetParam();
    DioWatchEntry row{[](int) {}, c.trigger, c.start_level, c.hold_ms * 1000};
    PendingEvent pending;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step &step = c.steps[i];
        if (step.changed_first) {
            dio::change_watch(row, pending, step.changed_first->trigger,
                              step.changed_first->hold_ms * 1000);
        }
        EXPECT_EQ(dio::watch_decide(row, pending, step.level, step.now_us, c.change_back),
                  step.expect)
            << "step " << i;
        EXPECT_EQ(row.last_level, step.level) << "step " << i;
    }
}

constexpr auto none = WatchStep::none;
constexpr auto fire = WatchStep::fire;
constexpr auto arm = WatchStep::arm;
constexpr auto cancel = WatchStep::cancel;

const Case kCases[] = {
    // Immediate events: once per observed qualifying change.
    {"to_high_fires_on_each_rise",
     DIO_TRIGGER_TO_HIGH,
     0,
     0,
     {{0, 0, none}, {1, 1, fire}, {0, 2, none}, {1, 3, fire}, {1, 4, none}}},
    {"to_low_fires_on_each_fall",
     DIO_TRIGGER_TO_LOW,
     0,
     1,
     {{0, 0, fire}, {0, 1, none}, {1, 2, none}, {0, 3, fire}}},
    {"any_fires_on_every_change",
     DIO_TRIGGER_ANY,
     0,
     1,
     {{1, 0, none}, {0, 1, fire}, {1, 2, fire}, {1, 3, none}}},
    // Held events: never on the edge poll; due at hold - 24 ms after the edge.
    {"held_to_high_fires_after_hold_less_slack",
     DIO_TRIGGER_TO_HIGH,
     40,
     0,
     {{1, ms(100), arm}, {1, ms(100) + 15999, none}, {1, ms(116), fire}, {1, ms(500), none}}},
    {"held_fires_on_first_steady_poll_after_due",
     DIO_TRIGGER_TO_LOW,
     200,
     1,
     {{0, ms(10), arm}, {0, ms(20), none}, {0, ms(300), fire}, {0, ms(301), none}}},
    {"change_back_cancels_to_low",
     DIO_TRIGGER_TO_LOW,
     40,
     1,
     {{0, ms(0), arm}, {1, ms(10), cancel}, {1, ms(100), none}, {1, ms(1000), none}}},
    {"change_back_cancels_to_high_then_rearms",
     DIO_TRIGGER_TO_HIGH,
     60,
     0,
     {{1, ms(0), arm},
      {0, ms(5), cancel},
      {1, ms(10), arm},
      {1, ms(10) + ms(36) - 1, none},
      {1, ms(46), fire}}},
    {"fall_without_pending_event_is_nothing",
     DIO_TRIGGER_TO_HIGH,
     40,
     1,
     {{0, ms(0), none}, {0, ms(100), none}}},
    {"any_rearms_and_restarts",
     DIO_TRIGGER_ANY,
     100,
     0,
     {{1, ms(0), arm},
      {0, ms(50), arm},
      {0, ms(125) + 999, none},
      {0, ms(126), fire},
      {0, ms(400), none}}},
    // Event handlers: a change back cancels for every trigger, so a pulse
    // shorter than the hold is no event and a bounce waits from its last edge.
    {"event_any_pulse_shorter_than_hold_is_nothing",
     DIO_TRIGGER_ANY,
     100,
     0,
     {{1, ms(0), arm}, {0, ms(50), cancel}, {0, ms(126), none}, {0, ms(1000), none}},
     dio::ChangeBack::cancels},
    {"event_any_bounce_fires_from_its_last_edge",
     DIO_TRIGGER_ANY,
     100,
     1,
     {{0, ms(0), arm},
      {1, ms(5), cancel},
      {0, ms(10), arm},
      {0, ms(85) + 999, none},
      {0, ms(86), fire},
      {1, ms(200), arm},
      {1, ms(276), fire}},
     dio::ChangeBack::cancels},
    {"event_to_high_keeps_its_rule",
     DIO_TRIGGER_TO_HIGH,
     60,
     0,
     {{1, ms(0), arm}, {0, ms(5), cancel}, {1, ms(10), arm}, {1, ms(46), fire}},
     dio::ChangeBack::cancels},
    {"longest_hold",
     DIO_TRIGGER_ANY,
     3600000,
     0,
     {{1, ms(1), arm}, {1, ms(3599976), none}, {1, ms(3599977), fire}}},
    // A time before the edge (a clock that ran back) must not count as a
    // huge elapsed time and fire at once.
    {"earlier_time_does_not_fire",
     DIO_TRIGGER_TO_HIGH,
     40,
     0,
     {{1, ms(1000), arm}, {1, ms(900), none}, {1, ms(1016), fire}}},
    // A watch changed in place keeps its last level and judges a pending
    // event by the new settings.
    {"changed_hold_counts_the_pending_event_from_its_edge",
     DIO_TRIGGER_TO_HIGH,
     1000,
     0,
     {{1, ms(0), arm},
      {1, ms(50), none},
      {1, ms(60), fire, Settings{DIO_TRIGGER_TO_HIGH, 40}},
      {1, ms(100), none}},
     dio::ChangeBack::cancels},
    {"changed_to_no_hold_reports_the_pending_change_at_the_next_reading",
     DIO_TRIGGER_ANY,
     1000,
     0,
     {{1, ms(0), arm},
      {1, ms(10), fire, Settings{DIO_TRIGGER_ANY, 0}},
      {0, ms(20), fire},
      {0, ms(30), none}},
     dio::ChangeBack::cancels},
    {"changed_to_no_hold_a_change_back_cancels_the_pending_change",
     DIO_TRIGGER_ANY,
     1000,
     0,
     {{1, ms(0), arm}, {0, ms(10), cancel, Settings{DIO_TRIGGER_ANY, 0}}, {1, ms(20), fire}},
     dio::ChangeBack::cancels},
    {"changed_to_no_hold_a_port_only_change_back_is_an_edge",
     DIO_TRIGGER_ANY,
     1000,
     0,
     {{1, ms(0), arm}, {0, ms(10), fire, Settings{DIO_TRIGGER_ANY, 0}}, {0, ms(20), none}}},
    {"changed_edges_that_no_longer_select_it_drop_the_pending_event",
     DIO_TRIGGER_TO_HIGH,
     100,
     0,
     {{1, ms(0), arm},
      {1, ms(200), none, Settings{DIO_TRIGGER_TO_LOW, 100}},
      {0, ms(300), arm},
      {0, ms(400), fire}},
     dio::ChangeBack::cancels},
    {"changed_edges_keep_the_last_level",
     DIO_TRIGGER_TO_HIGH,
     0,
     0,
     {{1, 0, fire}, {0, 1, none}, {0, 2, none, Settings{DIO_TRIGGER_ANY, 0}}, {1, 3, fire}}},
};

INSTANTIATE_TEST_SUITE_P(Table, WatchRule, testing::ValuesIn(kCases), CaseName());

} // namespace

namespace {

using dio::InputReading;
using dio::InputWatch;
using dio::WatchRules;

constexpr WatchRules kExact{dio::ChangeBack::cancels, 0, true};
constexpr WatchRules kWithSlack{dio::ChangeBack::restarts, DIO_HOLD_SLACK_US, false};

// One reading, made from `from_ns` to `to_ns`; what it gives, as "kind:level@time" words,
// a failure's reported level in brackets after it when there is one.
struct Reading {
    int error;
    int level;
    uint64_t from_ns;
    uint64_t to_ns;
    std::string expect;
};

struct JudgeCase {
    const char *name;
    WatchRules rules;
    int trigger;
    uint64_t hold_ms;
    bool level_known; // false: the watch's first read failed
    std::vector<Reading> readings;
};

void PrintTo(const JudgeCase &c, std::ostream *os) {
    *os << c.name;
}

std::string describe(const dio::Judged &judged) {
    static const char *const kKinds[] = {"edge", "held", "failed", "resumed", "lost"};
    std::string text;
    for (int i = 0; i < judged.count; ++i) {
        const DioEvent &event = judged.events[i];
        text += (i == 0 ? "" : " ") + std::string(kKinds[event.kind]) + ":" +
                std::to_string(event.level) + "@" + std::to_string(event.time_ns);
        if (event.reported_level != 0) {
            text += "(" + std::to_string(event.reported_level) + ")";
        }
    }
    return text;
}

class JudgeReading : public testing::TestWithParam<JudgeCase> {};

TEST_P(JudgeReading, Steps) {
    const JudgeCase &c = GetParam();
    InputWatch watch{{nullptr, c.trigger, 0, c.hold_ms * 1000}, {}, false, c.level_known};
    for (std::size_t i = 0; i < c.readings.size(); ++i) {
        const Reading &r = c.readings[i];
        EXPECT_EQ(
            describe(dio::judge_reading(watch, c.rules, 2, {r.error, r.level, r.from_ns, r.to_ns})),
            r.expect)
            << "reading " << i;
    }
}

constexpr uint64_t kMsNs = 1000000;

const JudgeCase kJudgeCases[] = {
    // The edge counts from the end of its reading, the hold from the start of
    // the reading that reaches it: readings spanning the whole hold.
    {"exact_hold_not_a_nanosecond_early",
     kExact,
     DIO_TRIGGER_TO_HIGH,
     40,
     true,
     {{0, 1, 1000, 9000, ""},
      {0, 1, 40 * kMsNs + 8999, 40 * kMsNs + 20000, ""},
      {0, 1, 40 * kMsNs + 9000, 40 * kMsNs + 30000, "held:1@40009000"}}},
    // However late a reading is judged, its own stamps decide.
    {"a_pulse_shorter_than_the_hold_is_nothing",
     kExact,
     DIO_TRIGGER_TO_HIGH,
     40,
     true,
     {{0, 1, 0, 1000, ""},
      {0, 1, 39 * kMsNs, 39 * kMsNs + 1000, ""},
      {0, 0, 41 * kMsNs, 41 * kMsNs, ""},
      {0, 0, 90 * kMsNs, 90 * kMsNs, ""}}},
    {"port_only_handlers_keep_their_slack",
     kWithSlack,
     DIO_TRIGGER_TO_HIGH,
     40,
     true,
     {{0, 1, 0, 1000, ""},
      {0, 1, 16 * kMsNs, 16 * kMsNs + 500, ""},
      {0, 1, 16 * kMsNs + 1000, 16 * kMsNs + 2000, "held:1@16001000"}}},
    {"an_edge_is_timed_at_the_end_of_its_reading",
     kExact,
     DIO_TRIGGER_ANY,
     0,
     true,
     {{0, 1, 100, 900, "edge:1@900"}, {0, 1, 1000, 2000, ""}, {0, 0, 3000, 3500, "edge:0@3500"}}},
    // A failure is reported once; the first good read resumes before any edge.
    {"failure_then_resumed_before_the_edge",
     kExact,
     DIO_TRIGGER_ANY,
     0,
     true,
     {{EIO, 0, 10, 20, "failed:-1@20"},
      {ENOENT, 0, 30, 40, ""},
      {0, 7, 50, 60, ""},
      {0, 1, 70, 80, "resumed:-1@80 edge:1@80"}}},
    // A level other than 0 or 1 fails the read and names the level; the
    // level the watch knew stays, so the real level coming back is no edge.
    {"an_odd_level_is_a_failure_that_names_it",
     kExact,
     DIO_TRIGGER_ANY,
     0,
     true,
     {{0, 7, 10, 20, "failed:-1@20(7)"},
      {0, -1, 30, 40, ""},
      {0, 0, 50, 60, "resumed:-1@60"},
      {0, -2, 70, 80, "failed:-1@80(-2)"},
      {ENOENT, 0, 90, 100, ""},
      {0, 1, 110, 120, "resumed:-1@120 edge:1@120"}}},
    {"port_only_handlers_hear_no_failures",
     kWithSlack,
     DIO_TRIGGER_ANY,
     0,
     true,
     {{EIO, 0, 10, 20, ""}, {0, 1, 70, 80, "edge:1@80"}}},
    // A watch whose first read failed starts from its first good read.
    {"first_good_read_is_the_start_level",
     kExact,
     DIO_TRIGGER_ANY,
     0,
     false,
     {{EIO, 0, 10, 20, "failed:-1@20"},
      {0, 1, 30, 40, "resumed:-1@40"},
      {0, 1, 50, 60, ""},
      {0, 0, 70, 80, "edge:0@80"}}},
};

INSTANTIATE_TEST_SUITE_P(Table, JudgeReading, testing::ValuesIn(kJudgeCases), CaseName());

} // namespace
