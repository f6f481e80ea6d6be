// Holds judged from the moments the readings were made: pulses a little
// shorter and a little longer than the hold, made exactly in time by the
// simulator, at three poll intervals, with and without a slow handler on
// another input, for a queue, an event handler and a port-only handler.
#include "case_name.h"
#include "dio.h"
#include "eventually.h"
#include "sim_dir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMs = 1000000; // nanoseconds
constexpr uint64_t kHoldMs = 40;
constexpr uint64_t kSlowMs = 40; // as long as the hold: judged after it, a reading would pass

uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000U + static_cast<uint64_t>(now.tv_nsec);
}

enum class Subject { queue, event_handler, port_only };

struct PulseCase {
    const char *name;
    unsigned long interval_us;
    bool longer;
    bool slow_other;
    Subject subject;
};

void PrintTo(const PulseCase &c, std::ostream *os) {
    *os << c.name;
}

// What the watch of input 1 reported, from any thread.
struct Reports {
    std::mutex mutex;
    std::vector<DioEvent> events; // port-only calls: time_ns is the time of the call
};
Reports reports;

void record_event(const DioEvent *event, void * /*context*/) {
    const std::lock_guard lock(reports.mutex);
    reports.events.push_back(*event);
}

void record_call(int port) {
    const std::lock_guard lock(reports.mutex);
    reports.events.push_back(DioEvent{port, DIO_EVENT_HELD, 1, monotonic_ns(), 0, 0, 0, 0});
}

void slow_handler(const DioEvent * /*event*/, void * /*context*/) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kSlowMs));
}

struct Outcome {
    std::vector<DioEvent> events;
    uint64_t start_ns;
    uint64_t end_ns;
    uint64_t span_ns; // between the first and last read that saw the pulse, by the driver's clock
};

// The moments, by the simulator's clock, at which reads of input 1 were answered.
std::vector<std::pair<uint64_t, int>> timed_reads(const std::string &log) {
    std::vector<std::pair<uint64_t, int>> reads;
    std::istringstream lines(log);
    const std::string prefix = "ioctl /dev/dio 17 port=1 -> 0 level=";
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(" t=");
        if (line.rfind(prefix, 0) == 0 && at != std::string::npos) {
            reads.emplace_back(std::stoull(line.substr(at + 3)),
                               std::stoi(line.substr(prefix.size())));
        }
    }
    return reads;
}

class HoldSampling : public testing::TestWithParam<PulseCase> {
  protected:
    void SetUp() override { sim_.use_in_process(); }
    void TearDown() override { dio_set_poll_interval(DIO_POLL_INTERVAL_US); }

    uint64_t pulse_ns() const {
        const PulseCase &c = GetParam();
        if (c.longer) {
            // Sampled every interval, a pulse is seen for certain over its
            // length less two intervals.
            return (kHoldMs + 12) * kMs + 2 * c.interval_us * 1000U;
        }
        const uint64_t reached_ms =
            c.subject == Subject::port_only ? kHoldMs - DIO_HOLD_SLACK_US / 1000 : kHoldMs;
        return (reached_ms - 4) * kMs;
    }

    int watch_input_1() {
        switch (GetParam().subject) {
        case Subject::queue: {
            const DioQueueConfig config{2, DIO_TRIGGER_TO_HIGH, kHoldMs, 16, 0};
            int queue = 0;
            EXPECT_EQ(dio_queue_open(&config, &queue, nullptr), DIO_OK);
            return queue;
        }
        case Subject::event_handler:
            EXPECT_EQ(
                dio_watch_events(1, record_event, nullptr, DIO_TRIGGER_TO_HIGH, kHoldMs, nullptr),
                DIO_OK);
            return 0;
        case Subject::port_only:
            EXPECT_EQ(dio_watch_input(1, record_call, DIO_TRIGGER_TO_HIGH, kHoldMs), DIO_OK);
            return 0;
        }
        return 0;
    }

    // Reads since `end_ns` that the poll thread has made, by the log.
    std::size_t reads_after(uint64_t end_ns) const {
        const auto reads = timed_reads(sim_.log());
        return static_cast<std::size_t>(std::count_if(
            reads.begin(), reads.end(), [&](const auto &read) { return read.first >= end_ns; }));
    }

    Outcome pulse_once() {
        const PulseCase &c = GetParam();
        sim_.set({{"dio.in0", "0"}, {"dio.in1", "0"}});
        {
            const std::lock_guard lock(reports.mutex);
            reports.events.clear();
        }
        EXPECT_EQ(dio_set_poll_interval(c.interval_us), DIO_OK);
        if (c.slow_other) {
            EXPECT_EQ(dio_watch_events(0, slow_handler, nullptr, DIO_TRIGGER_TO_HIGH, 0, nullptr),
                      DIO_OK);
        }
        const int queue = watch_input_1();
        sim_.clear_log();
        EXPECT_TRUE(eventually([&] { return sim_.log().find("port=1") != std::string::npos; }));

        Outcome outcome{};
        outcome.start_ns = monotonic_ns() + 30 * kMs;
        outcome.end_ns = outcome.start_ns + pulse_ns();
        if (c.slow_other) {
            // Input 0 rises shortly before the pulse ends: its handler runs
            // while a reading of input 1 made inside the pulse waits.
            const uint64_t lead_ns = c.interval_us * 1000U + 3 * kMs;
            const uint64_t rise_ns = std::max(outcome.start_ns + kMs, outcome.end_ns - lead_ns);
            sim_.set("dio.timed0", std::to_string(rise_ns) + " " +
                                       std::to_string(rise_ns + 3600000 * kMs) + " 1\n");
        }
        sim_.set("dio.timed1",
                 std::to_string(outcome.start_ns) + " " + std::to_string(outcome.end_ns) + " 1\n");
        // Every reading inside the pulse is judged before the second one after it is made.
        EXPECT_TRUE(eventually([&] { return reads_after(outcome.end_ns) >= 2; }));

        if (c.subject == Subject::queue) {
            DioEvent events[16];
            unsigned count = 0;
            EXPECT_EQ(dio_queue_read(queue, events, 16, 0, &count), DIO_OK);
            outcome.events.assign(events, events + count);
            EXPECT_EQ(dio_queue_close(queue), DIO_OK);
        } else {
            dio_watch_input(1, nullptr, DIO_TRIGGER_OFF, 0);
            const std::lock_guard lock(reports.mutex);
            outcome.events = reports.events;
        }
        dio_watch_input(0, nullptr, DIO_TRIGGER_OFF, 0);
        sim_.remove("dio.timed0");
        sim_.remove("dio.timed1");

        uint64_t first = 0;
        uint64_t last = 0;
        for (const auto &[at, level] : timed_reads(sim_.log())) {
            if (level == 1) {
                first = first == 0 ? at : first;
                last = at;
            }
        }
        outcome.span_ns = last - first;
        return outcome;
    }

    SimDir sim_;
};

TEST_P(HoldSampling, ReportsALevelOnlyOnceReadingsSpanningTheHoldSawIt) {
    const PulseCase &c = GetParam();
    const uint64_t reached_ns =
        (c.subject == Subject::port_only ? kHoldMs * 1000 - DIO_HOLD_SLACK_US : kHoldMs * 1000) *
        1000U;
    // A busy machine may keep the poll thread from reading a longer pulse
    // often enough: the simulator's clock shows it, and the pulse is tried again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const Outcome outcome = pulse_once();
        if (!c.longer) {
            EXPECT_TRUE(outcome.events.empty())
                << "reported " << outcome.events.size() << " times after a pulse of "
                << (outcome.end_ns - outcome.start_ns) / 1000 << " µs";
            return;
        }
        if (outcome.events.empty() && outcome.span_ns < reached_ns + 5 * kMs) {
            continue;
        }
        ASSERT_EQ(outcome.events.size(), 1U)
            << "readings spanned " << outcome.span_ns / 1000 << " µs of the pulse";
        const DioEvent &event = outcome.events[0];
        EXPECT_EQ(event.port, 1);
        EXPECT_EQ(event.kind, DIO_EVENT_HELD);
        EXPECT_EQ(event.level, 1);
        EXPECT_GE(event.time_ns, outcome.start_ns + reached_ns);
        if (c.subject != Subject::port_only) {
            EXPECT_LT(event.time_ns, outcome.end_ns); // the reading that reached it saw the pulse
        }
        EXPECT_GE(outcome.span_ns, reached_ns);
        return;
    }
    FAIL() << "the poll thread never read a whole pulse in five tries";
}

const PulseCase kCases[] = {
#define LINEIO_PULSES(subject, label)                                                              \
    {label "_100us_shorter", 100, false, false, subject},                                          \
        {label "_100us_longer", 100, true, false, subject},                                        \
        {label "_100us_shorter_slow_handler", 100, false, true, subject},                          \
        {label "_100us_longer_slow_handler", 100, true, true, subject},                            \
        {label "_1ms_shorter", 1000, false, false, subject},                                       \
        {label "_1ms_longer", 1000, true, false, subject},                                         \
        {label "_1ms_shorter_slow_handler", 1000, false, true, subject},                           \
        {label "_1ms_longer_slow_handler", 1000, true, true, subject},                             \
        {label "_10ms_shorter", 10000, false, false, subject},                                     \
        {label "_10ms_longer", 10000, true, false, subject},                                       \
        {label "_10ms_shorter_slow_handler", 10000, false, true, subject}, {                       \
        label "_10ms_longer_slow_handler", 10000, true, true, subject                              \
    }
    LINEIO_PULSES(Subject::queue, "queue"),
    LINEIO_PULSES(Subject::event_handler, "event_handler"),
    LINEIO_PULSES(Subject::port_only, "port_only_handler"),
#undef LINEIO_PULSES
};

INSTANTIATE_TEST_SUITE_P(Table, HoldSampling, testing::ValuesIn(kCases), CaseName());

} // namespace
