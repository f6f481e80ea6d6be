// Event records, failure reports, handlers that call the watch calls, the
// starting level, fork and the idle poll thread: the real poll thread against
// the simulator linked into this test.
#include "dio.h"
#include "eventually.h"
#include "iosim.h"
#include "sim_dir.h"

#include <atomic>
#include <chrono>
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

uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000U + static_cast<uint64_t>(now.tv_nsec);
}

// Every event a handler was given, with the context it came with.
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
    std::size_t size() const { return events().size(); }
    bool has(std::size_t count) const {
        return eventually([&] { return size() >= count; });
    }

  private:
    mutable std::mutex mutex_;
    std::vector<DioEvent> events_;
};

class WatchEvents : public testing::Test {
  protected:
    void SetUp() override { sim_.use_in_process(); }
    void TearDown() override {
        for (int port = 0; port < DIO_PORT_COUNT; ++port) {
            dio_watch_events(port, nullptr, nullptr, DIO_TRIGGER_OFF, 0, nullptr);
        }
    }
    // Waits until the poll thread has logged `count` more lines containing `text`.
    bool polls_logged(const std::string &text, std::size_t count) const {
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
    const uint64_t before = monotonic_ns();
    sim_.set("dio.in2", "1");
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
    ASSERT_TRUE(polls_logged("port=1 -> 0 level=1", 1));
    const uint64_t fell = monotonic_ns();
    sim_.set("dio.in1", "0");
    ASSERT_TRUE(recorder.has(1));
    const DioEvent event = recorder.events()[0];
    EXPECT_EQ(event.kind, DIO_EVENT_HELD);
    EXPECT_EQ(event.level, 0);
    EXPECT_GE(event.time_ns, fell + (100U * 1000000U) - DIO_HOLD_SLACK_US * 1000U);
}

TEST_F(WatchEvents, ARegistrationReportsTheLevelItStartsFrom) {
    Recorder &recorder = recorder_;
    sim_.set("dio.in3", "1");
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
    ASSERT_TRUE(polls_logged("port=0 -> EIO", 20));
    sim_.set("dio.in0", "1"); // changes while reads fail: seen once they work
    sim_.remove("dio.refuse");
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
    EXPECT_EQ(port_only_calls, 1);
    dio_watch_input(0, nullptr, DIO_TRIGGER_OFF, 0);
}

// Handlers that call the watch calls: each would deadlock on a lock held
// across handler calls.
struct Switcher {
    Recorder recorder;
    std::atomic<int> settings_trigger{-9};
};

void switch_to_falling(const DioEvent *event, void *context) {
    auto *self = static_cast<Switcher *>(context);
    Recorder::record(event, &self->recorder);
    EXPECT_EQ(
        dio_watch_events(event->port, switch_to_falling, context, DIO_TRIGGER_TO_LOW, 0, nullptr),
        DIO_OK);
    int trigger = 0;
    unsigned long hold = 0;
    EXPECT_EQ(dio_watch_settings(event->port, &trigger, &hold), DIO_OK);
    self->settings_trigger = trigger;
}

TEST_F(WatchEvents, AHandlerReplacesItsOwnWatch) {
    Switcher switcher;
    ASSERT_EQ(dio_watch_events(1, switch_to_falling, &switcher, DIO_TRIGGER_TO_HIGH, 0, nullptr),
              DIO_OK);
    sim_.set("dio.in1", "1");
    ASSERT_TRUE(switcher.recorder.has(1));
    EXPECT_TRUE(eventually([&] { return switcher.settings_trigger == DIO_TRIGGER_TO_LOW; }));
    sim_.set("dio.in1", "0");
    ASSERT_TRUE(switcher.recorder.has(2));
    EXPECT_EQ(switcher.recorder.events()[1].level, 0);
    EXPECT_EQ(dio_watch_events(1, nullptr, nullptr, DIO_TRIGGER_OFF, 0, nullptr), DIO_OK);
}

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
    for (const bool replace : {false, true}) {
        SlowHandler handler;
        Recorder &recorder = recorder_;
        sim_.set("dio.in2", "0");
        ASSERT_EQ(dio_watch_events(2, slow, &handler, DIO_TRIGGER_ANY, 0, nullptr), DIO_OK);
        sim_.set("dio.in2", "1");
        ASSERT_TRUE(eventually([&] { return handler.entered.load(); }));
        if (replace) {
            EXPECT_EQ(dio_watch_events(2, Recorder::record, &recorder, DIO_TRIGGER_ANY, 0, nullptr),
                      DIO_OK);
        } else {
            EXPECT_EQ(dio_watch_events(2, nullptr, nullptr, DIO_TRIGGER_OFF, 0, nullptr), DIO_OK);
        }
        EXPECT_TRUE(handler.finished);
        // A later change never reaches the old handler.
        sim_.set("dio.in2", "0");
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
    ASSERT_EQ(dio_watch_events(0, nullptr, nullptr, DIO_TRIGGER_OFF, 0, nullptr), DIO_OK);
    const long before = poll_thread_switches();
    ASSERT_GE(before, 0);
    sim_.clear_log();
    // At one poll every 100 µs, a thread still polling would switch ~2000 times here.
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(poll_thread_switches() - before, 2);
    EXPECT_EQ(sim_.log(), "");
    // And a registration wakes it.
    ASSERT_EQ(dio_watch_events(0, Recorder::record, &recorder, DIO_TRIGGER_ANY, 0, nullptr),
              DIO_OK);
    sim_.set("dio.in0", "1");
    EXPECT_TRUE(recorder.has(1));
}

#if defined(__SANITIZE_THREAD__)
#define LINEIO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LINEIO_TSAN 1
#endif
#endif

// Runs `child` in a forked process; its exit status, or -1 if it hangs.
template <typename Body> int in_child(Body child) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(child());
    }
    for (int waited = 0; waited < 10000; ++waited) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(1ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

TEST_F(WatchEvents, AForkedChildStartsWithoutWatchesAndWatchesOnItsOwn) {
#ifdef LINEIO_TSAN
    GTEST_SKIP() << "ThreadSanitizer does not support threads started after fork";
#endif
    Recorder &parent = recorder_;
    ASSERT_EQ(dio_watch_events(0, Recorder::record, &parent, DIO_TRIGGER_ANY, 0, nullptr), DIO_OK);
    // Many forks, so some land while the poll thread holds the table's lock.
    for (int round = 0; round < 50; ++round) {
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
    EXPECT_TRUE(parent.has(1));
}

} // namespace
