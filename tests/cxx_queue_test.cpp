// The C++ API's event_queue: events read into a span with a time-out, the
// descriptor, lost events, readers on two threads, close, moves, errors and
// per-watch poll intervals. The real poll thread against the simulator.
#include "case_name.h"
#include "eventually.h"
#include "forked_child.h"
#include "sim_dir.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <lineio/dio.hpp>
#include <mutex>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Drives event_queue through the real poll thread: a test changes a simulated input, the poll
// thread stores an event, and the test reads it back and checks its fields. The fixture owns the
// SimDir, and a Witness counts the changes acted on, so that change() can wait for one before
// making the next and no two merge. Descriptors are examined from outside, by a poll that does not
// wait and by counting the eventfds the process holds before and after a step. Constructor
// failures run from a table of their own.
bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// The queues' descriptors this process holds: the poll thread's reads open
// and close other descriptors meanwhile. Looked up by path, without opening
// a descriptor of the test's own, whose number the simulator's uninstrumented
// opens and closes could make the thread sanitizer mistake for a race.
std::size_t open_queues() {
    std::size_t count = 0;
    // The kernel gives out the lowest free number, so a process with few descriptors has them all
    // in this range.
    for (int fd = 0; fd < 1024; ++fd) {
        std::array<char, 64> target{};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
        // readlink returns -1 for a number that is not open and adds no terminating NUL, so the
        // length has to be positive and has to bound the view. A target cut off at 64 characters
        // cannot equal this shorter name.
        if (length > 0 && std::string_view(target.data(), static_cast<std::size_t>(length)) ==
                              "anon_inode:[eventfd]") {
            ++count;
        }
    }
    return count;
}

// Counts the changes the poll thread has acted on for one input: a watch on
// it hears each reading after every queue of that input has taken it.
class Witness {
  public:
    // The handler holds a pointer to this object, so a Witness must stay where it was built; its
    // atomic member already rules out copies and moves.
    explicit Witness(int port)
        : watch_(port, lineio::edge::both, [this](const lineio::event &) { ++seen_; }) {}
    // Asks for at least count, so a further change that arrives during the wait does not make it
    // fail.
    bool seen(int count) const {
        return eventually([&] { return seen_ >= count; });
    }

  private:
    // Declared before watch_ so that the counter exists before the handler can first run and is
    // destroyed after the watch.
    std::atomic<int> seen_{0};
    lineio::watch watch_;
};

class CxxQueue : public testing::Test {
  protected:
    void SetUp() override { sim_.use_in_process(); }
    // Sets input `port` to `level` and waits until the poll thread acted on it.
    void change(Witness &witness, int port, int level, int count) {
        // The level must differ from the current one, or there is no change for the witness to
        // count. The last parameter is the total number of changes since the witness was made, not
        // the number to add.
        sim_.set("dio.in" + std::to_string(port), std::to_string(level));
        // ASSERT_TRUE leaves this helper alone; the test that called it goes on after a failure.
        ASSERT_TRUE(witness.seen(count));
    }
    // A fixture member outlives the queues and watches local to a test body, so the simulator
    // directory is still there while they are destroyed.
    SimDir sim_;
};

TEST_F(CxxQueue, ReadsEventsIntoASpanAndItsDescriptorShowsThem) {
    // Set before the queue exists, so the 1 becomes the start level of input 2 and not an event:
    // the descriptor is not readable below.
    sim_.set("dio.in2", "1");
    lineio::event_queue queue({1, 2}, lineio::edge::both);
    EXPECT_FALSE(queue.start_level(1));
    EXPECT_TRUE(queue.start_level(2));
    // Input 0 is a valid port that this queue does not watch, and 4 is no port at all; both are
    // refused in the same way.
    EXPECT_THROW(static_cast<void>(queue.start_level(0)), std::out_of_range);
    EXPECT_THROW(static_cast<void>(queue.start_level(4)), std::out_of_range);
    ASSERT_GE(queue.fd(), 0);
    EXPECT_FALSE(readable(queue.fd()));

    // Taken before the change, so that the time of the event cannot rightly be earlier.
    const auto before = std::chrono::steady_clock::now();
    sim_.set("dio.in1", "1");
    std::array<lineio::event, 8> events;
    ASSERT_EQ(queue.read(std::span(events), 10s), 1U);
    EXPECT_EQ(events[0].port, 1);
    EXPECT_EQ(events[0].kind, lineio::event_kind::edge);
    EXPECT_EQ(events[0].level, 1);
    EXPECT_EQ(events[0].sequence, 1U);
    EXPECT_FALSE(events[0].error);
    EXPECT_GE(events[0].steady_time(), before);

    sim_.set("dio.in2", "0");
    ASSERT_TRUE(eventually([&] { return readable(queue.fd()); }));
    // Has no time-out, which is fine because the descriptor has just shown that an event is ready.
    ASSERT_EQ(queue.read(std::span(events)), 1U);
    EXPECT_EQ(events[0].port, 2);
    EXPECT_EQ(events[0].level, 0);
    // The sequence runs over the whole queue, not per input: this is the first event of input 2
    // but the second of the queue.
    EXPECT_EQ(events[0].sequence, 2U);
    // Taking the last event has to clear the descriptor, or a caller's poll loop would spin.
    EXPECT_FALSE(readable(queue.fd()));
    EXPECT_EQ(queue.lost(), 0U);
}

TEST_F(CxxQueue, ATimeOutReturnsNothing) {
    lineio::event_queue queue({0});
    std::array<lineio::event, 4> events;
    EXPECT_EQ(queue.read(std::span(events), 20ms), 0U);
    EXPECT_EQ(queue.read(std::span(events), 0ms), 0U);
    // A negative time-out ends at once, unlike in poll(2), where it means to wait for ever.
    EXPECT_EQ(queue.read(std::span(events), -1s), 0U);
    EXPECT_EQ(queue.read(std::span(events), 1us), 0U); // rounded up, not down to a busy poll
    // No room for events and no time-out: the call must return at once, since waiting could never
    // give it anything to store.
    EXPECT_EQ(queue.read(std::span(events).first(0)), 0U);
    EXPECT_FALSE(queue.closed());
}

TEST_F(CxxQueue, HeldEventsAndAnEdgeChoice) {
    // A hold of 60 ms is within the accepted range and a multiple of 20 ms. The witness has no
    // hold time and may hear the rise well before the held event is stored, which is why the read
    // below waits.
    lineio::event_queue queue({3}, lineio::edge::rising, 60ms, 16);
    Witness witness(3);
    change(witness, 3, 1, 1);
    std::array<lineio::event, 4> events;
    ASSERT_EQ(queue.read(std::span(events), 10s), 1U);
    EXPECT_EQ(events[0].kind, lineio::event_kind::held);
    EXPECT_EQ(events[0].level, 1);
    change(witness, 3, 0, 2); // falling: not asked for
    // No wait is needed: the witness hears a reading after the queue has dealt with it, so an
    // event for the fall would already be here.
    EXPECT_EQ(queue.read(std::span(events), 0ms), 0U);
}

TEST_F(CxxQueue, LostEventsAreAnEventAndACount) {
    // Room for two events and four changes: 1 and 2 are stored, 3 and 4 are lost.
    lineio::event_queue queue({0}, lineio::edge::both, 0ms, 2);
    Witness witness(0);
    for (int i = 1; i <= 4; ++i) {
        change(witness, 0, i % 2, i);
    }
    EXPECT_EQ(queue.lost(), 2U);
    std::array<lineio::event, 8> events;
    // Three events come out of a queue with a capacity of 2, because the notice of the loss is
    // added to the stored ones. It carries the count, 2, and the sequence of the last event lost,
    // 4.
    ASSERT_EQ(queue.read(std::span(events), 0ms), 3U);
    EXPECT_EQ(events[0].sequence, 1U);
    EXPECT_EQ(events[1].sequence, 2U);
    EXPECT_EQ(events[2].kind, lineio::event_kind::lost);
    EXPECT_EQ(events[2].port, -1);
    EXPECT_EQ(events[2].lost, 2U);
    EXPECT_EQ(events[2].sequence, 4U);
    // The fourth change left the input at 0, so 1 is a change again. Its sequence is 5, which
    // shows that lost events use up numbers too.
    change(witness, 0, 1, 5);
    ASSERT_EQ(queue.read(std::span(events), 10s), 1U);
    EXPECT_EQ(events[0].kind, lineio::event_kind::edge);
    EXPECT_EQ(events[0].sequence, 5U);
    // The count stays readable once the queue is closed.
    queue.close();
    EXPECT_EQ(queue.lost(), 2U);
    lineio::event_queue moved(std::move(queue));
    EXPECT_EQ(moved.lost(), 2U);
}

// Two threads read one queue: each event goes to one of them, in order.
TEST_F(CxxQueue, ReadFromTwoThreads) {
    constexpr int kChanges = 60;
    // The capacity is far above the 60 changes, so a slow reader cannot cause losses and the check
    // for gaps below stays exact.
    lineio::event_queue queue({3}, lineio::edge::both, 0ms, 1024);
    std::atomic<int> taken{0};
    // Each thread appends to its own vector, and the main thread looks at them after both joins,
    // so they need no lock.
    std::array<std::vector<std::uint64_t>, 2> sequences;
    auto reader = [&](std::vector<std::uint64_t> &mine) {
        std::array<lineio::event, 3> events;
        for (;;) {
            const std::size_t count = queue.read(std::span(events));
            // A read without a time-out returns 0 when the queue is closed, which is the way out
            // of the loop.
            if (count == 0 && queue.closed()) {
                return;
            }
            for (std::size_t i = 0; i < count; ++i) {
                mine.push_back(events[i].sequence);
            }
            taken += static_cast<int>(count);
        }
    };
    std::thread first(reader, std::ref(sequences[0]));
    std::thread second(reader, std::ref(sequences[1]));
    Witness witness(3);
    for (int i = 1; i <= kChanges; ++i) {
        change(witness, 3, i % 2, i);
    }
    // The queue is closed after all 60 events have been counted, so the close cannot hide an event
    // that was never delivered.
    ASSERT_TRUE(eventually([&] { return taken == kChanges; }));
    queue.close();
    first.join();
    second.join();
    std::vector<std::uint64_t> all;
    for (const auto &mine : sequences) {
        // Sorted lists show that each reader got its share in order; the merged list must then be
        // exactly 1 to 60, which rules out an event delivered twice or not at all.
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<std::uint64_t> expected(kChanges);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = i + 1;
    }
    EXPECT_EQ(all, expected);
    EXPECT_EQ(queue.lost(), 0U);
}

TEST_F(CxxQueue, CloseWakesAWaitingReader) {
    lineio::event_queue queue({1});
    // Starts empty, so that a read that returned 0 differs from one that never returned a value.
    std::optional<std::size_t> got;
    std::thread reader([&] {
        std::array<lineio::event, 2> events;
        got = queue.read(std::span(events));
    });
    // May come before the reader has begun to wait or after; the result must be 0 in both cases.
    queue.close();
    reader.join();
    EXPECT_EQ(got, 0U);
    EXPECT_TRUE(queue.closed());
    EXPECT_EQ(queue.fd(), -1);
    EXPECT_EQ(queue.lost(), 0U);
    std::array<lineio::event, 2> events;
    EXPECT_EQ(queue.read(std::span(events), 1s), 0U); // at once
    queue.close();                                    // twice is fine
}

// One call tells a time-out from a close, whenever the close comes.
TEST_F(CxxQueue, ReadBatchTellsATimeOutFromAClose) {
    lineio::event_queue queue({1});
    std::array<lineio::event, 2> events;
    lineio::read_result got = queue.read_batch(std::span(events), 1ms);
    EXPECT_EQ(got.count, 0U);
    EXPECT_FALSE(got.closed);
    // An empty span returns at once even without a time-out and still reports the state of the
    // queue: open here, closed at the end of the test.
    EXPECT_FALSE(queue.read_batch(std::span(events).first(0)).closed);
    std::optional<lineio::read_result> woken;
    // Uses the overload with a pointer and a count, so both forms of the call are shown to report
    // a close.
    std::thread reader([&] { woken = queue.read_batch(events.data(), events.size()); });
    queue.close();
    reader.join();
    ASSERT_TRUE(woken.has_value());
    EXPECT_EQ(woken->count, 0U);
    EXPECT_TRUE(woken->closed);
    got = queue.read_batch(std::span(events), 10s); // at once
    EXPECT_EQ(got.count, 0U);
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(queue.read_batch(std::span(events).first(0)).closed);
}

// A child made by fork has its parent's queues closed: an inherited queue
// says so, and a read returns at once rather than wait, or spin, for ever.
TEST_F(CxxQueue, AnInheritedQueueReadsAsClosedInAForkedChild) {
#ifdef LINEIO_TSAN
    GTEST_SKIP() << "ThreadSanitizer does not support fork in a process with threads";
#endif
    lineio::event_queue queue({1});
    sim_.set("dio.in1", "1");
    // The event is ready before the fork, so the child has something it could wrongly read if its
    // copy of the queue still worked.
    ASSERT_TRUE(eventually([&] { return readable(queue.fd()); }));
    // A failed EXPECT in the child would be recorded in the child's memory and lost, so the lambda
    // returns a number instead: 2, 3 or 4 tells which step went wrong.
    EXPECT_EQ(in_child([&] {
                  if (!queue.closed() || queue.fd() != -1) {
                      return 2;
                  }
                  std::array<lineio::event, 4> events;
                  const lineio::read_result got = queue.read_batch(std::span(events));
                  if (got.count != 0 || !got.closed || queue.read(std::span(events)) != 0) {
                      return 3;
                  }
                  // Closing the inherited queue must be harmless in the child and must not reach
                  // the parent, whose event is read after this.
                  queue.close();
                  return queue.closed() ? 0 : 4;
              }),
              0);
    // The parent's queue goes on, its event still there.
    EXPECT_FALSE(queue.closed());
    std::array<lineio::event, 4> events;
    ASSERT_EQ(queue.read(std::span(events), 0ms), 1U);
    EXPECT_EQ(events[0].level, 1);
}

// The poll thread cannot wait for the events it stores itself: a handler
// reads without a wait, and a read that would wait throws.
TEST_F(CxxQueue, AHandlerMayNotWaitForEvents) {
    // The queue listens to input 0 and the handler to input 1, so the queue stays empty and a read
    // with a time-out would really have to wait.
    lineio::event_queue queue({0});
    std::atomic<int> outcome{0}; // 1: refused, 2: returned
    // Starts at a value the read cannot return with room for 4 events, so a 0 proves that the read
    // ran.
    std::atomic<std::size_t> taken{99};
    const lineio::watch watch(1, lineio::edge::both, [&](const lineio::event &) {
        if (outcome != 0) {
            return;
        }
        std::array<lineio::event, 4> events{};
        taken = queue.read(events.data(), events.size(), 0ms);
        try {
            queue.read(events.data(), events.size(), 1ms);
            outcome = 2;
        } catch (const std::logic_error &) {
            outcome = 1;
        }
    });
    sim_.set("dio.in1", "1");
    // The outcome is stored last in the handler, so once it is set, taken holds its final value
    // too.
    ASSERT_TRUE(eventually([&] { return outcome != 0; }));
    EXPECT_EQ(outcome, 1);
    EXPECT_EQ(taken, 0U);
}

TEST_F(CxxQueue, MovedItKeepsItsEvents) {
    lineio::event_queue first({2});
    Witness witness(2);
    change(witness, 2, 1, 1);
    lineio::event_queue second(std::move(first));
    EXPECT_TRUE(first.closed()); // NOLINT(bugprone-use-after-move): moved-from is closed
    EXPECT_EQ(first.fd(), -1);
    std::vector<lineio::event> events = second.read(4, 0ms);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].sequence, 1U);
    // Assigning another queue closes the one held before.
    const std::size_t open = open_queues();
    lineio::event_queue third({0});
    EXPECT_EQ(open_queues(), open + 1);
    second = std::move(third);
    EXPECT_EQ(open_queues(), open);
    EXPECT_FALSE(second.closed());
}

// Has no value for success: an empty optional says that nothing was thrown.
enum class Thrown { out_of_range, invalid_argument, device_error };

// The fields from inputs to interval are the constructor's arguments in its own order. The error
// stays 0 unless a device_error is expected.
struct ErrorCase {
    const char *name;
    std::vector<int> inputs;
    lineio::edge edges;
    std::chrono::milliseconds hold;
    std::size_t capacity;
    std::chrono::microseconds interval;
    Files state;
    Thrown thrown;
    int error;
    std::string what;
};

// Makes GoogleTest print the row's name in place of the raw bytes of the struct.
void PrintTo(const ErrorCase &c, std::ostream *os) {
    *os << c.name;
}

class CxxQueueErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(CxxQueueErrors, ThrowAndLeaveNothingOpen) {
    const ErrorCase &c = GetParam();
    const SimDir sim;
    sim.use_in_process();
    sim.set(c.state);
    // Counted before the attempt, so the comparison at the end shows whether a constructor that
    // threw gave its descriptor back.
    const std::size_t open = open_queues();
    std::optional<Thrown> thrown;
    std::string what;
    int error = 0;
    try {
        const lineio::event_queue queue(c.inputs, c.edges, c.hold, c.capacity, c.interval);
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
    // Stops here if the constructor succeeded, since the next line reads the optional.
    ASSERT_TRUE(thrown.has_value());
    EXPECT_EQ(*thrown, c.thrown);
    EXPECT_EQ(what, c.what);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(open_queues(), open);
}

constexpr auto kBoth = lineio::edge::both;
// The default capacity, used wherever a row needs a valid one.
constexpr auto kMax = lineio::event_queue::default_capacity;

// A row has one thing wrong, so the exception and its text can be tied to it. A hold of 20 ms is
// out of range, while 70 ms is in range but no multiple of 20 and so an invalid argument. With
// inputs 0 and 4 the message names 4, and with a level of 7 on the second input it names input 2,
// not the first.
const ErrorCase kErrorCases[] = {
    {"no_input",
     {},
     kBoth,
     0ms,
     kMax,
     0us,
     {},
     Thrown::invalid_argument,
     0,
     "event queue: no input chosen"},
    {"input_4",
     {0, 4},
     kBoth,
     0ms,
     kMax,
     0us,
     {},
     Thrown::out_of_range,
     0,
     "event queue: input 4: port outside 0 to 3"},
    {"input_minus_1",
     {-1},
     kBoth,
     0ms,
     kMax,
     0us,
     {},
     Thrown::out_of_range,
     0,
     "event queue: input -1: port outside 0 to 3"},
    {"hold_below_range",
     {0},
     kBoth,
     20ms,
     kMax,
     0us,
     {},
     Thrown::out_of_range,
     0,
     "event queue: hold time neither 0 nor 40 ms to 3600000 ms"},
    {"hold_off_step",
     {0},
     kBoth,
     70ms,
     kMax,
     0us,
     {},
     Thrown::invalid_argument,
     0,
     "event queue: hold time not a multiple of 20 ms"},
    {"capacity_0",
     {0},
     kBoth,
     0ms,
     0,
     0us,
     {},
     Thrown::out_of_range,
     0,
     "event queue: capacity 0 outside 1 to 65536"},
    {"capacity_65537",
     {0},
     kBoth,
     0ms,
     65537,
     0us,
     {},
     Thrown::out_of_range,
     0,
     "event queue: capacity 65537 outside 1 to 65536"},
    {"interval_below_range",
     {0},
     kBoth,
     0ms,
     kMax,
     99us,
     {},
     Thrown::out_of_range,
     0,
     "event queue: poll interval 99 us neither 0 nor 100 us to 1000000 us"},
    {"interval_above_range",
     {0},
     kBoth,
     0ms,
     kMax,
     1001ms,
     {},
     Thrown::out_of_range,
     0,
     "event queue: poll interval 1001000 us neither 0 nor 100 us to 1000000 us"},
    {"edge_outside_the_enum",
     {0},
     static_cast<lineio::edge>(-1),
     0ms,
     kMax,
     0us,
     {},
     Thrown::invalid_argument,
     0,
     "event queue: argument refused"},
    {"no_node",
     {1, 2},
     kBoth,
     0ms,
     kMax,
     0us,
     {{"dio.missing", ""}},
     Thrown::device_error,
     ENOENT,
     "input 1 of /dev/dio: No such file or directory"},
    {"odd_level",
     {3},
     kBoth,
     0ms,
     kMax,
     0us,
     {{"dio.odd", "3"}},
     Thrown::device_error,
     EIO,
     "input 3 of /dev/dio reported level 3: Input/output error"},
    {"odd_level_of_the_second_input",
     {0, 2},
     kBoth,
     0ms,
     kMax,
     0us,
     {{"dio.in2", "7"}},
     Thrown::device_error,
     EIO,
     "input 2 of /dev/dio reported level 7: Input/output error"},
};

INSTANTIATE_TEST_SUITE_P(Table, CxxQueueErrors, testing::ValuesIn(kErrorCases), CaseName());

TEST_F(CxxQueue, AWatchAsksForItsOwnPollInterval) {
    lineio::watch watch(0, lineio::edge::both, [](const lineio::event &) {});
    watch.set_poll_interval(2ms);
    // Zero is accepted here, while lineio::set_poll_interval refuses it.
    watch.set_poll_interval(0us);
    EXPECT_THROW(watch.set_poll_interval(99us), std::out_of_range);
    EXPECT_THROW(watch.set_poll_interval(2s), std::out_of_range);
    // Must be refused by its range; converted to 64-bit microseconds first, it would overflow.
    EXPECT_THROW(watch.set_poll_interval(std::chrono::hours::max()), std::out_of_range);
    watch.reset();
    // The same 2 ms was accepted above, so what makes this throw is the reset, which leaves no
    // watch to set it for.
    EXPECT_THROW(watch.set_poll_interval(2ms), std::logic_error);
    // The watch's own interval must not change the one of the process.
    EXPECT_EQ(lineio::poll_interval(), 100us);
}

} // namespace
