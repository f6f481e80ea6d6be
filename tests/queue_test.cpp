// Event queues against the real poll thread and the simulator linked into
// this test: bad input, events and their order, losses, readers woken by a
// close, the descriptor, start levels, several watchers of one input, the
// poll interval, and descriptors no child inherits.
#include "case_name.h"
#include "dio.h"
#include "eventually.h"
#include "forked_child.h"
#include "sim_dir.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// child_descriptors() hands this to posix_spawn, so the shell it starts runs with the test's own
// environment. POSIX leaves the declaration to the program.
extern char **environ;

namespace {

using namespace std::chrono_literals;

// The seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
// Tests compare event times with this value, so they rely on the library stamping events from
// CLOCK_MONOTONIC too.
uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000U + static_cast<uint64_t>(now.tv_nsec);
}

// The descriptors this process holds, by number.
std::vector<int> open_descriptors() {
    std::vector<int> found;
    DIR *dir = opendir("/proc/self/fd");
    // Listing the directory takes a descriptor itself. It is left out, because it is closed again
    // before the caller sees the list.
    const int own = dirfd(dir);
    // cppcheck-suppress readdirCalled ; one thread reads this directory stream
    for (dirent *entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        // The leading dot drops "." and ".."; the other names in this directory are plain
        // descriptor numbers.
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) {
            found.push_back(std::atoi(entry->d_name));
        }
    }
    closedir(dir);
    return found;
}

// Bit n of `inputs` chooses input n, so 0x5 means inputs 0 and 2. The defaults give both edges, no
// hold, room for 64 events and an interval of 0, which leaves the pace to the process-wide
// interval.
DioQueueConfig config_of(uint32_t inputs, int trigger = DIO_TRIGGER_ANY, uint64_t hold_ms = 0,
                         uint32_t capacity = 64, uint32_t interval_us = 0) {
    return DioQueueConfig{inputs, trigger, hold_ms, capacity, interval_us};
}

// Watches and the poll interval are process-wide, so each test must leave them as it found them.
// `opened_` lists the handles TearDown closes; a test that closes a queue itself also takes its
// handle out.
class Queues : public testing::Test {
  protected:
    void SetUp() override { sim_.use_in_process(); }
    void TearDown() override {
        // The result is not checked: a handle that is already closed, or the 0 left by a failed
        // open, is answered with DIO_ERR_CLOSED and changes nothing.
        for (const int queue : opened_) {
            dio_queue_close(queue);
        }
        for (int port = 0; port < DIO_PORT_COUNT; ++port) {
            dio_watch_input(port, nullptr, DIO_TRIGGER_OFF, 0);
        }
        // Some tests slow polling to one read a second; without this reset the tests after them
        // would run at that pace.
        dio_set_poll_interval(DIO_POLL_INTERVAL_US);
    }
    int open_queue(const DioQueueConfig &config, int *start_levels = nullptr) {
        int queue = 0;
        // GoogleTest's ASSERT macros need a function that returns void, so a failed open is only
        // recorded here. The test then goes on with handle 0, which every queue call answers with
        // DIO_ERR_CLOSED.
        EXPECT_EQ(dio_queue_open(&config, &queue, start_levels), DIO_OK);
        opened_.push_back(queue);
        return queue;
    }
    // Reads events until `count` have come, or ten seconds pass.
    static std::vector<DioEvent> read_events(int queue, std::size_t count) {
        std::vector<DioEvent> events;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Each read waits at most 100 ms, so the deadline is checked again even when nothing
        // comes. The last batch is kept whole, so more than `count` events can be returned;
        // callers that compare the size exactly also notice surplus events of that batch. An error
        // ends the loop with what has come so far.
        while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
            DioEvent batch[8];
            unsigned got = 0;
            if (dio_queue_read(queue, batch, 8, 100, &got) != DIO_OK) {
                break;
            }
            events.insert(events.end(), batch, batch + got);
        }
        return events;
    }
    // Waits until the poll thread has logged `count` reads of `level` on `port`.
    bool reads_logged(int port, int level, std::size_t count) const {
        // The newline belongs to the pattern, so the level is matched to its last digit: level=1
        // does not match a line ending in level=10.
        const std::string line = "ioctl /dev/dio 17 port=" + std::to_string(port) +
                                 " -> 0 level=" + std::to_string(level) + "\n";
        // The log is fetched and counted anew at each attempt, so the count covers everything
        // since the last clear_log().
        return eventually([&] {
            const std::string log = sim_.log();
            std::size_t found = 0;
            for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
                ++found;
            }
            return found >= count;
        });
    }
    // Changes an input and waits until the poll thread has read the new level.
    void change_seen(int port, int level) const {
        // The log is cleared before the change, or an earlier read of the same level would end the
        // wait too soon. Waiting after each change also keeps two changes from falling between two
        // polls, where the first would go unseen. The event itself may be stored slightly after
        // this returns.
        sim_.clear_log();
        sim_.set("dio.in" + std::to_string(port), std::to_string(level));
        ASSERT_TRUE(reads_logged(port, level, 1));
    }
    SimDir sim_;
    std::vector<int> opened_;
};

// Bad input opens nothing: no descriptor, no read of the node, no handle.
struct BadOpen {
    const char *name;
    DioQueueConfig config;
    int result;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the bytes of the struct.
void PrintTo(const BadOpen &c, std::ostream *os) {
    *os << c.name;
}

class QueueBadOpen : public Queues, public testing::WithParamInterface<BadOpen> {};

TEST_P(QueueBadOpen, IsRefusedAndOpensNothing) {
    const BadOpen &c = GetParam();
    const auto before = open_descriptors();
    // -5 is neither a handle nor a level, so any write to the outputs by a refused open shows up
    // below.
    int queue = -5;
    int levels[DIO_PORT_COUNT] = {-5, -5, -5, -5};
    EXPECT_EQ(dio_queue_open(&c.config, &queue, levels), c.result);
    EXPECT_EQ(queue, -5);
    EXPECT_EQ(levels[0], -5);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(sim_.log(), "");
}

// Inputs 0 to 3 exist, so 0x10 is the first bit too high, and 0x21 shows that one bad bit refuses
// the whole set although bit 0 is good. The holds 20 and 3600020 lie outside the 40 to 3600000
// that TheBoundsOpen accepts, while 50 lies inside and fails on its step.
const BadOpen kBadOpens[] = {
    {"no_input", config_of(0), DIO_ERR_ARG},
    {"input_4", config_of(0x10), DIO_ERR_ARG},
    {"inputs_0_and_5", config_of(0x21), DIO_ERR_ARG},
    {"trigger_off", config_of(1, DIO_TRIGGER_OFF), DIO_ERR_ARG},
    {"trigger_3", config_of(1, 3), DIO_ERR_ARG},
    {"capacity_0", config_of(1, DIO_TRIGGER_ANY, 0, 0), DIO_ERR_ARG},
    {"capacity_above_bound", config_of(1, DIO_TRIGGER_ANY, 0, DIO_QUEUE_CAPACITY_MAX + 1),
     DIO_ERR_ARG},
    {"capacity_largest", config_of(1, DIO_TRIGGER_ANY, 0, UINT32_MAX), DIO_ERR_ARG},
    {"interval_99", config_of(1, DIO_TRIGGER_ANY, 0, 8, 99), DIO_ERR_ARG},
    {"interval_1000001", config_of(1, DIO_TRIGGER_ANY, 0, 8, 1000001), DIO_ERR_ARG},
    {"hold_20", config_of(1, DIO_TRIGGER_ANY, 20), DIO_ERR_HOLD_RANGE},
    {"hold_3600020", config_of(1, DIO_TRIGGER_ANY, 3600020), DIO_ERR_HOLD_RANGE},
    {"hold_huge", config_of(1, DIO_TRIGGER_ANY, UINT64_MAX), DIO_ERR_HOLD_RANGE},
    {"hold_50", config_of(1, DIO_TRIGGER_ANY, 50), DIO_ERR_HOLD_STEP},
    // The arguments are checked before the hold.
    {"bad_trigger_and_hold", config_of(1, 7, 50), DIO_ERR_ARG},
};

INSTANTIATE_TEST_SUITE_P(Table, QueueBadOpen, testing::ValuesIn(kBadOpens), CaseName());

TEST_F(Queues, NullPointersAreRefused) {
    const DioQueueConfig config = config_of(1);
    int queue = -5;
    EXPECT_EQ(dio_queue_open(nullptr, &queue, nullptr), DIO_ERR_ARG);
    EXPECT_EQ(dio_queue_open(&config, nullptr, nullptr), DIO_ERR_ARG);
    EXPECT_EQ(queue, -5);
    EXPECT_EQ(sim_.log(), "");
    // From here on the handle is a good one, so the null pointer is the only reason left for a
    // refusal.
    queue = open_queue(config);
    EXPECT_EQ(dio_queue_fd(queue, nullptr), DIO_ERR_ARG);
    EXPECT_EQ(dio_queue_lost(queue, nullptr), DIO_ERR_ARG);
    int trigger = -5;
    unsigned long hold_ms = 5;
    EXPECT_EQ(dio_watch_settings(0, nullptr, &hold_ms), DIO_ERR_ARG);
    // The good pointer must stay untouched as well: both are checked before either is written.
    EXPECT_EQ(dio_watch_settings(0, &trigger, nullptr), DIO_ERR_ARG);
    EXPECT_EQ(trigger, -5);
    EXPECT_EQ(hold_ms, 5U);
}

// The bounds themselves are accepted.
TEST_F(Queues, TheBoundsOpen) {
    // The two calls share out the ends of each range: capacity at its maximum and 1, interval 100
    // and 1000000, hold 3600000 and 40. Both queues stay open side by side until TearDown.
    open_queue(config_of(0xF, DIO_TRIGGER_TO_HIGH, 3600000, DIO_QUEUE_CAPACITY_MAX, 100));
    open_queue(config_of(0x8, DIO_TRIGGER_TO_LOW, 40, 1, 1000000));
}

TEST_F(Queues, AClosedOrUnknownHandleIsClosedForEveryCall) {
    const int queue = open_queue(config_of(1));
    ASSERT_EQ(dio_queue_close(queue), DIO_OK);
    opened_.clear();
    // A handle just closed, zero, a negative one, one far above the handle in use and the largest
    // int must all get the same answer.
    for (const int handle : {queue, 0, -1, queue + 1000, INT_MAX}) {
        DioEvent event{};
        event.port = -9;
        unsigned count = 77;
        int fd = -9;
        uint64_t lost = 77;
        EXPECT_EQ(dio_queue_read(handle, &event, 1, 0, &count), DIO_ERR_CLOSED) << handle;
        // With a timeout the call could wait, so this covers the waiting path as well as the
        // immediate one above. Neither may touch the outputs, which keep their marker values.
        EXPECT_EQ(dio_queue_read(handle, &event, 1, 10, &count), DIO_ERR_CLOSED) << handle;
        EXPECT_EQ(dio_queue_fd(handle, &fd), DIO_ERR_CLOSED) << handle;
        EXPECT_EQ(dio_queue_lost(handle, &lost), DIO_ERR_CLOSED) << handle;
        EXPECT_EQ(dio_queue_close(handle), DIO_ERR_CLOSED) << handle;
        EXPECT_EQ(count, 77U);
        EXPECT_EQ(fd, -9);
        EXPECT_EQ(lost, 77U);
        EXPECT_EQ(event.port, -9);
    }
}

TEST_F(Queues, HandlesAreNeverReused) {
    const int first = open_queue(config_of(1));
    ASSERT_EQ(dio_queue_close(first), DIO_OK);
    opened_.clear();
    const int second = open_queue(config_of(1));
    // Handles start above 0, so 0 can stand for "no queue", as close_from_handler and
    // ChurnFromManyThreads use it.
    EXPECT_GT(first, 0);
    EXPECT_NE(second, first);
    // The stale handle must not reach the second queue, which would happen if the number had been
    // given out again.
    EXPECT_EQ(dio_queue_close(first), DIO_ERR_CLOSED);
}

TEST_F(Queues, BadReadArgumentsAreRefused) {
    const int queue = open_queue(config_of(1));
    DioEvent event{};
    unsigned count = 77;
    EXPECT_EQ(dio_queue_read(queue, nullptr, 1, 0, &count), DIO_ERR_ARG);
    EXPECT_EQ(dio_queue_read(queue, &event, 0, 0, &count), DIO_ERR_ARG);
    // -1 means wait without limit, so -2 is the first negative timeout that is refused.
    EXPECT_EQ(dio_queue_read(queue, &event, 1, -2, &count), DIO_ERR_ARG);
    EXPECT_EQ(dio_queue_read(queue, &event, 1, 0, nullptr), DIO_ERR_ARG);
    EXPECT_EQ(count, 77U);
    // The refusals left the queue usable, and finding no event without waiting is a success with a
    // count of 0, not an error.
    EXPECT_EQ(dio_queue_read(queue, &event, 1, 0, &count), DIO_OK);
    EXPECT_EQ(count, 0U);
}

TEST_F(Queues, EventsArriveInOrderWithSequenceNumbers) {
    const uint64_t before = monotonic_ns();
    const int queue = open_queue(config_of(0x5));
    // Seeing input 0 read high before input 2 changes fixes the order of the first two events; set
    // together, both could be found in one pass.
    change_seen(0, 1);
    change_seen(2, 1);
    sim_.set("dio.in0", "0");
    sim_.set("dio.in1", "1"); // not chosen
    const auto events = read_events(queue, 3);
    ASSERT_EQ(events.size(), 3U);
    const int ports[] = {0, 2, 0};
    const int levels[] = {1, 1, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].port, ports[i]) << i;
        EXPECT_EQ(events[i].kind, DIO_EVENT_EDGE) << i;
        EXPECT_EQ(events[i].level, levels[i]) << i;
        EXPECT_EQ(events[i].sequence, i + 1) << i;
        EXPECT_EQ(events[i].lost, 0U) << i;
        // Equal times are allowed between neighbours. The first event is held against the time
        // taken before the queue was opened.
        EXPECT_GE(events[i].time_ns, i == 0 ? before : events[i - 1].time_ns) << i;
    }
    EXPECT_LE(events[2].time_ns, monotonic_ns());
}

TEST_F(Queues, TheDescriptorIsReadableExactlyWhileEventsWait) {
    // With rising edges only, the fall further down stores no event; it just makes a second rise
    // possible.
    const int queue = open_queue(config_of(1, DIO_TRIGGER_TO_HIGH));
    int fd = -1;
    ASSERT_EQ(dio_queue_fd(queue, &fd), DIO_OK);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    pollfd watched{fd, POLLIN, 0};
    EXPECT_EQ(poll(&watched, 1, 0), 0);
    sim_.set("dio.in0", "1");
    // The descriptor turns readable only once the event is stored, so the read without a wait
    // below is sure to find the first one.
    ASSERT_EQ(poll(&watched, 1, 10000), 1);
    change_seen(0, 0);
    change_seen(0, 1);
    DioEvent events[4];
    unsigned count = 0;
    // Room for one event leaves the second in the queue, so the descriptor has to stay readable
    // after a read that did not empty it.
    ASSERT_EQ(dio_queue_read(queue, events, 1, 0, &count), DIO_OK);
    ASSERT_EQ(count, 1U);
    EXPECT_EQ(poll(&watched, 1, 10000), 1); // one more waits, or comes
    ASSERT_EQ(dio_queue_read(queue, events, 4, 0, &count), DIO_OK);
    ASSERT_EQ(count, 1U);
    // The fall in between took no sequence number: only events that pass the queue's trigger are
    // counted.
    EXPECT_EQ(events[0].sequence, 2U);
    EXPECT_EQ(poll(&watched, 1, 0), 0);
}

TEST_F(Queues, ALossArrivesInTheStreamAndIsCounted) {
    // Room for two events against five changes: the first two are kept, and the changes numbered
    // 3, 4 and 5 are lost.
    const int queue = open_queue(config_of(1, DIO_TRIGGER_ANY, 0, 2));
    for (int change = 1; change <= 5; ++change) {
        change_seen(0, change % 2);
    }
    // The last reading seen is judged just after the driver answered it.
    EXPECT_TRUE(eventually([&] {
        uint64_t lost = 0;
        return dio_queue_lost(queue, &lost) == DIO_OK && lost == 3;
    }));
    DioEvent events[8];
    unsigned count = 0;
    // Three entries come out of a queue with room for two, because the loss record is delivered on
    // top of the stored events.
    ASSERT_EQ(dio_queue_read(queue, events, 8, 0, &count), DIO_OK);
    ASSERT_EQ(count, 3U);
    EXPECT_EQ(events[0].sequence, 1U);
    EXPECT_EQ(events[1].sequence, 2U);
    EXPECT_EQ(events[2].kind, DIO_EVENT_LOST);
    EXPECT_EQ(events[2].lost, 3U);
    // The record carries the number of the last event lost. A reader can so see that 3 to 5 are
    // missing, and the next stored event continues with 6.
    EXPECT_EQ(events[2].sequence, 5U);
    sim_.set("dio.in0", "0");
    const auto after = read_events(queue, 1);
    ASSERT_EQ(after.size(), 1U);
    EXPECT_EQ(after[0].sequence, 6U);
}

TEST_F(Queues, AReadWaitsForAFirstEventOrTimesOut) {
    const int queue = open_queue(config_of(1));
    DioEvent event{};
    unsigned count = 77;
    const auto start = std::chrono::steady_clock::now();
    // Running out of time is a success with a count of 0; the clock check shows that the call
    // really waited its 30 ms.
    ASSERT_EQ(dio_queue_read(queue, &event, 1, 30, &count), DIO_OK);
    EXPECT_EQ(count, 0U);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    std::atomic<bool> changed{false};
    // The change comes while the reader waits, or before: either way the read
    // returns with it, and never before it was made.
    std::thread changer([&] {
        std::this_thread::sleep_for(20ms);
        // The flag is set before the input changes. If it is still false when the read returns,
        // the read came back without a real event.
        changed = true;
        sim_.set("dio.in0", "1");
    });
    ASSERT_EQ(dio_queue_read(queue, &event, 1, -1, &count), DIO_OK);
    EXPECT_TRUE(changed);
    EXPECT_EQ(count, 1U);
    EXPECT_EQ(event.level, 1);
    changer.join();
}

// The thread's state from /proc: 'S' while it sleeps in a wait.
char thread_state(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The line reads like "12 (some name) S 1 ...". The name may itself hold spaces and brackets,
    // so the last closing bracket is searched for, and the state stands two characters after it.
    // If the file cannot be read, as for a thread that has ended, the result is '?'.
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST_F(Queues, ACloseWakesEveryWaitingReaderWithClosed) {
    const int queue = open_queue(config_of(1));
    constexpr int kReaders = 3;
    std::atomic<pid_t> tids[kReaders] = {};
    std::atomic<int> results[kReaders] = {};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&, i] {
            // A tid of 0 means the reader has not started yet, so the main thread does not look up
            // a state before this is stored.
            tids[i] = gettid();
            DioEvent event{};
            unsigned count = 0;
            // One reader waits without limit and the others for a minute, so the close has to end
            // both kinds of wait. None of the three may come back with an empty success.
            results[i] = dio_queue_read(queue, &event, 1, i == 0 ? -1 : 60000, &count);
        });
    }
    // Each reader is asleep in its wait (or, late, finds the queue closed).
    for (int i = 0; i < kReaders; ++i) {
        ASSERT_TRUE(eventually([&] { return tids[i] != 0 && thread_state(tids[i]) == 'S'; }));
    }
    ASSERT_EQ(dio_queue_close(queue), DIO_OK);
    opened_.clear();
    for (auto &reader : readers) {
        reader.join();
    }
    for (const auto &result : results) {
        EXPECT_EQ(result, DIO_ERR_CLOSED);
    }
}

TEST_F(Queues, StartLevelsAreThoseOfTheChosenInputs) {
    sim_.set({{"dio.in1", "1"}, {"dio.in3", "1"}});
    int levels[DIO_PORT_COUNT] = {-5, -5, -5, -5};
    // 0xA is bits 1 and 3. The entries of the inputs not chosen keep their -5, so the array is
    // indexed by input and is not packed.
    open_queue(config_of(0xA), levels);
    EXPECT_EQ(levels[0], -5);
    EXPECT_EQ(levels[1], 1);
    EXPECT_EQ(levels[2], -5);
    EXPECT_EQ(levels[3], 1);
    // One open of the node reads them, and no program started meanwhile inherits it.
    EXPECT_EQ(sim_.log().rfind("open /dev/dio O_RDWR|O_CLOEXEC\n"
                               "ioctl /dev/dio 17 port=1 -> 0 level=1\n"
                               "ioctl /dev/dio 17 port=3 -> 0 level=1\n"
                               "close /dev/dio\n",
                               0),
              0U);
}

TEST_F(Queues, AFailedStartReadOpensNothingWhenLevelsAreAsked) {
    const std::pair<const char *, int> kFaults[] = {
        {"dio.missing", ENOENT}, {"dio.refuse", EIO}, {"dio.odd", EIO}};
    for (const auto &[fault, error] : kFaults) {
        sim_.set(fault, "7");
        const auto before = open_descriptors();
        const DioQueueConfig config = config_of(0x3);
        int queue = -5;
        int levels[DIO_PORT_COUNT] = {-5, -5, -5, -5};
        // The failed open has to set errno itself; a value left by an earlier call must not pass
        // for it.
        errno = 0;
        EXPECT_EQ(dio_queue_open(&config, &queue, levels), DIO_ERR_DEVICE) << fault;
        EXPECT_EQ(errno, error) << fault;
        EXPECT_EQ(queue, -5) << fault;
        EXPECT_EQ(levels[0], -5) << fault;
        EXPECT_EQ(open_descriptors(), before) << fault;
        sim_.remove(fault);
    }
}

// Without start levels the queue opens, and its first event says the read
// failed, with the level the driver reported when that was the fault.
TEST_F(Queues, AFailedStartReadIsTheFirstEventOtherwise) {
    const struct {
        const char *fault;
        const char *value;
        int reported_level;
    } kFaults[] = {{"dio.refuse", "", 0}, {"dio.odd", "7", 7}};
    for (const auto &[fault, value, reported_level] : kFaults) {
        // The last step of each round leaves input 0 high, so it is set low again here; otherwise
        // the rise at the end of the second round would be no change.
        sim_.set({{fault, value}, {"dio.in0", "0"}});
        const int queue = open_queue(config_of(1));
        // The fault goes away as soon as the open returns. The test therefore relies on the
        // failing read having been made during the open, and on a later read working again and
        // giving the resumed event.
        sim_.remove(fault);
        const auto events = read_events(queue, 2);
        ASSERT_EQ(events.size(), 2U) << fault;
        EXPECT_EQ(events[0].kind, DIO_EVENT_READ_FAILED) << fault;
        EXPECT_EQ(events[0].error, EIO) << fault;
        EXPECT_EQ(events[0].reported_level, reported_level) << fault;
        EXPECT_EQ(events[1].kind, DIO_EVENT_READ_RESUMED) << fault;
        EXPECT_EQ(events[1].reported_level, 0) << fault;
        sim_.set("dio.in0", "1");
        const auto edge = read_events(queue, 1);
        ASSERT_EQ(edge.size(), 1U) << fault;
        EXPECT_EQ(edge[0].kind, DIO_EVENT_EDGE) << fault;
        // The failed and the resumed event took numbers 1 and 2, and each new queue starts
        // counting afresh.
        EXPECT_EQ(edge[0].sequence, 3U) << fault;
        ASSERT_EQ(dio_queue_close(queue), DIO_OK);
        opened_.pop_back();
    }
}

// Atomic because the handler runs on the poll thread while the test reads the count. It is global
// because this kind of handler gets only a port and no context pointer.
std::atomic<int> handler_calls{0};
void count_call(int /*port*/) {
    ++handler_calls;
}

// Each queue judges with its own settings, beside a handler on the same input.
TEST_F(Queues, SeveralQueuesAndAHandlerWatchOneInput) {
    handler_calls = 0;
    const int rising = open_queue(config_of(1, DIO_TRIGGER_TO_HIGH));
    const int falling = open_queue(config_of(1, DIO_TRIGGER_TO_LOW));
    const int both = open_queue(config_of(1, DIO_TRIGGER_ANY));
    ASSERT_EQ(dio_watch_input(0, count_call, DIO_TRIGGER_ANY, 0), DIO_OK);
    change_seen(0, 1);
    sim_.set("dio.in0", "0");
    // Seeing both edges in this queue first shows that the poll thread has read the full rise and
    // fall before the two one-sided queues are examined.
    ASSERT_EQ(read_events(both, 2).size(), 2U);
    const auto up = read_events(rising, 1);
    const auto down = read_events(falling, 1);
    ASSERT_EQ(up.size(), 1U);
    ASSERT_EQ(down.size(), 1U);
    EXPECT_EQ(up[0].level, 1);
    EXPECT_EQ(down[0].level, 0);
    // The first event of this queue is number 1 although the rise came before it: every queue
    // numbers only what it accepted.
    EXPECT_EQ(down[0].sequence, 1U);
    EXPECT_TRUE(eventually([] { return handler_calls == 2; }));
    DioEvent extra{};
    unsigned count = 0;
    // The fall must not have reached the queue that asked for rising edges.
    ASSERT_EQ(dio_queue_read(rising, &extra, 1, 0, &count), DIO_OK);
    EXPECT_EQ(count, 0U);
}

// What a handler on the poll thread got from its reads of a queue.
struct HandlerReads {
    // Written before the handler is registered, so the poll thread can read it without an atomic.
    // `done` is set last, so once the test sees it true the other fields hold their final values.
    int queue = 0;
    std::atomic<int> at_once{1}; // a read that does not wait
    std::atomic<unsigned> taken{0};
    std::atomic<int> waiting{1}; // a read that waits: refused
    std::atomic<bool> done{false};
};

void read_from_handler(const DioEvent * /*event*/, void *context) {
    auto &reads = *static_cast<HandlerReads *>(context);
    // Only the first call does the reads; a later event would find the queue empty and overwrite
    // the results.
    if (reads.done) {
        return;
    }
    DioEvent events[4];
    unsigned count = 0;
    reads.at_once = dio_queue_read(reads.queue, events, 4, 0, &count);
    // Saved at once, since the second read is handed the same count variable.
    reads.taken = count;
    // A timeout of only 1 ms already counts as waiting and has to be refused.
    reads.waiting = dio_queue_read(reads.queue, events, 4, 1, &count);
    reads.done = true;
}

// A handler that waited would stall the poll thread that stores the events:
// its wait is refused, and a read without a wait takes what is there.
TEST_F(Queues, AHandlerMayNotWaitForEvents) {
    HandlerReads reads;
    reads.queue = open_queue(config_of(1));
    // The queue watches input 0 and the handler input 1, so the one event to be read comes from
    // here and not from the change that calls the handler.
    change_seen(0, 1);
    ASSERT_EQ(dio_watch_events(1, read_from_handler, &reads, DIO_TRIGGER_ANY, 0, nullptr), DIO_OK);
    sim_.set("dio.in1", "1");
    ASSERT_TRUE(eventually([&] { return reads.done.load(); }));
    EXPECT_EQ(reads.waiting, DIO_ERR_ARG);
    EXPECT_EQ(reads.at_once, DIO_OK);
    EXPECT_EQ(reads.taken, 1U);
    // The watch holds the address of the local `reads`, so it has to end before the test returns.
    ASSERT_EQ(dio_watch_events(1, nullptr, nullptr, DIO_TRIGGER_OFF, 0, nullptr), DIO_OK);
}

void close_from_handler(const DioEvent * /*event*/, void *context) {
    auto &queue = *static_cast<std::atomic<int> *>(context);
    // The exchange lets one call alone take the handle; later events find 0 and do nothing.
    const int handle = queue.exchange(0);
    if (handle != 0) {
        dio_queue_close(handle);
    }
}

// A handler may close a queue another thread waits on: that reader wakes.
TEST_F(Queues, AHandlerClosesAQueueAReaderWaitsOn) {
    std::atomic<int> queue{open_queue(config_of(1))};
    std::atomic<pid_t> tid{0};
    std::atomic<int> result{1};
    std::thread reader([&] {
        tid = gettid();
        DioEvent event{};
        unsigned count = 0;
        result = dio_queue_read(queue, &event, 1, -1, &count);
    });
    // The reader must be asleep before the handler is set off, or the close could come first and
    // no waiting reader would be woken.
    ASSERT_TRUE(eventually([&] { return tid != 0 && thread_state(tid) == 'S'; }));
    ASSERT_EQ(dio_watch_events(1, close_from_handler, &queue, DIO_TRIGGER_ANY, 0, nullptr), DIO_OK);
    sim_.set("dio.in1", "1");
    reader.join();
    EXPECT_EQ(result, DIO_ERR_CLOSED);
    opened_.clear();
    ASSERT_EQ(dio_watch_events(1, nullptr, nullptr, DIO_TRIGGER_OFF, 0, nullptr), DIO_OK);
}

// Without descriptors a queue does not open, and nothing of it stays: once
// descriptors are back, the next one opens.
TEST_F(Queues, NoDescriptorLeftIsAResourceErrorThatOpensNothing) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const std::size_t before = open_descriptors().size();
    rlimit tight = saved;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    tight.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const DioQueueConfig config = config_of(1);
    std::vector<int> queues;
    int result = DIO_OK;
    // Every open queue keeps at least one descriptor, so a limit of 64 is reached long before 200
    // rounds; the bound only keeps a failing test from running on.
    for (int i = 0; i < 200 && result == DIO_OK; ++i) {
        int queue = 0;
        int levels[DIO_PORT_COUNT] = {};
        result = dio_queue_open(&config, &queue, levels);
        if (result == DIO_OK) {
            queues.push_back(queue);
        }
    }
    // errno is saved first, since later calls may change it. The limit is restored before the
    // checks, so a failed one does not leave the process short of descriptors.
    const int error = errno;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(result, DIO_ERR_RESOURCE);
    EXPECT_EQ(error, EMFILE);
    for (const int queue : queues) {
        EXPECT_EQ(dio_queue_close(queue), DIO_OK);
    }
    EXPECT_EQ(open_descriptors().size(), before);
    open_queue(config);
}

// Queues opened, read, shared and closed from many threads while others
// change the intervals: every call answers, and nothing stays open.
TEST_F(Queues, ChurnFromManyThreads) {
    const std::size_t before = open_descriptors().size();
    // This watch gives the interval changes below something to act on: dio_watch_poll_interval
    // answers DIO_ERR_CLOSED for an input without a watch. The queues use inputs 0 to 2 and leave
    // input 3 to it.
    ASSERT_EQ(dio_watch_input(3, count_call, DIO_TRIGGER_ANY, 0), DIO_OK);
    std::atomic<int> shared{0};
    std::atomic<int> failures{0};
    // Opens and closes take turns: the simulator's own descriptor calls,
    // unseen by the thread sanitizer, would make a number reused across
    // threads look like a race. Reads and interval changes go on meanwhile.
    std::mutex descriptors;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // A third of the queues ask for no interval. The others ask for 100 to 10000 us,
                // which is within bounds: thread 1 in round 1 gets 200, thread 0 in round 0 gets
                // 0.
                const uint32_t interval =
                    (t + i) % 3 == 0 ? 0 : 100U * static_cast<uint32_t>(i + 1);
                const DioQueueConfig config =
                    config_of(1U << (i % 3), DIO_TRIGGER_ANY, 0, 1, interval);
                int queue = 0;
                std::unique_lock<std::mutex> held(descriptors);
                const int opened = dio_queue_open(&config, &queue, nullptr);
                held.unlock();
                if (opened != DIO_OK) {
                    ++failures;
                    continue;
                }
                // Each thread closes the queue another left to share, and
                // reads one that may close meanwhile.
                const int other = shared.exchange(queue);
                DioEvent events[2];
                unsigned count = 0;
                // Even rounds read without waiting and odd ones wait up to 1 ms, so both paths run
                // against the opens and closes.
                const int read = dio_queue_read(other, events, 2, i % 2, &count);
                failures += read != DIO_OK && read != DIO_ERR_CLOSED ? 1 : 0;
                held.lock();
                const int closed = other != 0 ? dio_queue_close(other) : DIO_OK;
                held.unlock();
                failures += closed != DIO_OK && closed != DIO_ERR_CLOSED ? 1 : 0;
                failures += dio_set_poll_interval(100U + 50U * static_cast<unsigned>(i)) != DIO_OK;
                failures += dio_watch_poll_interval(3, interval) != DIO_OK;
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(dio_queue_close(shared.exchange(0)), DIO_OK);
    ASSERT_EQ(dio_watch_input(3, nullptr, DIO_TRIGGER_OFF, 0), DIO_OK);
    EXPECT_TRUE(eventually([&] { return open_descriptors().size() == before; }));
}

TEST_F(Queues, ManyThreadsReadEachEventOnce) {
    // Room for 4096 events is far more than the 40 changes need, so no event can be lost however
    // slowly the readers run.
    const int queue = open_queue(config_of(1, DIO_TRIGGER_ANY, 0, 4096));
    constexpr int kChanges = 40;
    std::atomic<int> received{0};
    std::atomic<uint64_t> sequence_sum{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            for (;;) {
                DioEvent event{};
                unsigned count = 0;
                // The readers wait without limit, so the close at the end is what lets them leave
                // this loop and be joined.
                if (dio_queue_read(queue, &event, 1, -1, &count) != DIO_OK) {
                    return;
                }
                sequence_sum += event.sequence;
                ++received;
            }
        });
    }
    for (int change = 1; change <= kChanges; ++change) {
        sim_.set("dio.in0", std::to_string(change % 2));
        // The next change waits until this one was received, so the poll thread cannot miss a
        // short level between two reads.
        ASSERT_TRUE(eventually([&] { return received >= change; }));
    }
    ASSERT_EQ(dio_queue_close(queue), DIO_OK);
    opened_.clear();
    for (auto &reader : readers) {
        reader.join();
    }
    EXPECT_EQ(received, kChanges);
    // The sequence numbers 1 to 40 add up to 820.
    EXPECT_EQ(sequence_sum, static_cast<uint64_t>(kChanges * (kChanges + 1) / 2));
}

// The poll thread reads at the shortest interval asked for, and a change of
// interval takes effect at once, not after the sleep in progress.
TEST_F(Queues, AShorterIntervalTakesEffectAtOnce) {
    ASSERT_EQ(dio_set_poll_interval(DIO_POLL_INTERVAL_MAX_US), DIO_OK);
    open_queue(config_of(1));
    // Once the first read is logged, the poll thread goes into its sleep of a second, which the
    // next open has to cut short.
    ASSERT_TRUE(reads_logged(0, 0, 1));
    sim_.clear_log();
    // One read a second from now on: the next is due about a second after the last.
    const int fast = open_queue(config_of(2, DIO_TRIGGER_ANY, 0, 8, 1000));
    sim_.clear_log();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(reads_logged(0, 0, 5));
    // At one read a second, five reads would take about four seconds or more, so 900 ms clearly
    // tells the two paces apart.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 900ms);
    // Closed, the queue asks for nothing: a second between reads again.
    ASSERT_EQ(dio_queue_close(fast), DIO_OK);
    opened_.pop_back();
    ASSERT_TRUE(reads_logged(0, 0, 6));
    sim_.clear_log();
    std::this_thread::sleep_for(300ms);
    const std::string log = sim_.log();
    // In 300 ms at most one pass is due, which may log a few lines. At the closed queue's 1 ms
    // there would be far more than three.
    EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 3);
}

TEST_F(Queues, TheProcessIntervalServesThoseAskingNone) {
    ASSERT_EQ(dio_set_poll_interval(DIO_POLL_INTERVAL_MAX_US), DIO_OK);
    open_queue(config_of(1));
    ASSERT_TRUE(reads_logged(0, 0, 1));
    // The queue asked for no interval of its own, so this call alone has to wake the poll thread
    // from its sleep of a second.
    ASSERT_EQ(dio_set_poll_interval(1000), DIO_OK);
    sim_.clear_log();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(reads_logged(0, 0, 5));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 900ms);
}

TEST(WatchPollInterval, BadInputAndTheWatchItBelongsTo) {
    SimDir sim;
    sim.use_in_process();
    EXPECT_EQ(dio_watch_poll_interval(4, 1000), DIO_ERR_PORT);
    EXPECT_EQ(dio_watch_poll_interval(-1, 1000), DIO_ERR_PORT);
    EXPECT_EQ(dio_watch_poll_interval(0, 1000), DIO_ERR_CLOSED);
    ASSERT_EQ(dio_watch_input(0, count_call, DIO_TRIGGER_ANY, 0), DIO_OK);
    // ULONG_MAX also shows that the value is compared before it could be cut down to a narrower
    // type.
    for (const unsigned long bad : {99UL, 1000001UL, ULONG_MAX}) {
        EXPECT_EQ(dio_watch_poll_interval(0, bad), DIO_ERR_ARG) << bad;
    }
    // 0 is accepted as well and means that the watch asks for no interval of its own.
    for (const unsigned long good : {0UL, 100UL, 1000000UL}) {
        EXPECT_EQ(dio_watch_poll_interval(0, good), DIO_OK) << good;
    }
    ASSERT_EQ(dio_watch_input(0, nullptr, DIO_TRIGGER_OFF, 0), DIO_OK);
    EXPECT_EQ(dio_watch_poll_interval(0, 1000), DIO_ERR_CLOSED);
}

TEST_F(Queues, AWatchIntervalTakesEffectAtOnce) {
    ASSERT_EQ(dio_set_poll_interval(DIO_POLL_INTERVAL_MAX_US), DIO_OK);
    ASSERT_EQ(dio_watch_input(1, count_call, DIO_TRIGGER_ANY, 0), DIO_OK);
    ASSERT_TRUE(reads_logged(1, 0, 1));
    // The process-wide interval stays at a second; the request of this one watch is enough to
    // speed up the reads.
    ASSERT_EQ(dio_watch_poll_interval(1, 1000), DIO_OK);
    sim_.clear_log();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(reads_logged(1, 0, 5));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 900ms);
}

TEST_F(Queues, AForkedChildHasTheQueuesClosed) {
#ifdef LINEIO_TSAN
    GTEST_SKIP() << "ThreadSanitizer does not support threads started after fork";
#endif
    const int queue = open_queue(config_of(1));
    const pid_t pid = fork();
    if (pid == 0) {
        DioEvent event{};
        unsigned count = 0;
        int fd = -1;
        // A wait without limit must return at once in the child. Were the queue still open there,
        // the child would sleep for good and the parent would hang in waitpid.
        const bool closed = dio_queue_read(queue, &event, 1, -1, &count) == DIO_ERR_CLOSED &&
                            dio_queue_fd(queue, &fd) == DIO_ERR_CLOSED;
        // The first close in the child still succeeds, although reads already answer closed. _exit
        // ends the child without running the exit handlers or flushing the output buffers it
        // copied from the test program.
        _exit(closed && dio_queue_close(queue) == DIO_OK ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent's queue goes on.
    sim_.set("dio.in0", "1");
    // Neither the fork nor the close in the child may disturb the parent: its queue still receives
    // the change.
    EXPECT_EQ(read_events(queue, 1).size(), 1U);
}

#ifdef LINEIO_TSAN
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// What a child started with posix_spawn holds open: its /proc/PID/fd links.
std::string child_descriptors() {
    int out[2];
    // Both ends close on exec, so they do not show up in the child's list. The copy that dup2
    // makes on standard output does not carry the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char sh[] = "/bin/sh";
    char flag[] = "-c";
    // $$ is the process number of the shell itself, so the links are the shell's descriptors even
    // though readlink runs as a child of its own.
    char script[] = "for f in /proc/$$/fd/*; do readlink \"$f\"; done";
    char *argv[] = {sh, flag, script, nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, sh, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go before the loop below, or read would never
    // report the end of the output.
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    if (spawned != 0) {
        return "spawn failed";
    }
    // Collects the ended child, so that the hundred children of the test do not pile up as
    // zombies.
    waitpid(pid, nullptr, 0);
    return text;
}

// Children started by another thread while the poll thread reads and queues
// open and close inherit neither the node nor a queue's descriptor.
TEST_F(Queues, NoChildInheritsTheLibrarysDescriptors) {
    sim_.set("nolog", "");
    ASSERT_EQ(dio_watch_input(2, count_call, DIO_TRIGGER_ANY, 0), DIO_OK);
    // Together with the watch on input 2 this keeps the poll thread reading for the whole test, on
    // top of the queues opened and closed below.
    open_queue(config_of(0xF));
    std::atomic<bool> done{false};
    std::thread churn([&] {
        // The simulator closes descriptors past ThreadSanitizer's view, which
        // then takes a number reused by another thread for a race.
        while (!done && !kThreadSanitizer) {
            const DioQueueConfig config = config_of(1);
            int queue = 0;
            // Each round creates descriptors anew, so a child may be started at any moment between
            // their creation and their close.
            if (dio_queue_open(&config, &queue, nullptr) == DIO_OK) {
                dio_queue_close(queue);
            }
        }
    });
    std::vector<std::string> inherited;
    std::thread spawner([&] {
        for (int i = 0; i < 100; ++i) {
            const std::string links = child_descriptors();
            // Linux names such a link anon_inode:[eventfd], so the word alone finds an inherited
            // queue descriptor.
            if (links.find("dio.tx") != std::string::npos ||
                links.find("eventfd") != std::string::npos || links.starts_with("failed")) {
                inherited.push_back(links);
            }
        }
    });
    // The spawner is joined before `done` is set, so the churn runs beside every child. The join
    // also makes `inherited` readable here without a lock.
    spawner.join();
    done = true;
    churn.join();
    EXPECT_TRUE(inherited.empty()) << inherited.size() << " children, first:\n"
                                   << (inherited.empty() ? "" : inherited[0]);
}

} // namespace
