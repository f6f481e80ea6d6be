// Event records, failure reports, handlers that call the watch calls, the
// starting level, fork and the idle poll thread: the real poll thread against
// the simulator linked into this test.
#include "case_name.h"
#include "dio.h"
#include "eventually.h"
#include "forked_child.h"
#include "iosim.h"
#include "sim_dir.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// On the clock that event times are checked against, so a reading taken before or after a change
// bounds the time_ns of its event.
uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000U + static_cast<uint64_t>(now.tv_nsec);
}

// Every event a handler was given, with the context it came with.
class Recorder {
  public:
    // Runs on the poll thread while the test thread reads, hence the lock. The event is copied, so
    // nothing here depends on the record outliving the call. `context` must be a Recorder.
    static void record(const DioEvent *event, void *context) {
        auto *self = static_cast<Recorder *>(context);
        const std::lock_guard lock(self->mutex_);
        self->events_.push_back(*event);
    }
    // Returns a copy, so a test can index it without the lock while more events arrive.
    std::vector<DioEvent> events() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t size() const { return events().size(); }
    // Waits for at least `count` events. A test that allows no more than that has to compare the
    // size itself, after giving a surplus event time to arrive.
    bool has(std::size_t count) const {
        return eventually([&] { return size() >= count; });
    }

  private:
    mutable std::mutex mutex_;
    std::vector<DioEvent> events_;
};

// A port-only handler gets no context, so its calls are counted in a global, which a test must
// reset before it registers.
std::atomic<int> port_only_calls_{0};
void count_port_only(int /*port*/) {
    ++port_only_calls_;
}

class WatchEvents : public testing::Test {
  protected:
    // Comes before any watch call of the test, so that the simulator in this process works on this
    // test's directory.
    void SetUp() override { sim_.use_in_process(); }
    // Watches and the poll interval belong to the process, not to the fixture, so both are put
    // back here for the next test. Ports that were never watched are switched off too.
    void TearDown() override {
        for (int port = 0; port < DIO_PORT_COUNT; ++port) {
            dio_watch_events(port, nullptr, nullptr, DIO_TRIGGER_OFF, 0, nullptr);
        }
        dio_set_poll_interval(DIO_POLL_INTERVAL_US);
    }
    // Waits until the poll thread has logged `count` more lines containing `text`.
    bool polls_logged(const std::string &text, std::size_t count) const {
        // The whole log is counted afresh on each try, so matching lines from before the call
        // count as well. Where only new polls should count, clear_log comes first.
        return eventually([&] {
            const std::string log = sim_.log();
            std::size_t found = 0;
            for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
                ++found;
            }
            return found >= count;
        });
    }
    SimDir sim_;
    // Outlives TearDown, so no handler can reach it once it is gone.
    Recorder recorder_;
};

TEST_F(WatchEvents, AnEdgeCarriesPortKindLevelTimeAndContext) {
    Recorder &recorder = recorder_;
    ASSERT_EQ(dio_watch_events(2, Recorder::record, &recorder, DIO_TRIGGER_ANY, 0, nullptr),
              DIO_OK);
    // Read before the input changes, so the edge cannot carry an earlier time.
    const uint64_t before = monotonic_ns();
    sim_.set("dio.in2", "1");
    // The rise must be reported before the input falls again: a pulse that fits between two polls
    // would go unseen.
    ASSERT_TRUE(recorder.has(1));
    sim_.set("dio.in2", "0");
    ASSERT_TRUE(recorder.has(2));
    const auto events = recorder.events();
    EXPECT_EQ(events[0].port, 2);
    EXPECT_EQ(events[0].kind, DIO_EVENT_EDGE);
    EXPECT_EQ(events[0].level, 1);
    EXPECT_EQ(events[1].level, 0);
    EXPECT_GE(events[0].time_ns, before);
    EXPECT_LE(events[0].time_ns, events[1].time_ns);
    EXPECT_LE(events[1].time_ns, monotonic_ns());
}

TEST_F(WatchEvents, AHeldEventIsTimedAtThePollThatReachedTheHold) {
    Recorder &recorder = recorder_;
    ASSERT_EQ(dio_watch_events(1, Recorder::record, &recorder, DIO_TRIGGER_TO_LOW, 100, nullptr),
              DIO_OK);
    sim_.set("dio.in1", "1");
    // A poll has to see the high level first; otherwise the input would seem to have been low all
    // along, and there would be no fall to time.
    ASSERT_TRUE(polls_logged("port=1 -> 0 level=1", 1));
    const uint64_t fell = monotonic_ns();
    sim_.set("dio.in1", "0");
    ASSERT_TRUE(recorder.has(1));
    const DioEvent event = recorder.events()[0];
    EXPECT_EQ(event.kind, DIO_EVENT_HELD);
    EXPECT_EQ(event.level, 0);
    // `fell` is read before the input drops, so the hold cannot have begun earlier. 100 ms is
    // 100,000,000 ns, and the slack, given in µs, is multiplied by 1000 to match.
    EXPECT_GE(event.time_ns, fell + (100U * 1000000U) - DIO_HOLD_SLACK_US * 1000U);
}

TEST_F(WatchEvents, ARegistrationReportsTheLevelItStartsFrom) {
    Recorder &recorder = recorder_;
    sim_.set("dio.in3", "1");
    // No read gives -7, so a level that was not written can be told from one that was.
    int level = -7;
    ASSERT_EQ(dio_watch_events(3, Recorder::record, &recorder, DIO_TRIGGER_ANY, 0, &level), DIO_OK);
    EXPECT_EQ(level, 1);
    // When that read fails nothing is registered, and the level is untouched.
    sim_.set("dio.refuse", "");
    level = -7;
    EXPECT_EQ(dio_watch_events(0, Recorder::record, &recorder, DIO_TRIGGER_ANY, 0, &level),
              DIO_ERR_DEVICE);
    EXPECT_EQ(level, -7);
    int trigger = 0;
    unsigned long hold = 1;
    ASSERT_EQ(dio_watch_settings(0, &trigger, &hold), DIO_OK);
    EXPECT_EQ(trigger, DIO_TRIGGER_OFF);
}

TEST_F(WatchEvents, AFailingReadIsReportedOnceAndItsRecoveryOnceStateKept) {
    Recorder &recorder = recorder_;
    ASSERT_EQ(dio_watch_events(0, Recorder::record, &recorder, DIO_TRIGGER_TO_HIGH, 0, nullptr),
              DIO_OK);
    sim_.set("dio.refuse", "");
    ASSERT_TRUE(recorder.has(1));
    // Twenty failed polls give a report repeated on each poll ample chance to show up in the exact
    // count below.
    ASSERT_TRUE(polls_logged("port=0 -> EIO", 20));
    sim_.set("dio.in0", "1"); // changes while reads fail: seen once they work
    sim_.remove("dio.refuse");
    // Three events in all: the failure, the recovery, and then the edge from the old level 0,
    // which was kept through the failures, to 1.
    ASSERT_TRUE(recorder.has(3));
    ASSERT_TRUE(polls_logged("port=0 -> 0 level=1", 20));
    const auto events = recorder.events();
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[0].kind, DIO_EVENT_READ_FAILED);
    EXPECT_EQ(events[0].level, -1);
    EXPECT_EQ(events[1].kind, DIO_EVENT_READ_RESUMED);
    EXPECT_EQ(events[2].kind, DIO_EVENT_EDGE);
    EXPECT_EQ(events[2].level, 1);
}

// Why a read failed travels with its report.
TEST_F(WatchEvents, AFailureReportCarriesItsReason) {
    // Each file makes the simulator's reads fail in its own way; the number beside it is the errno
    // the report should carry.
    const std::pair<const char *, int> kCauses[] = {
        {"dio.missing", ENOENT}, {"dio.denied", EACCES}, {"dio.refuse", EIO}};
    Recorder &recorder = recorder_;
    ASSERT_EQ(dio_watch_events(0, Recorder::record, &recorder, DIO_TRIGGER_ANY, 0, nullptr),
              DIO_OK);
    // Index of the current cause's first event. Each cause adds a failure and a recovery, so the
    // three use events 0 and 1, 2 and 3, 4 and 5.
    std::size_t seen = 0;
    for (const auto &[file, error] : kCauses) {
        sim_.set(file, "");
        ASSERT_TRUE(recorder.has(seen + 1)) << file;
        // The recovery must be seen before the next cause is set, or the two failures would run
        // together as one and be reported once.
        sim_.remove(file);
        ASSERT_TRUE(recorder.has(seen + 2)) << file;
        const auto events = recorder.events();
        EXPECT_EQ(events[seen].kind, DIO_EVENT_READ_FAILED) << file;
        EXPECT_EQ(events[seen].error, error) << file;
        // The read itself failed, so there is no odd level to pass on and the field stays 0.
        EXPECT_EQ(events[seen].reported_level, 0) << file;
        EXPECT_EQ(events[seen + 1].kind, DIO_EVENT_READ_RESUMED) << file;
        EXPECT_EQ(events[seen + 1].error, 0) << file;
        seen += 2;
    }
}

// A level other than 0 or 1 is a failed read for every trigger, held or not:
// reported once, never an edge, and the watch's state is kept, so the
// real level that comes back is no change either.
struct OddCase {
    const char *name;
    int trigger;
    unsigned long hold_ms;
    int level; // the input's real level throughout
    int odd;   // what the driver reports for a while
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case by its name instead
// of dumping the struct's bytes.
void PrintTo(const OddCase &c, std::ostream *os) {
    *os << c.name;
}

// WatchEvents already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class WatchOddLevels : public WatchEvents, public testing::WithParamInterface<OddCase> {};

TEST_P(WatchOddLevels, AreFailedReadsNotEdges) {
    const OddCase c = GetParam();
    Recorder &recorder = recorder_;
    port_only_calls_ = 0;
    // Set before the watches are made, so the real level is their starting level and going back to
    // it is no change.
    sim_.set({{"dio.in1", std::to_string(c.level)}, {"dio.in2", std::to_string(c.level)}});
    ASSERT_EQ(dio_watch_events(1, Recorder::record, &recorder, c.trigger, c.hold_ms, nullptr),
              DIO_OK);
    // Port 2 gets the same trigger and hold through the port-only call, whose handler should stay
    // uncalled throughout.
    ASSERT_EQ(dio_watch_input(2, count_port_only, c.trigger, c.hold_ms), DIO_OK);
    sim_.set("dio.odd", std::to_string(c.odd));
    ASSERT_TRUE(recorder.has(1));
    // Port 2's handler has nothing to report, so the log is what shows that its odd level was
    // polled too.
    ASSERT_TRUE(polls_logged("port=2 -> 0 level=" + std::to_string(c.odd), 3));
    // Cleared while the odd level still stands, so that the real-level lines counted further down
    // come from after the recovery and not from before the fault.
    sim_.clear_log();
    sim_.remove("dio.odd");
    ASSERT_TRUE(recorder.has(2));
    // Long enough for a hold to be reached, and many polls seen.
    const uint64_t resumed = monotonic_ns();
    // With a hold of 40 ms this waits until more than 90 ms, or 90,000,000 ns, have passed, so a
    // hold wrongly started by the odd level would have run out.
    ASSERT_TRUE(eventually([&] { return monotonic_ns() - resumed > (c.hold_ms + 50) * 1000000; }));
    ASSERT_TRUE(polls_logged("port=2 -> 0 level=" + std::to_string(c.level), 20));
    const auto events = recorder.events();
    // Exactly the failure and the recovery: a third event would be an edge or a hold made out of
    // the odd level.
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].kind, DIO_EVENT_READ_FAILED);
    EXPECT_EQ(events[0].level, -1);
    EXPECT_EQ(events[0].error, EIO);
    // The odd value travels here, while `level` says -1, so a handler cannot take it for a real
    // level.
    EXPECT_EQ(events[0].reported_level, c.odd);
    EXPECT_EQ(events[1].kind, DIO_EVENT_READ_RESUMED);
    EXPECT_EQ(events[1].reported_level, 0);
    EXPECT_EQ(port_only_calls_, 0);
    dio_watch_input(2, nullptr, DIO_TRIGGER_OFF, 0);
}

// The cases aim at ways to misread a level. 0 to 7 must not pass for a rise just because 7 is not
// zero, and 2 back to 0 must not pass for a fall. The rows with 40 ms do the same for holds.
const OddCase kOddCases[] = {
    {"any_low_7", DIO_TRIGGER_ANY, 0, 0, 7},
    {"any_high_2", DIO_TRIGGER_ANY, 0, 1, 2},
    {"to_high_low_7", DIO_TRIGGER_TO_HIGH, 0, 0, 7},
    {"to_low_high_minus_1", DIO_TRIGGER_TO_LOW, 0, 1, -1},
    {"to_low_low_2", DIO_TRIGGER_TO_LOW, 0, 0, 2},
    {"held_any_low_7", DIO_TRIGGER_ANY, 40, 0, 7},
    {"held_to_low_high_2", DIO_TRIGGER_TO_LOW, 40, 1, 2},
};

INSTANTIATE_TEST_SUITE_P(Table, WatchOddLevels, testing::ValuesIn(kOddCases), CaseName());

TEST_F(WatchEvents, AnOddStartingLevelIsAFailedRegistration) {
    Recorder &recorder = recorder_;
    sim_.set("dio.odd", "7");
    int level = -9;
    // Cleared so that the EIO checked below can only have been set by the call.
    errno = 0;
    EXPECT_EQ(dio_watch_events(0, Recorder::record, &recorder, DIO_TRIGGER_ANY, 0, &level),
              DIO_ERR_DEVICE);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(level, -9);
}

// A pulse shorter than the hold is no event for an event handler watching
// both edges: the input ended where it started.
TEST_F(WatchEvents, AHeldPulseBackToTheStartIsNoEvent) {
    Recorder &recorder = recorder_;
    ASSERT_EQ(dio_watch_events(1, Recorder::record, &recorder, DIO_TRIGGER_ANY, 200, nullptr),
              DIO_OK);
    sim_.clear_log();
    sim_.set("dio.in1", "1");
    // Once a poll has seen the rise, the 200 ms hold is running; the input then goes back before
    // it is over.
    ASSERT_TRUE(polls_logged("port=1 -> 0 level=1", 1));
    sim_.clear_log();
    sim_.set("dio.in1", "0");
    const uint64_t back = monotonic_ns();
    ASSERT_TRUE(polls_logged("port=1 -> 0 level=0", 1));
    // 300 ms is past the 200 ms hold, so a hold that the return to 0 had failed to cancel would
    // have been reported by now.
    ASSERT_TRUE(eventually([&] { return monotonic_ns() - back > 300000000U; }));
    ASSERT_TRUE(polls_logged("port=1 -> 0 level=0", 20));
    EXPECT_EQ(recorder.size(), 0U);
    // The same rise, this time left standing, must be reported, which shows the silence before was
    // not a dead watch.
    sim_.set("dio.in1", "1");
    ASSERT_TRUE(recorder.has(1));
    EXPECT_EQ(recorder.events()[0].kind, DIO_EVENT_HELD);
    EXPECT_EQ(recorder.events()[0].level, 1);
}

TEST(PollInterval, AcceptsTheRangeAndRefusesTheRest) {
    // Both ends of the range, 100 and 1000000 µs, are accepted; 99 and 1000001 are their nearest
    // neighbours outside it.
    const std::pair<unsigned long, int> kCases[] = {
        {0, DIO_ERR_ARG},  {99, DIO_ERR_ARG},      {100, DIO_OK},           {1000, DIO_OK},
        {1000000, DIO_OK}, {1000001, DIO_ERR_ARG}, {ULONG_MAX, DIO_ERR_ARG}};
    for (const auto &[interval, result] : kCases) {
        // Starts each case from a known interval, so a refused value can be seen to leave the old
        // one in force.
        ASSERT_EQ(dio_set_poll_interval(1000), DIO_OK);
        EXPECT_EQ(dio_set_poll_interval(interval), result) << interval;
        EXPECT_EQ(dio_poll_interval(), result == DIO_OK ? interval : 1000) << interval;
    }
    // There is no fixture here to restore the interval, and later tests in the process would
    // inherit it.
    ASSERT_EQ(dio_set_poll_interval(DIO_POLL_INTERVAL_US), DIO_OK);
}

// At a long interval events still come, held ones too.
TEST_F(WatchEvents, EventsArriveAtALongPollInterval) {
    Recorder &recorder = recorder_;
    // 50 ms between polls, so the 100 ms hold on port 1 spans only about two of them.
    ASSERT_EQ(dio_set_poll_interval(50000), DIO_OK);
    ASSERT_EQ(dio_watch_events(0, Recorder::record, &recorder, DIO_TRIGGER_ANY, 0, nullptr),
              DIO_OK);
    ASSERT_EQ(dio_watch_events(1, Recorder::record, &recorder, DIO_TRIGGER_TO_HIGH, 100, nullptr),
              DIO_OK);
    sim_.set("dio.in0", "1");
    sim_.set("dio.in1", "1");
    ASSERT_TRUE(recorder.has(2));
    // The order is settled: port 0 reports at the poll that sees its change, port 1 only after its
    // hold.
    const auto events = recorder.events();
    EXPECT_EQ(events[0].kind, DIO_EVENT_EDGE);
    EXPECT_EQ(events[0].port, 0);
    EXPECT_EQ(events[1].kind, DIO_EVENT_HELD);
    EXPECT_EQ(events[1].port, 1);
    // Each cycle reads both inputs through one open of the node, which no
    // program started meanwhile inherits.
    sim_.clear_log();
    // One unbroken text, so an extra open, or another call between the two reads, would keep it
    // from matching. A cycle cut short by clear_log does not match either; two later whole ones
    // do.
    EXPECT_TRUE(polls_logged("open /dev/dio O_RDWR|O_CLOEXEC\n"
                             "ioctl /dev/dio 17 port=0 -> 0 level=1\n"
                             "ioctl /dev/dio 17 port=1 -> 0 level=1\n"
                             "close /dev/dio\n",
                             2));
}

// Counts the calls of count_port alone, apart from the counter used for odd levels.
std::atomic<int> port_only_calls{0};
void count_port(int /*port*/) {
    ++port_only_calls;
}

TEST_F(WatchEvents, APortOnlyHandlerHearsNothingOfFailures) {
    port_only_calls = 0;
    ASSERT_EQ(dio_watch_input(0, count_port, DIO_TRIGGER_TO_HIGH, 0), DIO_OK);
    sim_.set("dio.refuse", "");
    ASSERT_TRUE(polls_logged("port=0 -> EIO", 5));
    sim_.remove("dio.refuse");
    ASSERT_TRUE(polls_logged("port=0 -> 0 level=0", 5));
    sim_.set("dio.in0", "1");
    ASSERT_TRUE(eventually([] { return port_only_calls >= 1; }));
    // A call made for the failure or for the recovery would have been counted as well and brought
    // this above 1.
    EXPECT_EQ(port_only_calls, 1);
    dio_watch_input(0, nullptr, DIO_TRIGGER_OFF, 0);
}

// Handlers that call the watch calls: each would deadlock on a lock held
// across handler calls.
struct Switcher {
    Recorder recorder;
    // -9 until the handler has read its settings back. Atomic because the poll thread writes it
    // and the test thread reads it.
    std::atomic<int> settings_trigger{-9};
};

// Records the event before it touches the watch, so a test that sees the event cannot yet take the
// replacement as made.
void switch_to_falling(const DioEvent *event, void *context) {
    auto *self = static_cast<Switcher *>(context);
    Recorder::record(event, &self->recorder);
    EXPECT_EQ(
        dio_watch_events(event->port, switch_to_falling, context, DIO_TRIGGER_TO_LOW, 0, nullptr),
        DIO_OK);
    int trigger = 0;
    unsigned long hold = 0;
    // Still inside the handler, the settings must already be those of the new watch.
    EXPECT_EQ(dio_watch_settings(event->port, &trigger, &hold), DIO_OK);
    self->settings_trigger = trigger;
}

TEST_F(WatchEvents, AHandlerReplacesItsOwnWatch) {
    Switcher switcher;
    ASSERT_EQ(dio_watch_events(1, switch_to_falling, &switcher, DIO_TRIGGER_TO_HIGH, 0, nullptr),
              DIO_OK);
    sim_.set("dio.in1", "1");
    ASSERT_TRUE(switcher.recorder.has(1));
    // The new watch must stand before the input falls. Otherwise low could become its starting
    // level, and no fall would follow.
    EXPECT_TRUE(eventually([&] { return switcher.settings_trigger == DIO_TRIGGER_TO_LOW; }));
    sim_.set("dio.in1", "0");
    // Only the replacement can report this fall, as the first watch was for rises.
    ASSERT_TRUE(switcher.recorder.has(2));
    EXPECT_EQ(switcher.recorder.events()[1].level, 0);
    // `switcher` ends with this test body, before TearDown runs, so the watch that points at it is
    // removed here.
    EXPECT_EQ(dio_watch_events(1, nullptr, nullptr, DIO_TRIGGER_OFF, 0, nullptr), DIO_OK);
}

// Gives up its own port first, then hands the same Recorder to a new watch on port 3, all within
// one handler call.
void once_then_watch_port_3(const DioEvent *event, void *context) {
    Recorder::record(event, context);
    EXPECT_EQ(dio_watch_events(event->port, nullptr, nullptr, DIO_TRIGGER_OFF, 0, nullptr), DIO_OK);
    EXPECT_EQ(dio_watch_events(3, Recorder::record, context, DIO_TRIGGER_ANY, 0, nullptr), DIO_OK);
}

TEST_F(WatchEvents, AHandlerRemovesItselfAndWatchesAnotherPort) {
    Recorder &recorder = recorder_;
    ASSERT_EQ(dio_watch_events(0, once_then_watch_port_3, &recorder, DIO_TRIGGER_ANY, 0, nullptr),
              DIO_OK);
    sim_.set("dio.in0", "1");
    ASSERT_TRUE(recorder.has(1));
    // The handler has recorded its event, but may not yet have watched port 3:
    // a level set before then would be that watch's starting level, no edge.
    ASSERT_TRUE(eventually([] {
        int trigger = 0;
        unsigned long hold = 0;
        return dio_watch_settings(3, &trigger, &hold) == DIO_OK && trigger == DIO_TRIGGER_ANY;
    }));
    // Port 0 changes first, so a watch left on it would have its event among those checked below,
    // where the second must be port 3's.
    sim_.set("dio.in0", "0");
    sim_.set("dio.in3", "1");
    ASSERT_TRUE(recorder.has(2));
    const auto events = recorder.events();
    EXPECT_EQ(events[0].port, 0);
    EXPECT_EQ(events[1].port, 3);
    int trigger = 0;
    unsigned long hold = 0;
    ASSERT_EQ(dio_watch_settings(0, &trigger, &hold), DIO_OK);
    EXPECT_EQ(trigger, DIO_TRIGGER_OFF);
}

// A handler held up until told; it notes whether it has finished.
struct SlowHandler {
    // Set before the handler sleeps, and `finished` after it, so the span between the two is the
    // time when a removal meets a running handler.
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
};

void slow(const DioEvent * /*event*/, void *context) {
    auto *self = static_cast<SlowHandler *>(context);
    ++self->calls;
    self->entered = true;
    std::this_thread::sleep_for(100ms); // long enough for the other thread to be inside its call
    self->finished = true;
}

TEST_F(WatchEvents, ARemovalFromAnotherThreadReturnsOnlyOnceTheHandlerIsDone) {
    // Taking the watch away and putting another in its place must both wait for the old handler,
    // so each gets a round.
    for (const bool replace : {false, true}) {
        // Lives for one round only, so the watch must have let go of it before the round ends.
        SlowHandler handler;
        Recorder &recorder = recorder_;
        sim_.set("dio.in2", "0");
        ASSERT_EQ(dio_watch_events(2, slow, &handler, DIO_TRIGGER_ANY, 0, nullptr), DIO_OK);
        sim_.set("dio.in2", "1");
        // From here the handler is in its 100 ms sleep, so the call that follows overlaps it.
        ASSERT_TRUE(eventually([&] { return handler.entered.load(); }));
        if (replace) {
            EXPECT_EQ(dio_watch_events(2, Recorder::record, &recorder, DIO_TRIGGER_ANY, 0, nullptr),
                      DIO_OK);
        } else {
            EXPECT_EQ(dio_watch_events(2, nullptr, nullptr, DIO_TRIGGER_OFF, 0, nullptr), DIO_OK);
        }
        // Set only after the sleep: had the call returned early, this would still be false.
        EXPECT_TRUE(handler.finished);
        // A later change never reaches the old handler.
        sim_.set("dio.in2", "0");
        // The new watch started from level 1, so its event for the fall proves that a poll saw the
        // change. After a plain removal there is no event to wait for.
        if (replace) {
            EXPECT_TRUE(recorder.has(1));
        }
        EXPECT_EQ(handler.calls, 1);
        dio_watch_events(2, nullptr, nullptr, DIO_TRIGGER_OFF, 0, nullptr);
    }
}

// The poll thread's voluntary context switches, or -1 when it is not found.
long poll_thread_switches() {
    long switches = -1;
    const std::string self = std::to_string(gettid());
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == self) {
            continue;
        }
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            // Matched at the start of the line only, because "nonvoluntary_ctxt_switches:"
            // contains the same text.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                switches = std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    return switches;
}

TEST_F(WatchEvents, WithNoWatchThePollThreadSleeps) {
    Recorder &recorder = recorder_;
    ASSERT_EQ(dio_watch_events(0, Recorder::record, &recorder, DIO_TRIGGER_ANY, 0, nullptr),
              DIO_OK);
    // Registering and then removing leaves a poll thread in existence with nothing to watch, the
    // state under test.
    ASSERT_EQ(dio_watch_events(0, nullptr, nullptr, DIO_TRIGGER_OFF, 0, nullptr), DIO_OK);
    const long before = poll_thread_switches();
    ASSERT_GE(before, 0);
    sim_.clear_log();
    // At one poll every 100 µs, a thread still polling would switch ~2000 times here.
    std::this_thread::sleep_for(200ms);
    // The margin of 2 leaves room for a thread that was still settling down to sleep when the
    // first count was taken.
    EXPECT_LE(poll_thread_switches() - before, 2);
    EXPECT_EQ(sim_.log(), "");
    // And a registration wakes it.
    ASSERT_EQ(dio_watch_events(0, Recorder::record, &recorder, DIO_TRIGGER_ANY, 0, nullptr),
              DIO_OK);
    // The new watch started from level 0, so this is an edge, and it is reported only if the
    // thread polls again.
    sim_.set("dio.in0", "1");
    EXPECT_TRUE(recorder.has(1));
}

TEST_F(WatchEvents, AForkedChildStartsWithoutWatchesAndWatchesOnItsOwn) {
#ifdef LINEIO_TSAN
    GTEST_SKIP() << "ThreadSanitizer does not support threads started after fork";
#endif
    Recorder &parent = recorder_;
    ASSERT_EQ(dio_watch_events(0, Recorder::record, &parent, DIO_TRIGGER_ANY, 0, nullptr), DIO_OK);
    // Many forks, so some land while the poll thread holds the table's lock.
    for (int round = 0; round < 50; ++round) {
        // A fork copies memory and the calling thread only. A lock held by the poll thread at that
        // moment would stay locked in the child, and the settings call there would hang.
        ASSERT_EQ(in_child([] {
                      int trigger = 0;
                      unsigned long hold = 0;
                      dio_watch_settings(0, &trigger, &hold);
                      return trigger == DIO_TRIGGER_OFF ? 0 : 1;
                  }),
                  0)
            << "round " << round;
    }
    const std::string dir = sim_.path();
    EXPECT_EQ(in_child([dir] {
                  Recorder child;
                  // The poll thread did not come along with the fork, so the child's watch needs
                  // one of its own. Exit status 2 means that registering failed, 3 that no event
                  // came.
                  if (dio_watch_events(1, Recorder::record, &child, DIO_TRIGGER_ANY, 0, nullptr) !=
                      DIO_OK) {
                      return 2;
                  }
                  std::ofstream(dir + "/dio.in1") << "1\n";
                  return child.has(1) ? 0 : 3;
              }),
              0);
    // The parent's watch goes on.
    sim_.set("dio.in0", "1");
    // The child had its own copy of the memory and changed only input 1, so this event can come
    // from the parent's watch alone.
    EXPECT_TRUE(parent.has(1));
}

} // namespace
