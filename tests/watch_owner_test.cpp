// Event handler watches named by their context: a claim only of a free
// input, a change or removal only of the watch registered with the context,
// the handler's own knowledge that it runs, and a child made by fork, which
// holds none of its parent's watches. The real poll thread against the
// simulator linked into this test.
#include "case_name.h"
#include "dio.h"
#include "eventually.h"
#include "forked_child.h"
#include "sim_dir.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Every event a handler was given.
class Recorder {
  public:
    static void record(const DioEvent *event, void *context) {
        auto *self = static_cast<Recorder *>(context);
        const std::lock_guard lock(self->mutex_);
        self->events_.push_back(*event);
    }
    std::vector<DioEvent> events() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }
    bool has(std::size_t count) const {
        return eventually([&] { return events().size() >= count; });
    }

  private:
    mutable std::mutex mutex_;
    std::vector<DioEvent> events_;
};

void ignore_port(int /*port*/) {}
void ignore_event(const DioEvent * /*event*/, void * /*context*/) {}

std::pair<int, unsigned long> settings_of(int port) {
    int trigger = 0;
    unsigned long hold = 0;
    EXPECT_EQ(dio_watch_settings(port, &trigger, &hold), DIO_OK);
    return {trigger, hold};
}

void *context_of(int port) {
    void *context = &context; // overwritten on success
    EXPECT_EQ(dio_watch_context(port, &context), DIO_OK);
    return context;
}

class WatchOwner : public testing::Test {
  protected:
    void SetUp() override { sim_.use_in_process(); }
    void TearDown() override {
        for (int port = 0; port < DIO_PORT_COUNT; ++port) {
            dio_watch_events(port, nullptr, nullptr, DIO_TRIGGER_OFF, 0, nullptr);
        }
    }
    SimDir sim_;
    Recorder recorder_; // outlives every watch of a test
};

enum class Existing { none, port_only, event_handler };

struct ClaimCase {
    const char *name;
    Existing existing; // the watch input 0 has before the claim
    Files state;
    int port;
    int trigger;
    unsigned long hold_ms;
    bool handler;
    int result;
    int trigger_after; // input 0's
};

void PrintTo(const ClaimCase &c, std::ostream *os) {
    *os << c.name;
}

class WatchClaims : public testing::TestWithParam<ClaimCase> {};

TEST_P(WatchClaims, OnlyAFreeInputIsClaimed) {
    const ClaimCase &c = GetParam();
    const SimDir sim;
    sim.use_in_process();
    int other = 0;
    if (c.existing == Existing::port_only) {
        ASSERT_EQ(dio_watch_input(0, ignore_port, DIO_TRIGGER_TO_LOW, 0), DIO_OK);
    } else if (c.existing == Existing::event_handler) {
        ASSERT_EQ(dio_watch_events(0, ignore_event, &other, DIO_TRIGGER_TO_LOW, 0, nullptr),
                  DIO_OK);
    }
    sim.set(c.state);
    int mine = 0;
    int level = -5;
    EXPECT_EQ(dio_watch_claim(c.port, c.handler ? ignore_event : nullptr, &mine, c.trigger,
                              c.hold_ms, &level),
              c.result);
    EXPECT_EQ(settings_of(0).first, c.trigger_after);
    if (c.result == DIO_OK) {
        EXPECT_EQ(context_of(0), &mine);
        EXPECT_EQ(level, 0);
    } else {
        EXPECT_EQ(level, -5);
        EXPECT_EQ(context_of(0), c.existing == Existing::event_handler ? &other : nullptr);
    }
    for (int port = 0; port < DIO_PORT_COUNT; ++port) {
        dio_watch_events(port, nullptr, nullptr, DIO_TRIGGER_OFF, 0, nullptr);
    }
}

constexpr int kAny = DIO_TRIGGER_ANY;
constexpr int kLow = DIO_TRIGGER_TO_LOW;
constexpr int kOff = DIO_TRIGGER_OFF;

const ClaimCase kClaimCases[] = {
    {"free_input", Existing::none, {}, 0, kAny, 0, true, DIO_OK, kAny},
    {"port_only_watch", Existing::port_only, {}, 0, kAny, 0, true, DIO_ERR_BUSY, kLow},
    {"event_handler_watch", Existing::event_handler, {}, 0, kAny, 0, true, DIO_ERR_BUSY, kLow},
    {"busy_before_the_device_is_read",
     Existing::event_handler,
     {{"dio.refuse", ""}},
     0,
     kAny,
     0,
     true,
     DIO_ERR_BUSY,
     kLow},
    {"device_refuses",
     Existing::none,
     {{"dio.refuse", ""}},
     0,
     kAny,
     0,
     true,
     DIO_ERR_DEVICE,
     kOff},
    {"no_handler", Existing::none, {}, 0, kAny, 0, false, DIO_ERR_ARG, kOff},
    {"trigger_off_is_no_removal", Existing::event_handler, {}, 0, kOff, 0, true, DIO_ERR_ARG, kLow},
    {"trigger_3", Existing::none, {}, 0, 3, 0, true, DIO_ERR_ARG, kOff},
    {"port_4", Existing::none, {}, 4, kAny, 0, true, DIO_ERR_PORT, kOff},
    {"hold_off_step", Existing::none, {}, 0, kAny, 50, true, DIO_ERR_HOLD_STEP, kOff},
    {"hold_out_of_range", Existing::none, {}, 0, kAny, 20, true, DIO_ERR_HOLD_RANGE, kOff},
};

INSTANTIATE_TEST_SUITE_P(Table, WatchClaims, testing::ValuesIn(kClaimCases), CaseName());

TEST_F(WatchOwner, AChangeActsOnlyOnTheWatchOfItsContext) {
    int other = 0;
    ASSERT_EQ(dio_watch_claim(1, Recorder::record, &recorder_, DIO_TRIGGER_ANY, 0, nullptr),
              DIO_OK);
    EXPECT_EQ(dio_watch_change(1, &other, DIO_TRIGGER_TO_LOW, 100), DIO_ERR_CLOSED);
    EXPECT_EQ(dio_watch_change(1, &other, DIO_TRIGGER_OFF, 0), DIO_ERR_CLOSED);
    EXPECT_EQ(settings_of(1), std::make_pair(kAny, 0UL));
    EXPECT_EQ(dio_watch_change(1, &recorder_, 3, 0), DIO_ERR_ARG);
    EXPECT_EQ(dio_watch_change(1, &recorder_, DIO_TRIGGER_TO_LOW, 30), DIO_ERR_HOLD_RANGE);
    EXPECT_EQ(dio_watch_change(1, &recorder_, DIO_TRIGGER_TO_LOW, 70), DIO_ERR_HOLD_STEP);
    EXPECT_EQ(dio_watch_change(4, &recorder_, DIO_TRIGGER_TO_LOW, 0), DIO_ERR_PORT);
    EXPECT_EQ(settings_of(1), std::make_pair(kAny, 0UL));
    EXPECT_EQ(dio_watch_change(1, &recorder_, DIO_TRIGGER_TO_LOW, 100), DIO_OK);
    EXPECT_EQ(settings_of(1), std::make_pair(kLow, 100UL));
    EXPECT_EQ(context_of(1), &recorder_);
    EXPECT_EQ(dio_watch_change(1, &recorder_, DIO_TRIGGER_OFF, 0), DIO_OK);
    EXPECT_EQ(settings_of(1), std::make_pair(kOff, 0UL));
    EXPECT_EQ(context_of(1), nullptr);
    EXPECT_EQ(dio_watch_change(1, &recorder_, DIO_TRIGGER_OFF, 0), DIO_ERR_CLOSED);
    // A port-only watch has no context to be named by.
    ASSERT_EQ(dio_watch_input(2, ignore_port, DIO_TRIGGER_ANY, 0), DIO_OK);
    EXPECT_EQ(context_of(2), nullptr);
    EXPECT_EQ(dio_watch_change(2, nullptr, DIO_TRIGGER_OFF, 0), DIO_ERR_CLOSED);
    EXPECT_EQ(settings_of(2).first, kAny);
    void *unused = nullptr;
    EXPECT_EQ(dio_watch_context(4, &unused), DIO_ERR_PORT);
    EXPECT_EQ(dio_watch_context(0, nullptr), DIO_ERR_ARG);
    EXPECT_EQ(dio_watch_running(nullptr), DIO_ERR_ARG);
}

// Changed in place, the watch keeps the level it last saw: a change made
// before the change of settings, not yet read, is judged by the new ones.
TEST_F(WatchOwner, AChangeInPlaceAbsorbsNoChangeOfTheInput) {
    ASSERT_EQ(dio_watch_claim(3, Recorder::record, &recorder_, DIO_TRIGGER_TO_LOW, 0, nullptr),
              DIO_OK);
    sim_.set("dio.refuse", "");
    ASSERT_TRUE(recorder_.has(1));
    sim_.set("dio.in3", "1");
    ASSERT_EQ(dio_watch_change(3, &recorder_, DIO_TRIGGER_TO_HIGH, 0), DIO_OK);
    sim_.remove("dio.refuse");
    ASSERT_TRUE(recorder_.has(3));
    const auto events = recorder_.events();
    EXPECT_EQ(events[0].kind, DIO_EVENT_READ_FAILED);
    EXPECT_EQ(events[1].kind, DIO_EVENT_READ_RESUMED);
    EXPECT_EQ(events[2].kind, DIO_EVENT_EDGE);
    EXPECT_EQ(events[2].level, 1);
}

// What a handler learns of itself, and what other threads learn.
struct Running {
    std::atomic<void *> seen{nullptr};
    std::atomic<int> calls{0};
};

void note_running(const DioEvent * /*event*/, void *context) {
    void *running = nullptr;
    dio_watch_running(&running);
    static_cast<Running *>(context)->seen = running;
    ++static_cast<Running *>(context)->calls;
}

TEST_F(WatchOwner, AHandlerKnowsItRunsAndNoOtherThreadDoes) {
    Running running;
    ASSERT_EQ(dio_watch_claim(0, note_running, &running, DIO_TRIGGER_ANY, 0, nullptr), DIO_OK);
    sim_.set("dio.in0", "1");
    ASSERT_TRUE(eventually([&] { return running.calls == 1; }));
    EXPECT_EQ(running.seen.load(), &running);
    void *here = &here;
    ASSERT_EQ(dio_watch_running(&here), DIO_OK);
    EXPECT_EQ(here, nullptr);
}

// Whether thread `tid` of this process sleeps: blocked in a wait.
bool sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto end = line.rfind(')');
    return end != std::string::npos && line.compare(end, 3, ") S") == 0;
}

// A handler that hands its input to a port-only watch, then lingers until
// the thread removing its watch is seen waiting inside the removal.
struct Handing {
    std::atomic<bool> entered{false};
    std::atomic<pid_t> remover{0};
    std::atomic<bool> finished{false};
};

void hand_over_and_linger(const DioEvent * /*event*/, void *context) {
    auto *self = static_cast<Handing *>(context);
    if (self->entered.exchange(true)) {
        return;
    }
    dio_watch_input(2, ignore_port, DIO_TRIGGER_ANY, 0);
    eventually([&] { return self->remover != 0 && sleeping(self->remover); });
    self->finished = true;
}

// A removal from another thread returns once no handler of its context
// runs, even when the watch was replaced meanwhile: its owner may free the
// context then.
TEST_F(WatchOwner, ARemovalWaitsForItsHandlerEvenWhenReplaced) {
    Handing handing;
    ASSERT_EQ(dio_watch_claim(2, hand_over_and_linger, &handing, DIO_TRIGGER_ANY, 0, nullptr),
              DIO_OK);
    sim_.set("dio.in2", "1");
    ASSERT_TRUE(eventually([&] { return handing.entered.load(); }));
    int result = 0;
    bool finished_first = false;
    std::thread remover([&] {
        handing.remover = gettid();
        result = dio_watch_change(2, &handing, DIO_TRIGGER_OFF, 0);
        finished_first = handing.finished;
    });
    remover.join();
    EXPECT_EQ(result, DIO_ERR_CLOSED);
    EXPECT_TRUE(finished_first);
    EXPECT_EQ(settings_of(2).first, kAny); // the port-only watch stays
}

// A child made by fork holds none of its parent's watches: one named by its
// context there is not the input's, and the input is free to claim.
TEST_F(WatchOwner, AForkedChildHasNoneOfItsParentsWatchesToChange) {
#ifdef LINEIO_TSAN
    GTEST_SKIP() << "ThreadSanitizer does not support threads started after fork";
#endif
    ASSERT_EQ(dio_watch_claim(1, Recorder::record, &recorder_, DIO_TRIGGER_ANY, 0, nullptr),
              DIO_OK);
    EXPECT_EQ(in_child([&] {
                  void *context = &context;
                  dio_watch_context(1, &context);
                  if (context != nullptr ||
                      dio_watch_change(1, &recorder_, DIO_TRIGGER_TO_LOW, 0) != DIO_ERR_CLOSED ||
                      dio_watch_change(1, &recorder_, DIO_TRIGGER_OFF, 0) != DIO_ERR_CLOSED) {
                      return 2;
                  }
                  Recorder own;
                  if (dio_watch_claim(1, Recorder::record, &own, DIO_TRIGGER_ANY, 0, nullptr) !=
                      DIO_OK) {
                      return 3;
                  }
                  return dio_watch_change(1, &recorder_, DIO_TRIGGER_OFF, 0) == DIO_ERR_CLOSED &&
                                 dio_watch_change(1, &own, DIO_TRIGGER_OFF, 0) == DIO_OK
                             ? 0
                             : 4;
              }),
              0);
    EXPECT_EQ(context_of(1), &recorder_);
    EXPECT_EQ(settings_of(1).first, kAny);
}

} // namespace
