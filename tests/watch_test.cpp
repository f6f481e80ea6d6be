// The input watcher's calls and its real poll thread, against the simulator
// linked into this test.
#include "case_name.h"
#include "dio.h"
#include "eventually.h"
#include "iosim.h"
#include "sim_dir.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Handlers add to these counters while the test's own thread reads them, hence the atomics. They
// are shared by all tests in the process, so SetUp clears them before each one.
std::atomic<int> calls[DIO_PORT_COUNT];
std::atomic<int> last_port{-1};
std::atomic<Clock::rep> last_call_time{0};

// The count goes up last: a test that has waited for calls[port] to change then reads the port and
// time already stored by that call. Counting first would let it read the values of an earlier
// call.
void count_call(int port) {
    last_call_time = Clock::now().time_since_epoch().count();
    last_port = port;
    ++calls[port];
}

// A second function to register in place of count_call. Both add to the same counters, so a count
// of zero proves that neither ran.
void other_handler(int port) {
    count_call(port);
}

class Watcher : public testing::Test {
  protected:
    void SetUp() override {
        sim_.use_in_process();
        for (auto &count : calls) {
            count = 0;
        }
    }
    // Watches belong to the process and not to the fixture, so one left behind would carry into
    // the next test. This runs while sim_ still exists, because members are destroyed only after
    // TearDown.
    void TearDown() override { unregister_all(); }
    static void unregister_all() {
        for (int port = 0; port < DIO_PORT_COUNT; ++port) {
            dio_watch_input(port, nullptr, DIO_TRIGGER_OFF, 0);
        }
    }
    // True once the poll thread has read `level` on input `port`.
    bool poll_saw(int port, int level) const {
        // The search covers the whole log, so an old line matches as well as a new one. The answer
        // means something only for a level the input has not had earlier in the test. The closing
        // newline keeps the level from matching as a mere prefix.
        const std::string line = "ioctl /dev/dio 17 port=" + std::to_string(port) +
                                 " -> 0 level=" + std::to_string(level) + "\n";
        return eventually([&] { return sim_.log().find(line) != std::string::npos; });
    }
    SimDir sim_;
};

TEST_F(Watcher, SettingsOfARowNeverRegisteredAndAfterRegistration) {
    // 99 is neither the trigger nor the hold expected below, so the checks show that the call
    // wrote both values.
    int trigger = 99;
    unsigned long hold = 99;
    ASSERT_EQ(dio_watch_settings(3, &trigger, &hold), DIO_OK);
    EXPECT_EQ(trigger, DIO_TRIGGER_OFF);
    EXPECT_EQ(hold, 0UL);
    ASSERT_EQ(dio_watch_input(3, count_call, DIO_TRIGGER_TO_LOW, 100), DIO_OK);
    ASSERT_EQ(dio_watch_settings(3, &trigger, &hold), DIO_OK);
    EXPECT_EQ(trigger, DIO_TRIGGER_TO_LOW);
    EXPECT_EQ(hold, 100UL);
    // The trigger and hold are still valid here; the null handler alone makes this a removal, and
    // both settings are cleared.
    ASSERT_EQ(dio_watch_input(3, nullptr, DIO_TRIGGER_TO_LOW, 100), DIO_OK);
    ASSERT_EQ(dio_watch_settings(3, &trigger, &hold), DIO_OK);
    EXPECT_EQ(trigger, DIO_TRIGGER_OFF);
    EXPECT_EQ(hold, 0UL);
}

TEST_F(Watcher, SettingsOfABadPortWriteNothing) {
    int trigger = 99;
    unsigned long hold = 99;
    EXPECT_EQ(dio_watch_settings(4, &trigger, &hold), DIO_ERR_PORT);
    EXPECT_EQ(dio_watch_settings(-1, &trigger, &hold), DIO_ERR_PORT);
    EXPECT_EQ(trigger, 99);
    EXPECT_EQ(hold, 99UL);
}

struct Registration {
    const char *name;
    int port;
    bool handler;
    int trigger;
    unsigned long hold_ms;
    int result;
};

void PrintTo(const Registration &c, std::ostream *os) {
    *os << c.name;
}

class WatchArguments : public Watcher, public testing::WithParamInterface<Registration> {};

TEST_P(WatchArguments, CheckedInOrder) {
    const Registration &c = GetParam();
    EXPECT_EQ(dio_watch_input(c.port, c.handler ? count_call : nullptr, c.trigger, c.hold_ms),
              c.result);
    // A removal also returns DIO_OK but leaves no settings to compare, so only calls that leave a
    // watch are read back.
    if (c.result == DIO_OK && c.handler && c.trigger != DIO_TRIGGER_OFF) {
        int trigger = 0;
        unsigned long hold = 0;
        ASSERT_EQ(dio_watch_settings(c.port, &trigger, &hold), DIO_OK);
        EXPECT_EQ(trigger, c.trigger);
        EXPECT_EQ(hold, c.hold_ms);
    }
}

// Rows with two faults pin the order of the checks: port, then removal, trigger, hold range and
// hold step. Port 4 with a null handler and hold 50 gives the port error; trigger 3 with hold 50
// gives the argument error. 3600020 is a multiple of 20 but above 3600000, so it is out of range,
// while 50 lies in range and fails only the step.
const Registration kRegistrations[] = {
    {"hold_0", 0, true, DIO_TRIGGER_TO_HIGH, 0, DIO_OK},
    {"hold_40", 0, true, DIO_TRIGGER_TO_HIGH, 40, DIO_OK},
    {"hold_60", 0, true, DIO_TRIGGER_TO_HIGH, 60, DIO_OK},
    {"hold_3600000", 0, true, DIO_TRIGGER_TO_HIGH, 3600000, DIO_OK},
    {"hold_20", 0, true, DIO_TRIGGER_TO_HIGH, 20, DIO_ERR_HOLD_RANGE},
    {"hold_39", 0, true, DIO_TRIGGER_TO_HIGH, 39, DIO_ERR_HOLD_RANGE},
    {"hold_3600001", 0, true, DIO_TRIGGER_TO_HIGH, 3600001, DIO_ERR_HOLD_RANGE},
    {"range_before_step", 0, true, DIO_TRIGGER_TO_HIGH, 3600020, DIO_ERR_HOLD_RANGE},
    {"hold_huge", 0, true, DIO_TRIGGER_TO_HIGH, ~0UL, DIO_ERR_HOLD_RANGE},
    {"hold_50", 0, true, DIO_TRIGGER_TO_HIGH, 50, DIO_ERR_HOLD_STEP},
    {"port_first", 4, false, DIO_TRIGGER_TO_HIGH, 50, DIO_ERR_PORT},
    {"port_minus_1", -1, true, DIO_TRIGGER_ANY, 0, DIO_ERR_PORT},
    {"trigger_before_hold", 0, true, 3, 50, DIO_ERR_ARG},
    {"trigger_minus_2", 1, true, -2, 0, DIO_ERR_ARG},
    {"trigger_any", 2, true, DIO_TRIGGER_ANY, 1000, DIO_OK},
    {"unregister_by_trigger", 0, true, DIO_TRIGGER_OFF, 0, DIO_OK},
    {"unregister_by_null_handler", 0, false, DIO_TRIGGER_TO_LOW, 0, DIO_OK},
    {"unregister_ignores_bad_trigger", 0, false, 3, 0, DIO_OK},
    {"unregister_ignores_bad_hold", 1, false, 0, 50, DIO_OK},
};

INSTANTIATE_TEST_SUITE_P(Table, WatchArguments, testing::ValuesIn(kRegistrations), CaseName());

TEST_F(Watcher, HandlerReceivesTheZeroBasedPort) {
    ASSERT_EQ(dio_watch_input(2, count_call, DIO_TRIGGER_TO_HIGH, 0), DIO_OK);
    sim_.set("dio.in2", "1");
    ASSERT_TRUE(eventually([] { return calls[2] == 1; }));
    EXPECT_EQ(last_port, 2);
    EXPECT_EQ(calls[0] + calls[1] + calls[3], 0);
}

TEST_F(Watcher, HeldEventFiresAfterTheHoldTimeAndNotBefore) {
    constexpr auto hold = 200ms;
    ASSERT_EQ(dio_watch_input(1, count_call, DIO_TRIGGER_TO_HIGH, hold.count()), DIO_OK);
    // Taken before the input changes, so the measured wait can only be longer than the watcher's
    // own. Taken afterwards, the poll thread might already have seen the edge and the wait could
    // look too short.
    const auto changed = Clock::now();
    sim_.set("dio.in1", "1");
    ASSERT_TRUE(eventually([] { return calls[1] == 1; }));
    const auto waited = Clock::duration(last_call_time.load()) - changed.time_since_epoch();
    // Port-only handlers may fire early by the slack: with 24 ms of it, a 200 ms hold may end
    // after 176 ms. The upper bound is loose to allow for a busy machine.
    EXPECT_GE(waited, hold - std::chrono::microseconds(DIO_HOLD_SLACK_US));
    EXPECT_LT(waited, 5s);
}

// A held event pending when a port is re-registered must not reach the new
// handler: registration starts from the level it reads.
struct Reregistration {
    const char *name;
    bool unregister_between;
    int new_trigger;
};

void PrintTo(const Reregistration &c, std::ostream *os) {
    *os << c.name;
}

class WatchReregistration : public Watcher, public testing::WithParamInterface<Reregistration> {};

TEST_P(WatchReregistration, DropsThePendingEvent) {
    const Reregistration &c = GetParam();
    // An hour's hold keeps the event pending for the whole test, so it cannot fire by itself
    // before the port is registered again.
    ASSERT_EQ(dio_watch_input(0, count_call, DIO_TRIGGER_TO_HIGH, 3600000), DIO_OK);
    sim_.set("dio.in0", "1");
    // Without this wait the port could be registered again before the edge was seen, and the test
    // would pass with no pending event to drop.
    ASSERT_TRUE(poll_saw(0, 1)); // armed now
    if (c.unregister_between) {
        ASSERT_EQ(dio_watch_input(0, nullptr, DIO_TRIGGER_OFF, 0), DIO_OK);
    }
    // The input stays at 1, so the new watch starts from 1 and sees no change, whichever trigger
    // it has. Only a leftover pending event could call a handler.
    ASSERT_EQ(dio_watch_input(0, other_handler, c.new_trigger, 40), DIO_OK);
    // The stale edge would fire 16 ms after it was seen; give it far longer.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls[0], 0);
}

const Reregistration kReregistrations[] = {
    {"replaced_any", false, DIO_TRIGGER_ANY},
    {"replaced_to_low", false, DIO_TRIGGER_TO_LOW},
    {"unregistered_then_to_low", true, DIO_TRIGGER_TO_LOW},
    {"unregistered_then_to_high", true, DIO_TRIGGER_TO_HIGH},
};

INSTANTIATE_TEST_SUITE_P(Table, WatchReregistration, testing::ValuesIn(kReregistrations),
                         CaseName());

// A watch started while the device is slow to open: nothing else of the
// watcher waits for that open.
struct SlowStart {
    const char *name;
    int (*start)(int *queue); // starts watching input 0; a queue's handle into `queue`
};

void PrintTo(const SlowStart &c, std::ostream *os) {
    *os << c.name;
}

void ignore_event(const DioEvent * /*event*/, void * /*context*/) {}

int watch_input_0(int * /*queue*/) {
    return dio_watch_input(0, count_call, DIO_TRIGGER_ANY, 0);
}

int watch_events_0(int * /*queue*/) {
    int level = -1;
    return dio_watch_events(0, ignore_event, nullptr, DIO_TRIGGER_ANY, 0, &level);
}

// The only starter that fills in `queue`. The others leave it 0, which the test takes as nothing
// to close.
int open_queue_0(int *queue) {
    const DioQueueConfig config{0x1, DIO_TRIGGER_ANY, 0, 16, 0};
    return dio_queue_open(&config, queue, nullptr);
}

class WatchSlowStart : public Watcher, public testing::WithParamInterface<SlowStart> {
  protected:
    bool open_held() const { return access((sim_.path() + "/dio.open-held").c_str(), F_OK) == 0; }
};

TEST_P(WatchSlowStart, LeavesTheOtherCallsAndThePollThreadFree) {
    const SlowStart &c = GetParam();
    // Registered before any open is held, so this watch is already running and its event shows
    // whether the poll thread is still free.
    ASSERT_EQ(dio_watch_input(2, count_call, DIO_TRIGGER_TO_HIGH, 0), DIO_OK);
    int queue = 0;
    std::atomic<int> started{DIO_ERR_ARG};
    std::atomic<bool> start_returned{false};
    std::thread slow([&] {
        // The thread writes its own id, so its open is the one held while the other thread can
        // still register input 1.
        sim_.set("dio.hold-open", std::to_string(gettid()));
        started = c.start(&queue);
        start_returned = true;
    });
    // Kept in a variable and checked with EXPECT: a failing ASSERT would return with both threads
    // still joinable, and destroying them would end the process.
    const bool held = eventually([&] { return open_held(); });
    std::atomic<bool> others_returned{false};
    // These calls get their own thread so that, if they block, the test thread still times out,
    // reports it and releases the held open.
    std::thread others([&] {
        if (held) {
            int trigger = -1;
            unsigned long hold = 1;
            EXPECT_EQ(dio_watch_settings(1, &trigger, &hold), DIO_OK);
            EXPECT_EQ(dio_watch_input(1, other_handler, DIO_TRIGGER_TO_HIGH, 40), DIO_OK);
        }
        others_returned = true;
    });
    sim_.set("dio.in2", "1");
    EXPECT_TRUE(held);
    EXPECT_TRUE(eventually([&] { return others_returned.load(); }));
    EXPECT_TRUE(eventually([] { return calls[2] == 1; }));
    EXPECT_FALSE(start_returned); // its open still waits
    // The hold must be lifted before the join, which would otherwise wait for a thread stuck in
    // its open.
    sim_.remove("dio.hold-open");
    sim_.remove("dio.open-held");
    slow.join();
    others.join();
    EXPECT_EQ(started, DIO_OK);
    if (queue != 0) {
        EXPECT_EQ(dio_queue_close(queue), DIO_OK);
    }
}

const SlowStart kSlowStarts[] = {
    {"watch_input", watch_input_0},
    {"watch_events", watch_events_0},
    {"queue_open", open_queue_0},
};

INSTANTIATE_TEST_SUITE_P(Table, WatchSlowStart, testing::ValuesIn(kSlowStarts), CaseName());

TEST_F(Watcher, RegistrationsRaceThePollThread) {
    ASSERT_EQ(dio_watch_input(0, count_call, DIO_TRIGGER_ANY, 0), DIO_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                // The threads start on different ports and each walks through all of them, so they
                // meet on the same port as their speeds drift.
                const int port = (t + i) % DIO_PORT_COUNT;
                // Every nonzero hold is valid: i = 1 gives 60 and i = 499 gives 10020, all
                // multiples of 20 within the range.
                const unsigned long hold = (i % 3 == 0) ? 0 : 40 + 20UL * static_cast<unsigned>(i);
                EXPECT_EQ(dio_watch_input(port, count_call, i % 3, hold), DIO_OK);
                int trigger = 0;
                unsigned long held = 0;
                // Only the result is checked, since another thread may have replaced the watch
                // after the call above.
                EXPECT_EQ(dio_watch_settings(port, &trigger, &held), DIO_OK);
                if (i % 5 == 0) {
                    EXPECT_EQ(dio_watch_input(port, nullptr, DIO_TRIGGER_OFF, 0), DIO_OK);
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    // The watcher still works, and every descriptor it opened was closed.
    ASSERT_EQ(dio_watch_input(3, count_call, DIO_TRIGGER_TO_HIGH, 0), DIO_OK);
    // Cleared after registration and before the rise, so a count of exactly 1 stands for this one
    // event.
    calls[3] = 0;
    sim_.set("dio.in3", "1");
    EXPECT_TRUE(eventually([] { return calls[3] == 1; }));
    unregister_all();
    // Waited for and not read once, so a descriptor closed shortly after the removals return still
    // passes.
    EXPECT_TRUE(eventually([] { return iosim_open_count() == 0; }));
}

} // namespace
