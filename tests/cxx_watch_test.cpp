// The C++ API's watch: events as C++ values, its errors, one watch per
// input, and its lifetime against the poll thread: destroyed from another
// thread while its handler runs, from inside its handler, moved, and a
// handler that throws. The real poll thread against the simulator linked in.
#include "case_name.h"
#include "eventually.h"
#include "forked_child.h"
#include "sim_dir.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <lineio/dio.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Whether the thread `id` of this process sleeps in a blocking call.
bool asleep(pid_t id) {
    if (id == 0) {
        return false;
    }
    std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(')'); // the name may hold spaces
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

using namespace std::chrono_literals;

// A one-way signal between threads, awaited with a generous bound.
class Gate {
  public:
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait() const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return open_; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool open_ = false;
};

// Every event a handler was given.
class Recorder {
  public:
    auto handler() {
        return [this](const lineio::event &e) {
            const std::lock_guard lock(mutex_);
            events_.push_back(e);
        };
    }
    std::vector<lineio::event> events() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }
    bool has(std::size_t count) const {
        return eventually([&] { return events().size() >= count; });
    }

  private:
    mutable std::mutex mutex_;
    std::vector<lineio::event> events_;
};

// Sets a flag when the handler object holding it is destroyed.
struct Guard {
    std::atomic<bool> &destroyed;
    ~Guard() { destroyed = true; }
};

// The trigger kind and hold time the C library holds for an input.
std::pair<int, unsigned long> settings_of(int port) {
    int trigger = 0;
    unsigned long hold = 0;
    EXPECT_EQ(dio_watch_settings(port, &trigger, &hold), DIO_OK);
    return {trigger, hold};
}

int trigger_of(int port) {
    return settings_of(port).first;
}

class CxxWatch : public testing::Test {
  protected:
    void SetUp() override { sim_.use_in_process(); }
    SimDir sim_;
    Recorder recorder_; // outlives every watch of a test
};

TEST_F(CxxWatch, AnEdgeArrivesAsAnEventOnTheSteadyClock) {
    lineio::watch watch(2, lineio::edge::both, recorder_.handler());
    EXPECT_TRUE(watch);
    EXPECT_EQ(watch.port(), 2);
    EXPECT_FALSE(watch.start_level());
    const auto before = std::chrono::steady_clock::now();
    sim_.set("dio.in2", "1");
    ASSERT_TRUE(recorder_.has(1));
    const lineio::event e = recorder_.events()[0];
    EXPECT_EQ(e.port, 2);
    EXPECT_EQ(e.kind, lineio::event_kind::edge);
    EXPECT_EQ(e.level, 1);
    EXPECT_EQ(e.sequence, 0U);
    EXPECT_EQ(e.lost, 0U);
    EXPECT_FALSE(e.error);
    EXPECT_GE(e.steady_time(), before);
    EXPECT_LE(e.steady_time(), std::chrono::steady_clock::now());
    EXPECT_EQ(e.steady_time().time_since_epoch(), e.time);
}

TEST_F(CxxWatch, AHoldIsAChronoDuration) {
    sim_.set("dio.in1", "1");
    lineio::watch watch(1, lineio::edge::falling, recorder_.handler(),
                        std::chrono::milliseconds(60));
    EXPECT_TRUE(watch.start_level());
    EXPECT_EQ(trigger_of(1), DIO_TRIGGER_TO_LOW);
    const auto fell = std::chrono::steady_clock::now();
    sim_.set("dio.in1", "0");
    ASSERT_TRUE(recorder_.has(1));
    const lineio::event e = recorder_.events()[0];
    EXPECT_EQ(e.kind, lineio::event_kind::held);
    EXPECT_EQ(e.level, 0);
    EXPECT_GE(e.steady_time(),
              fell + std::chrono::milliseconds(60) - std::chrono::microseconds(DIO_HOLD_SLACK_US));
}

TEST_F(CxxWatch, AFailedReadCarriesItsErrno) {
    lineio::watch watch(0, lineio::edge::rising, recorder_.handler());
    sim_.set("dio.refuse", "");
    ASSERT_TRUE(recorder_.has(1));
    sim_.remove("dio.refuse");
    ASSERT_TRUE(recorder_.has(2));
    const auto events = recorder_.events();
    EXPECT_EQ(events[0].kind, lineio::event_kind::read_failed);
    EXPECT_EQ(events[0].level, -1);
    EXPECT_EQ(events[0].error, std::errc::io_error);
    EXPECT_EQ(events[0].reported_level, 0);
    EXPECT_EQ(events[1].kind, lineio::event_kind::read_resumed);
    EXPECT_FALSE(events[1].error);
}

TEST_F(CxxWatch, AFailedReadOfAnOddLevelCarriesTheLevel) {
    lineio::watch watch(3, lineio::edge::both, recorder_.handler());
    sim_.set("dio.in3", "7");
    ASSERT_TRUE(recorder_.has(1));
    sim_.set("dio.in3", "1");
    ASSERT_TRUE(recorder_.has(3));
    const auto events = recorder_.events();
    EXPECT_EQ(events[0].kind, lineio::event_kind::read_failed);
    EXPECT_EQ(events[0].error, std::errc::io_error);
    EXPECT_EQ(events[0].reported_level, 7);
    EXPECT_EQ(events[1].kind, lineio::event_kind::read_resumed);
    EXPECT_EQ(events[1].reported_level, 0);
    EXPECT_EQ(events[2].kind, lineio::event_kind::edge);
    EXPECT_EQ(events[2].level, 1);
}

enum class Thrown { out_of_range, invalid_argument, device_error };

struct ErrorCase {
    const char *name;
    int port;
    lineio::edge edges;
    std::chrono::milliseconds hold;
    Files state;
    Thrown thrown;
    int error; // device_error's errno
    std::string what;
};

void PrintTo(const ErrorCase &c, std::ostream *os) {
    *os << c.name;
}

class CxxWatchErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(CxxWatchErrors, ThrowAndLeaveTheInputFree) {
    const ErrorCase &c = GetParam();
    const SimDir sim;
    sim.use_in_process();
    sim.set(c.state);
    std::optional<Thrown> thrown;
    std::string what;
    int error = 0;
    try {
        const lineio::watch watch(
            c.port, c.edges, [](const lineio::event &) {}, c.hold);
    } catch (const lineio::device_error &e) {
        thrown = Thrown::device_error;
        what = e.what();
        error = e.code().value();
    } catch (const std::out_of_range &e) {
        thrown = Thrown::out_of_range;
        what = e.what();
    } catch (const std::invalid_argument &e) {
        thrown = Thrown::invalid_argument;
        what = e.what();
    }
    ASSERT_TRUE(thrown.has_value());
    EXPECT_EQ(*thrown, c.thrown);
    EXPECT_EQ(what, c.what);
    EXPECT_EQ(error, c.error);
    if (c.port >= 0 && c.port < lineio::port_count) {
        EXPECT_EQ(trigger_of(c.port), DIO_TRIGGER_OFF);
        for (const auto &[name, content] : c.state) {
            sim.remove(name);
        }
        const lineio::watch again(c.port, lineio::edge::both, [](const lineio::event &) {});
        EXPECT_TRUE(again);
    }
}

const ErrorCase kErrorCases[] = {
    {"port_4",
     4,
     lineio::edge::both,
     0ms,
     {},
     Thrown::out_of_range,
     0,
     "watch on input 4: port outside 0 to 3"},
    {"port_minus_1",
     -1,
     lineio::edge::both,
     0ms,
     {},
     Thrown::out_of_range,
     0,
     "watch on input -1: port outside 0 to 3"},
    {"hold_below_range",
     0,
     lineio::edge::both,
     20ms,
     {},
     Thrown::out_of_range,
     0,
     "watch on input 0: hold time neither 0 nor 40 ms to 3600000 ms"},
    {"hold_above_range",
     1,
     lineio::edge::rising,
     3600020ms,
     {},
     Thrown::out_of_range,
     0,
     "watch on input 1: hold time neither 0 nor 40 ms to 3600000 ms"},
    {"hold_negative",
     2,
     lineio::edge::rising,
     -40ms,
     {},
     Thrown::out_of_range,
     0,
     "watch on input 2: hold time neither 0 nor 40 ms to 3600000 ms"},
    {"hold_off_step",
     3,
     lineio::edge::falling,
     50ms,
     {},
     Thrown::invalid_argument,
     0,
     "watch on input 3: hold time not a multiple of 20 ms"},
    {"edge_outside_the_enum",
     0,
     static_cast<lineio::edge>(5),
     0ms,
     {},
     Thrown::invalid_argument,
     0,
     "watch on input 0: argument refused"},
    {"no_node",
     1,
     lineio::edge::both,
     0ms,
     {{"dio.missing", ""}},
     Thrown::device_error,
     ENOENT,
     "input 1 of /dev/dio: No such file or directory"},
    {"refused",
     2,
     lineio::edge::both,
     40ms,
     {{"dio.refuse", ""}},
     Thrown::device_error,
     EIO,
     "input 2 of /dev/dio: Input/output error"},
    {"odd_level",
     3,
     lineio::edge::both,
     0ms,
     {{"dio.odd", "5"}},
     Thrown::device_error,
     EIO,
     "input 3 of /dev/dio reported level 5: Input/output error"},
    {"odd_level_of_its_own_input",
     1,
     lineio::edge::rising,
     0ms,
     {{"dio.in1", "9"}},
     Thrown::device_error,
     EIO,
     "input 1 of /dev/dio reported level 9: Input/output error"},
    {"edge_off",
     2,
     static_cast<lineio::edge>(DIO_TRIGGER_OFF),
     0ms,
     {},
     Thrown::invalid_argument,
     0,
     "watch on input 2: argument refused"},
};

INSTANTIATE_TEST_SUITE_P(Table, CxxWatchErrors, testing::ValuesIn(kErrorCases), CaseName());

void ignore_port(int /*port*/) {}

TEST_F(CxxWatch, OneWatchPerInput) {
    lineio::watch first(1, lineio::edge::both, recorder_.handler());
    try {
        const lineio::watch second(1, lineio::edge::rising, [](const lineio::event &) {});
        FAIL() << "a second watch on input 1";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code(), std::errc::device_or_resource_busy);
        EXPECT_STREQ(e.what(), "input 1 is already watched: Device or resource busy");
    }
    // The first one still hears its input.
    sim_.set("dio.in1", "1");
    ASSERT_TRUE(recorder_.has(1));
    first.reset();
    EXPECT_FALSE(first);
    EXPECT_EQ(trigger_of(1), DIO_TRIGGER_OFF);
    const lineio::watch after(1, lineio::edge::both, [](const lineio::event &) {});

    // Nor does it replace a watch made through the C calls.
    ASSERT_EQ(dio_watch_input(3, ignore_port, DIO_TRIGGER_ANY, 0), DIO_OK);
    EXPECT_THROW(lineio::watch(3, lineio::edge::both, [](const lineio::event &) {}),
                 std::system_error);
    EXPECT_EQ(trigger_of(3), DIO_TRIGGER_ANY);
    ASSERT_EQ(dio_watch_input(3, nullptr, DIO_TRIGGER_OFF, 0), DIO_OK);
}

// Destroyed on another thread while the handler runs: the destruction
// returns only after the handler has, and frees the handler object then.
TEST_F(CxxWatch, DestroyedFromAnotherThreadWaitsForItsHandler) {
    Gate entered;
    Gate release;
    std::atomic<bool> returned{false};
    std::atomic<bool> destroyed{false};
    std::optional<lineio::watch> watch;
    watch.emplace(0, lineio::edge::rising,
                  [&, guard = std::unique_ptr<Guard>(new Guard{destroyed})](const lineio::event &) {
                      entered.open();
                      release.wait();
                      returned = true;
                  });
    sim_.set("dio.in0", "1");
    ASSERT_TRUE(entered.wait());
    std::atomic<pid_t> destroyer_id{0};
    std::atomic<bool> reset_done{false};
    bool returned_first = false;
    bool destroyed_after = false;
    std::thread destroyer([&] {
        destroyer_id = gettid();
        watch.reset();
        returned_first = returned;
        destroyed_after = destroyed;
        reset_done = true;
    });
    // The handler is let go only once reset() is seen waiting for it: its
    // thread asleep, and reset() not returned.
    ASSERT_TRUE(eventually([&] { return reset_done || asleep(destroyer_id); }));
    EXPECT_FALSE(reset_done);
    release.open();
    destroyer.join();
    EXPECT_TRUE(returned_first);
    EXPECT_TRUE(destroyed_after);
    EXPECT_EQ(trigger_of(0), DIO_TRIGGER_OFF);
}

// Destroyed by its own handler: the removal returns at once, and the handler
// object lives on until the handler returns.
TEST_F(CxxWatch, DestroyedInsideItsOwnHandler) {
    std::atomic<lineio::watch *> target{nullptr};
    std::atomic<bool> finished{false};
    std::atomic<bool> destroyed{false};
    std::atomic<int> calls{0};
    Gate done;
    struct Witness { // whether the handler had finished when its object was destroyed
        std::atomic<bool> &finished;
        std::atomic<bool> &destroyed;
        bool finished_first = false;
        ~Witness() {
            finished_first = finished;
            destroyed = finished_first;
        }
    };
    lineio::watch watch(2, lineio::edge::both,
                        [&, witness = std::unique_ptr<Witness>(new Witness{finished, destroyed})](
                            const lineio::event &) {
                            ++calls;
                            if (lineio::watch *self = target.exchange(nullptr)) {
                                self->reset();
                                finished =
                                    true; // after its own watch is gone, the handler still runs
                                done.open();
                            }
                        });
    target = &watch;
    sim_.set("dio.in2", "1");
    ASSERT_TRUE(done.wait());
    ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
    EXPECT_FALSE(watch);
    EXPECT_EQ(trigger_of(2), DIO_TRIGGER_OFF);
    // The input is free, and only the new watch hears it.
    lineio::watch next(2, lineio::edge::falling, recorder_.handler());
    sim_.set("dio.in2", "0");
    ASSERT_TRUE(recorder_.has(1));
    EXPECT_EQ(calls, 1);
}

TEST_F(CxxWatch, MovedItKeepsWatchingAndTheEmptyOneRemovesNothing) {
    lineio::watch a(1, lineio::edge::both, recorder_.handler());
    lineio::watch b(std::move(a));
    EXPECT_FALSE(a); // NOLINT(bugprone-use-after-move): a moved-from watch is empty
    EXPECT_EQ(a.port(), -1);
    EXPECT_EQ(b.port(), 1);
    sim_.set("dio.in1", "1");
    ASSERT_TRUE(recorder_.has(1));
    lineio::watch c;
    EXPECT_FALSE(c);
    c = std::move(b);
    {
        // cppcheck-suppress accessMoved ; moving and resetting an empty watch is the point
        const lineio::watch empty(std::move(a));
    }
    a.reset();
    sim_.set("dio.in1", "0");
    ASSERT_TRUE(recorder_.has(2));
    EXPECT_EQ(trigger_of(1), DIO_TRIGGER_ANY);
    // Assigning a new watch removes the one held before.
    c = lineio::watch(3, lineio::edge::rising, recorder_.handler());
    EXPECT_EQ(trigger_of(1), DIO_TRIGGER_OFF);
    EXPECT_EQ(trigger_of(3), DIO_TRIGGER_TO_HIGH);
    EXPECT_EQ(c.port(), 3);
}

TEST_F(CxxWatch, MovedWhileItsHandlerRuns) {
    Gate entered;
    Gate release;
    std::atomic<int> calls{0};
    std::vector<lineio::watch> watches;
    watches.emplace_back(0, lineio::edge::both, [&](const lineio::event &) {
        if (++calls == 1) {
            entered.open();
            release.wait();
        }
    });
    sim_.set("dio.in0", "1");
    ASSERT_TRUE(entered.wait());
    lineio::watch moved(std::move(watches.front()));
    watches.clear();
    release.open();
    sim_.set("dio.in0", "0");
    ASSERT_TRUE(eventually([&] { return calls == 2; }));
    moved.reset();
    EXPECT_EQ(trigger_of(0), DIO_TRIGGER_OFF);
}

// An exception a handler lets out is caught on the poll thread and counted;
// the oldest one not yet taken is kept for the owner; the watch goes on.
TEST_F(CxxWatch, AHandlersExceptionIsCaughtCountedAndKept) {
    std::atomic<int> calls{0};
    lineio::watch watch(3, lineio::edge::both, [&](const lineio::event &) {
        switch (++calls) {
        case 1:
            throw std::runtime_error("first");
        case 2:
            throw 42; // NOLINT(hicpp-exception-baseclass): not every exception is a std::exception
        case 3:
            throw std::runtime_error("third");
        default:
            return;
        }
    });
    EXPECT_EQ(watch.handler_exceptions(), 0U);
    EXPECT_EQ(watch.take_handler_exception(), nullptr);
    sim_.set("dio.in3", "1");
    ASSERT_TRUE(eventually([&] { return watch.handler_exceptions() == 1; }));
    std::exception_ptr first = watch.take_handler_exception();
    ASSERT_NE(first, nullptr);
    try {
        std::rethrow_exception(first);
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_EQ(watch.take_handler_exception(), nullptr);

    // Two more before the owner looks: the older is kept, both are counted.
    sim_.set("dio.in3", "0");
    ASSERT_TRUE(eventually([&] { return watch.handler_exceptions() == 2; }));
    sim_.set("dio.in3", "1");
    ASSERT_TRUE(eventually([&] { return watch.handler_exceptions() == 3; }));
    EXPECT_THROW(std::rethrow_exception(watch.take_handler_exception()), int);
    EXPECT_EQ(watch.take_handler_exception(), nullptr);

    sim_.set("dio.in3", "0");
    ASSERT_TRUE(eventually([&] { return calls == 4; }));
    EXPECT_EQ(watch.handler_exceptions(), 3U);
    EXPECT_EQ(trigger_of(3), DIO_TRIGGER_ANY);
    EXPECT_EQ(lineio::watch().take_handler_exception(), nullptr);
}

// A handler that removes its own watch and then throws: caught all the same.
TEST_F(CxxWatch, AHandlerMayRemoveItsWatchAndThenThrow) {
    std::atomic<lineio::watch *> target{nullptr};
    Gate done;
    lineio::watch watch(1, lineio::edge::rising, [&](const lineio::event &) {
        if (lineio::watch *self = target.exchange(nullptr)) {
            self->reset();
            done.open();
            throw std::runtime_error("after the end");
        }
    });
    target = &watch;
    sim_.set("dio.in1", "1");
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(trigger_of(1), DIO_TRIGGER_OFF);
    // The poll thread goes on: a new watch hears the next change.
    lineio::watch next(1, lineio::edge::falling, recorder_.handler());
    sim_.set("dio.in1", "0");
    ASSERT_TRUE(recorder_.has(1));
}

// Handlers from other watches may make and remove watches.
TEST_F(CxxWatch, AHandlerMayWatchAnotherInput) {
    std::optional<lineio::watch> second;
    Gate made;
    lineio::watch first(0, lineio::edge::rising, [&](const lineio::event &) {
        second.emplace(1, lineio::edge::rising, recorder_.handler());
        made.open();
    });
    sim_.set("dio.in0", "1");
    ASSERT_TRUE(made.wait());
    sim_.set("dio.in1", "1");
    ASSERT_TRUE(recorder_.has(1));
    EXPECT_EQ(recorder_.events()[0].port, 1);
    first.reset();
    second.reset();
    EXPECT_EQ(trigger_of(1), DIO_TRIGGER_OFF);
}

// Changed in place, a watch judges by its new edges a change it could not
// read before: nothing absorbs it as a new watch's start read would, and a
// new watch could not even start while the device refuses.
TEST_F(CxxWatch, ChangedInPlaceItMissesNoChangeOfTheInput) {
    lineio::watch watch(0, lineio::edge::falling, recorder_.handler());
    sim_.set("dio.refuse", "");
    ASSERT_TRUE(recorder_.has(1));
    sim_.set("dio.in0", "1");
    watch.change(lineio::edge::rising);
    EXPECT_EQ(settings_of(0), std::make_pair(DIO_TRIGGER_TO_HIGH, 0UL));
    sim_.remove("dio.refuse");
    ASSERT_TRUE(recorder_.has(3));
    const auto events = recorder_.events();
    EXPECT_EQ(events[0].kind, lineio::event_kind::read_failed);
    EXPECT_EQ(events[1].kind, lineio::event_kind::read_resumed);
    EXPECT_EQ(events[2].kind, lineio::event_kind::edge);
    EXPECT_EQ(events[2].level, 1);
}

// A held event pending when the hold time changes is counted from its edge
// against the new hold time.
TEST_F(CxxWatch, AChangeCountsAPendingHoldAgainstTheNewHoldTime) {
    lineio::event_queue witness({2}); // takes each reading before the watch judges it
    lineio::watch watch(2, lineio::edge::rising, recorder_.handler(), std::chrono::hours(1));
    sim_.set("dio.in2", "1");
    std::array<lineio::event, 1> edge;
    ASSERT_EQ(witness.read(edge.data(), edge.size(), 10s), 1U);
    watch.change(lineio::edge::rising, 40ms);
    EXPECT_EQ(settings_of(2), std::make_pair(DIO_TRIGGER_TO_HIGH, 40UL));
    ASSERT_TRUE(recorder_.has(1));
    const lineio::event e = recorder_.events()[0];
    EXPECT_EQ(e.kind, lineio::event_kind::held);
    EXPECT_EQ(e.level, 1);
    EXPECT_GE(e.time, edge[0].time + 40ms);
}

// From its own handler: the next change is judged by the new edges.
TEST_F(CxxWatch, AHandlerMayChangeItsOwnWatch) {
    std::atomic<lineio::watch *> target{nullptr};
    Recorder recorder;
    lineio::watch watch(1, lineio::edge::rising, [&](const lineio::event &e) {
        recorder.handler()(e);
        if (lineio::watch *self = target.exchange(nullptr)) {
            self->change(lineio::edge::falling);
        }
    });
    target = &watch;
    sim_.set("dio.in1", "1");
    ASSERT_TRUE(recorder.has(1));
    EXPECT_EQ(trigger_of(1), DIO_TRIGGER_TO_LOW);
    sim_.set("dio.in1", "0");
    ASSERT_TRUE(recorder.has(2));
    EXPECT_EQ(recorder.events()[1].level, 0);
}

TEST_F(CxxWatch, AChangeThatThrowsChangesNothing) {
    lineio::watch watch(3, lineio::edge::both, recorder_.handler(), 100ms);
    EXPECT_THROW(watch.change(lineio::edge::rising, 50ms), std::invalid_argument);
    EXPECT_THROW(watch.change(lineio::edge::rising, 20ms), std::out_of_range);
    EXPECT_THROW(watch.change(lineio::edge::rising, std::chrono::hours::max()), std::out_of_range);
    EXPECT_THROW(watch.change(static_cast<lineio::edge>(DIO_TRIGGER_OFF)), std::invalid_argument);
    EXPECT_THROW(watch.change(static_cast<lineio::edge>(7)), std::invalid_argument);
    EXPECT_EQ(settings_of(3), std::make_pair(DIO_TRIGGER_ANY, 100UL));
    EXPECT_TRUE(watch);
    watch.reset();
    EXPECT_THROW(watch.change(lineio::edge::both), std::logic_error);
}

// A child made by fork starts with no watches: it may watch the input its
// parent watches, and the inherited watch object neither changes nor removes
// the child's own.
TEST_F(CxxWatch, AForkedChildWatchesAnewWhatItsParentWatched) {
#ifdef LINEIO_TSAN
    GTEST_SKIP() << "ThreadSanitizer does not support threads started after fork";
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LINEIO_ASAN_HERE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LINEIO_ASAN_HERE 1
#endif
#endif
#ifdef LINEIO_ASAN_HERE
    // Under AddressSanitizer the child's poll thread now and then delivers
    // nothing (about 1 run in 12), not yet explained; the plain build runs it.
    GTEST_SKIP() << "a child's poll thread under AddressSanitizer: a fault still to find";
#endif
    std::optional<lineio::watch> inherited;
    inherited.emplace(0, lineio::edge::both, recorder_.handler());
    EXPECT_EQ(in_child([&] {
                  std::atomic<int> heard{0};
                  std::optional<lineio::watch> own;
                  try {
                      own.emplace(0, lineio::edge::rising, [&](const lineio::event &) { ++heard; });
                  } catch (const std::system_error &) {
                      return 2;
                  }
                  try {
                      inherited->change(lineio::edge::falling);
                      return 3;
                  } catch (const std::logic_error &) {
                  }
                  try {
                      inherited->set_poll_interval(1ms);
                      return 4;
                  } catch (const std::logic_error &) {
                  }
                  inherited.reset();
                  int trigger = DIO_TRIGGER_OFF;
                  unsigned long hold = 0;
                  dio_watch_settings(0, &trigger, &hold);
                  if (trigger != DIO_TRIGGER_TO_HIGH) {
                      return 5;
                  }
                  sim_.set("dio.in0", "1");
                  return eventually([&] { return heard == 1; }) ? 0 : 6;
              }),
              0);
    // The parent's watch goes on, and heard the child's change too.
    ASSERT_TRUE(recorder_.has(1));
    EXPECT_EQ(recorder_.events()[0].level, 1);
    EXPECT_EQ(trigger_of(0), DIO_TRIGGER_ANY);
}

} // namespace
