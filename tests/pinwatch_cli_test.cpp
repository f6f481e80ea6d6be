// pinwatch as a black box: the real program under the preloaded simulator,
// with the simulated inputs changed while it runs.
#include "case_name.h"
#include "child.h"
#include "eventually.h"
#include "sim_dir.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <gtest/gtest.h>
#include <regex>

namespace {

using namespace std::chrono_literals;

class Pinwatch : public testing::Test {
  protected:
    void SetUp() override { sim_.set("nolog", ""); }
    std::unique_ptr<Child> start(const std::vector<std::string> &args,
                                 const Streams &streams = {}) const {
        return std::make_unique<Child>(PINWATCH_BIN, args, simulator_env(sim_.path()), streams);
    }
    // Sets an input (1-based) the way the simulator's state file holds it.
    void set(int input, int level) const {
        sim_.set("dio.in" + std::to_string(input - 1), std::to_string(level));
    }
    SimDir sim_;
};

bool matches(const std::string &text, const std::string &pattern) {
    return std::regex_match(text, std::regex(pattern));
}

const std::string kTime = "[0-9]+\\.[0-9]{9}";

const std::regex kDropped("pinwatch: ([0-9]+) events? dropped: the queue was full");

// The lines about dropped events in `err`.
std::size_t dropped_lines(const std::string &err) {
    return static_cast<std::size_t>(std::distance(
        std::sregex_iterator(err.begin(), err.end(), kDropped), std::sregex_iterator()));
}

// The events those lines count.
unsigned long long dropped_in(const std::string &err) {
    unsigned long long total = 0;
    for (auto match = std::sregex_iterator(err.begin(), err.end(), kDropped);
         match != std::sregex_iterator(); ++match) {
        total += std::stoull((*match)[1]);
    }
    return total;
}

TEST_F(Pinwatch, InitialStateThenEachEdgeUntilTheCount) {
    set(3, 1);
    auto child = start({"-I", "-n", "3", "1", "3"});
    ASSERT_TRUE(child->await_lines(2)); // both initial lines: watching from here on
    set(1, 1);
    ASSERT_TRUE(child->await_lines(3));
    set(3, 0);
    ASSERT_TRUE(child->await_lines(4));
    set(1, 0);
    const RunResult run = child->finish();
    EXPECT_TRUE(matches(run.out, kTime + "\tinitial\t1\n" + kTime + "\tinitial\t3\n" + kTime +
                                     "\trising\t1\n" + kTime + "\tfalling\t3\n" + kTime +
                                     "\tfalling\t1\n"))
        << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

TEST_F(Pinwatch, RisingOnlyWithAFormat) {
    auto child = start({"-I", "-e", "rising", "-F", "%p:%l:%e", "-n", "1", "2"});
    ASSERT_EQ(child->wait_for_lines(1, 10s), "2:0:initial\n");
    set(2, 1);
    ASSERT_TRUE(child->await_lines(2));
    set(2, 0); // falling: not counted
    set(2, 1);
    const RunResult run = child->finish();
    EXPECT_EQ(run.out, "2:0:initial\n2:1:rising\n");
    EXPECT_EQ(run.status, 0);
}

TEST_F(Pinwatch, AHoldIsReportedOnceTheLevelHasBeenKept) {
    set(4, 1);
    auto child = start({"-I", "-H", "200", "-e", "falling", "-F", "%e %s%n", "-n", "1", "4"});
    ASSERT_EQ(child->wait_for_lines(1, 10s).substr(0, 8), "initial ");
    timespec fell{};
    clock_gettime(CLOCK_MONOTONIC, &fell);
    set(4, 0);
    const RunResult run = child->finish();
    std::smatch match;
    const std::string out = run.out;
    ASSERT_TRUE(std::regex_search(out, match, std::regex("\nfalling ([0-9]+)\n"))) << out;
    const auto reported = std::stoull(match[1]);
    const auto fell_ns = static_cast<unsigned long long>(fell.tv_sec) * 1000000000ULL +
                         static_cast<unsigned long long>(fell.tv_nsec);
    EXPECT_GE(reported + 24000000ULL, fell_ns + 200000000ULL);
    EXPECT_EQ(run.status, 0);
}

TEST_F(Pinwatch, APulseShorterThanTheHoldIsNoEventForBothEdges) {
    auto child = start({"-I", "-H", "200", "-F", "%e %p", "-n", "1", "1", "2"});
    ASSERT_TRUE(child->await_lines(2));
    // A pulse on input 1, each level seen by a poll.
    sim_.remove("nolog");
    for (const int level : {1, 0}) {
        sim_.clear_log();
        set(1, level);
        const std::string read = "port=0 -> 0 level=" + std::to_string(level);
        ASSERT_TRUE(eventually([&] { return sim_.log().find(read) != std::string::npos; }));
    }
    sim_.set("nolog", "");
    // Input 2 changes later and holds: had the pulse left an event pending
    // on input 1, its hold would have been reached first.
    set(2, 1);
    const RunResult run = child->finish();
    EXPECT_EQ(run.out, "initial 1\ninitial 2\nrising 2\n");
    EXPECT_EQ(run.status, 0);
}

TEST_F(Pinwatch, JsonWithTheRealtimeClock) {
    auto child = start({"-I", "-j", "-E", "realtime", "-H", "40", "-n", "1", "1"});
    ASSERT_TRUE(child->await_lines(1));
    set(1, 1);
    const RunResult run = child->finish();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        run.out, match,
        std::regex(
            "\\{\"input\":1,\"level\":0,\"edge\":\"initial\",\"hold_ms\":40,\"time_ns\":[0-9]+\\}\n"
            "\\{\"input\":1,\"level\":1,\"edge\":\"rising\",\"hold_ms\":40,\"time_ns\":([0-9]+)\\}"
            "\n")))
        << run.out;
    const auto now = static_cast<unsigned long long>(time(nullptr));
    const auto seconds = std::stoull(match[1]) / 1000000000ULL;
    EXPECT_LE(seconds, now);
    EXPECT_GE(seconds + 60, now);
}

TEST_F(Pinwatch, IdleTimeoutEndsQuietly) {
    const RunResult run = run_simulated(PINWATCH_BIN, {"-i", "100", "1", "2"}, sim_.path());
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

// A device fault, as the simulator's state file switches it on, and the
// reason pinwatch gives for it.
struct Fault {
    const char *name;
    const char *file;
    const char *content;
    const char *reason;
};

void PrintTo(const Fault &c, std::ostream *os) {
    *os << c.name;
}

const Fault kFaults[] = {
    {"denied", "dio.denied", "", "Permission denied"},
    {"missing", "dio.missing", "", "No such file or directory"},
    {"refused", "dio.refuse", "", "Input/output error"},
    {"odd_level", "dio.odd", "7", "the driver reported level 7, not 0 or 1"},
};

class PinwatchFault : public testing::TestWithParam<Fault> {
  protected:
    void SetUp() override { sim_.set("nolog", ""); }
    SimDir sim_;
};

TEST_P(PinwatchFault, AnInputThatCannotBeReadAtStartIsNamedWithTheReason) {
    const Fault &c = GetParam();
    sim_.set(c.file, c.content);
    const RunResult run = run_simulated(PINWATCH_BIN, {"-I", "2"}, sim_.path());
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("pinwatch: input 2: cannot read /dev/dio: ") + c.reason + "\n");
    EXPECT_EQ(run.status, 1);
}

TEST_P(PinwatchFault, FailuresAreReportedOnceWithTheReasonAndCountForNothing) {
    const Fault &c = GetParam();
    auto child =
        std::make_unique<Child>(PINWATCH_BIN,
                                std::vector<std::string>{"-I", "-F", "%e", "-n", "1", "-x",
                                                         "echo ran >>" + sim_.path() + "/ran", "3"},
                                simulator_env(sim_.path()));
    ASSERT_EQ(child->wait_for_lines(1, 10s), "initial\n");
    sim_.set(c.file, c.content);
    const std::string failed =
        std::string("pinwatch: input 3: cannot read /dev/dio: ") + c.reason + "\n";
    ASSERT_EQ(child->wait_for_err_lines(1, 10s), failed);
    sim_.remove(c.file);
    ASSERT_EQ(child->wait_for_err_lines(2, 10s), failed + "pinwatch: input 3: reads again\n");
    sim_.set("dio.in2", "1");
    const RunResult run = child->finish();
    EXPECT_EQ(run.out, "initial\nrising\n");
    EXPECT_EQ(run.err, failed + "pinwatch: input 3: reads again\n");
    EXPECT_EQ(sim_.get("ran"), "ran\n"); // once: the failure reports ran nothing
    EXPECT_EQ(run.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, PinwatchFault, testing::ValuesIn(kFaults), CaseName());

TEST_F(Pinwatch, CommandsRunInOrderWithTheirEnvironmentAndFailuresReported) {
    const std::string file = sim_.path() + "/commands";
    auto child = start({"-I", "-n", "3", "-x",
                        "sleep 0.1; echo \"$PINWATCH_INPUT $PINWATCH_LEVEL $PINWATCH_EDGE "
                        "$PINWATCH_TIME_NS\" >>" +
                            file + "; [ $PINWATCH_LEVEL = 1 ]",
                        "1"});
    ASSERT_TRUE(child->await_lines(1));
    // Three changes while the first command still sleeps: detection goes on.
    std::size_t lines = 1;
    for (const int level : {1, 0, 1}) {
        set(1, level);
        ASSERT_TRUE(child->await_lines(++lines));
    }
    const RunResult run = child->finish();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "pinwatch: command exited with status 1\n");
    // Each line was printed before its command finished, and pinwatch ended
    // only once the third command had.
    const std::string ran = sim_.get("commands");
    EXPECT_TRUE(matches(ran, "1 1 rising [0-9]+\n1 0 falling [0-9]+\n1 1 rising [0-9]+\n")) << ran;
}

// The C library names no real-time signal: its number and kill's name are
// reported all the same.
TEST_F(Pinwatch, ACommandKilledByAnyNumberedSignalIsReportedByName) {
    const std::vector<std::pair<std::string, int>> signals{{"USR1", SIGUSR1},
                                                           {"RTMIN+3", SIGRTMIN + 3}};
    for (const auto &[name, number] : signals) {
        auto child = start({"-I", "-n", "1", "-x", "kill -s " + name + " $$", "1"});
        ASSERT_EQ(child->wait_for_lines(1, 10s).empty(), false);
        set(1, 1);
        const RunResult run = child->finish();
        EXPECT_EQ(run.err, "pinwatch: command killed by signal " + std::to_string(number) +
                               " (SIG" + name + ")\n");
        EXPECT_EQ(run.status, 0);
        set(1, 0);
    }
}

TEST_F(Pinwatch, QuietPrintsNothingButStillCountsAndRuns) {
    const std::string file = sim_.path() + "/edges";
    sim_.remove("nolog");
    auto child = start({"-q", "-n", "2", "-x", "echo $PINWATCH_EDGE >>" + file, "4"});
    // Quiet prints no initial line to wait on: the first poll shows it is watching.
    ASSERT_TRUE(eventually([&] { return sim_.log().find("port=3 -> 0") != std::string::npos; }));
    set(4, 1);
    ASSERT_TRUE(eventually([&] { return sim_.get("edges") == "rising\n"; }));
    set(4, 0);
    const RunResult run = child->finish();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(sim_.get("edges"), "rising\nfalling\n");
}

TEST_F(Pinwatch, CommandsStartWithDefaultSignalsAndAnEmptyMask) {
    const std::string file = sim_.path() + "/signals";
    auto child = start(
        {"-I", "-n", "1", "-x", "grep -E '^(SigBlk|SigIgn)' /proc/self/status >" + file, "2"});
    ASSERT_TRUE(child->await_lines(1));
    set(2, 1);
    EXPECT_EQ(child->finish().status, 0);
    EXPECT_EQ(sim_.get("signals"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(Pinwatch, CommandsReadNothing) {
    // pinwatch's own standard input is a file with text in it.
    sim_.set("input", "text for no one\n");
    const std::string dir = sim_.path();
    auto child = std::make_unique<Child>(
        "/bin/sh",
        std::vector<std::string>{
            "-c", "exec \"$0\" \"$@\" <" + dir + "/input", PINWATCH_BIN, "-I", "-n", "1", "-x",
            "cat >" + dir + "/read; readlink /proc/self/fd/0 >" + dir + "/stdin", "1"},
        simulator_env(dir));
    ASSERT_TRUE(child->await_lines(1));
    set(1, 1);
    EXPECT_EQ(child->finish().status, 0);
    EXPECT_EQ(sim_.get("stdin"), "/dev/null\n");
    EXPECT_EQ(sim_.get("read"), "");
}

// Under nohup (SIGHUP ignored) or as a background job of a script (SIGINT
// ignored), that signal does not end pinwatch.
struct Ignored {
    const char *name;
    int number;
};

void PrintTo(const Ignored &c, std::ostream *os) {
    *os << c.name;
}

class PinwatchIgnored : public testing::TestWithParam<Ignored> {
  protected:
    void SetUp() override { sim_.set("nolog", ""); }
    SimDir sim_;
};

TEST_P(PinwatchIgnored, AnInheritedIgnoredSignalStaysIgnored) {
    const Ignored &c = GetParam();
    auto child = std::make_unique<Child>(
        "/bin/sh",
        std::vector<std::string>{"-c",
                                 "trap '' " + std::to_string(c.number) + "; exec \"$0\" \"$@\"",
                                 PINWATCH_BIN, "-I", "-F", "%e", "-n", "2", "1"},
        simulator_env(sim_.path()));
    ASSERT_EQ(child->wait_for_lines(1, 10s), "initial\n");
    child->signal(c.number);
    // Two round trips after the signal: pinwatch is still watching.
    sim_.set("dio.in0", "1");
    ASSERT_EQ(child->wait_for_lines(2, 10s), "initial\nrising\n");
    sim_.set("dio.in0", "0");
    const RunResult run = child->finish();
    EXPECT_EQ(run.out, "initial\nrising\nfalling\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

const Ignored kIgnored[] = {{"hup_under_nohup", SIGHUP}, {"int_in_a_background_job", SIGINT}};

INSTANTIATE_TEST_SUITE_P(Table, PinwatchIgnored, testing::ValuesIn(kIgnored), CaseName());

TEST_F(Pinwatch, TheIdleTimeOutWaitsForRunningAndQueuedCommands) {
    const std::string file = sim_.path() + "/levels";
    auto child =
        start({"-I", "-i", "1000", "-x", "sleep 0.3; echo $PINWATCH_LEVEL >>" + file, "1"});
    ASSERT_TRUE(child->await_lines(1));
    set(1, 1);
    ASSERT_TRUE(child->await_lines(2));
    set(1, 0);
    ASSERT_TRUE(child->await_lines(3));
    const RunResult run = child->finish();
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(sim_.get("levels"), "1\n0\n");
}

TEST_F(Pinwatch, EventsArriveAtALongPollInterval) {
    sim_.remove("nolog");
    auto child = start({"-P", "200ms", "-F", "%e %p", "-n", "1", "2"});
    // Quiet until the first poll shows it is watching.
    ASSERT_TRUE(eventually([&] { return sim_.log().find("port=1 -> 0") != std::string::npos; }));
    set(2, 1);
    const RunResult run = child->finish();
    EXPECT_EQ(run.out, "rising 2\n");
    EXPECT_EQ(run.status, 0);
}

// Makes one change of input 1 and waits until a poll has seen it.
void change_seen(const SimDir &sim, int level) {
    sim.clear_log();
    sim.set("dio.in0", std::to_string(level));
    const std::string read = "port=0 -> 0 level=" + std::to_string(level);
    ASSERT_TRUE(eventually([&] { return sim.log().find(read) != std::string::npos; }));
}

// With the first command held at a gate: 1024 events whose lines are out
// wait for their commands (the running one's included), and 1024 more wait
// in the watcher's queue. Returns input 1's level.
int fill_both_queues(SimDir &sim, Child &child) {
    std::size_t lines = 1;
    int level = 0;
    for (int event = 0; event < 1024; ++event) {
        sim.set("dio.in0", std::to_string(level ^= 1));
        const std::string out = child.wait_for_lines(++lines, 10s);
        if (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) != lines) {
            ADD_FAILURE() << "line " << lines << " did not come";
            return level;
        }
    }
    sim.remove("nolog");
    for (int event = 0; event < 1024; ++event) {
        change_seen(sim, level ^= 1);
    }
    return level;
}

TEST_F(Pinwatch, EventsBeyondAFullQueueAreCountedNeverLostSilently) {
    // The first command waits for a file; the rest run at once.
    const std::string gate = sim_.path() + "/open";
    auto child =
        start({"-I", "-F", "%l", "-x", "while [ ! -e " + gate + " ]; do sleep 0.01; done", "1"});
    ASSERT_EQ(child->wait_for_lines(1, 10s), "0\n");
    int level = fill_both_queues(sim_, *child);
    // Five more, each seen by a poll, find no room.
    for (int event = 0; event < 5; ++event) {
        change_seen(sim_, level ^= 1);
    }
    // The poll thread counts a loss a moment after the simulator logged its
    // reading; the running pinwatch reports the five before it is stopped.
    ASSERT_TRUE(eventually(
        [&] { return dropped_in(child->wait_for_err_lines(SIZE_MAX, 100ms)) == 5; }, 30s));
    sim_.set("nolog", "");
    sim_.set("open", "");
    child->signal(SIGTERM);
    const RunResult run = child->finish();
    EXPECT_EQ(run.status, 0);
    // The queue's events may have gone out before the signal, the lost never.
    const auto lines = std::count(run.out.begin(), run.out.end(), '\n');
    EXPECT_GE(lines, 1025);
    EXPECT_LE(lines, 2049);
    // Every drop counted once, in one line or more.
    EXPECT_EQ(dropped_in(run.err), 5U) << run.err;
}

TEST_F(Pinwatch, FailureReportsBeyondAFullQueueAreCountedAsDropped) {
    const std::string gate = sim_.path() + "/open";
    auto child = start({"-I", "-F", "%l", "-n", "2048", "-x",
                        "while [ ! -e " + gate + " ]; do sleep 0.01; done", "1"});
    ASSERT_EQ(child->wait_for_lines(1, 10s), "0\n");
    fill_both_queues(sim_, *child);
    // A failure and the recovery, each seen by a poll, find no room.
    sim_.clear_log();
    sim_.set("dio.refuse", "");
    ASSERT_TRUE(eventually([&] { return sim_.log().find("port=0 -> EIO") != std::string::npos; }))
        << sim_.log();
    sim_.remove("dio.refuse");
    sim_.clear_log();
    ASSERT_TRUE(eventually([&] { return sim_.log().find("port=0 -> 0") != std::string::npos; }));
    sim_.set("nolog", "");
    sim_.set("open", "");
    // 2048 commands to run before -n is reached: generous on a busy machine.
    const RunResult run = child->finish(90s);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2049);
    // Both counted, in one line or two, and nothing else said.
    EXPECT_EQ(dropped_in(run.err), 2U) << run.err;
    EXPECT_EQ(dropped_lines(run.err),
              static_cast<std::size_t>(std::count(run.err.begin(), run.err.end(), '\n')))
        << run.err;
}

TEST_F(Pinwatch, DroppedEventsAreReportedAtMostOnceASecond) {
    using Clock = std::chrono::steady_clock;
    // Once the gate opens, each command still takes a while.
    const std::string gate = sim_.path() + "/open";
    auto child = start({"-I", "-F", "%l", "-x",
                        "while [ ! -e " + gate + " ]; do sleep 0.01; done; sleep 0.02", "1"});
    ASSERT_EQ(child->wait_for_lines(1, 10s), "0\n");
    int level = fill_both_queues(sim_, *child);
    // Both queues are full. Changes come faster than the commands make room,
    // each seen by a poll, until two seconds after the first report.
    const auto flood = Clock::now();
    sim_.set("open", "");
    auto first_report = Clock::time_point{};
    while (first_report == Clock::time_point{} || Clock::now() - first_report < 2s) {
        ASSERT_LT(Clock::now() - flood, 60s) << "no drop was reported";
        sim_.clear_log();
        set(1, level ^= 1);
        const std::string read = "port=0 -> 0 level=" + std::to_string(level);
        ASSERT_TRUE(eventually([&] { return sim_.log().find(read) != std::string::npos; }));
        if (first_report == Clock::time_point{} && !child->wait_for_err_lines(1, 5ms).empty()) {
            first_report = Clock::now();
        }
    }
    sim_.set("nolog", "");
    child->signal(SIGTERM);
    const RunResult run = child->finish();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - flood).count();
    EXPECT_EQ(run.status, 0);
    // A second apart at least, and the rest at the end.
    const std::size_t lines = dropped_lines(run.err);
    EXPECT_GE(lines, 1U);
    EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 2) << run.err;
}

TEST_F(Pinwatch, OutputThatCannotBeWrittenIsAFailure) {
    set(1, 1);
    const RunResult full =
        run_simulated(PINWATCH_BIN, {"-I", "1"}, sim_.path(), {{Stream::to_file, "/dev/full"}, {}});
    EXPECT_EQ(full.err, "pinwatch: write error: No space left on device\n");
    EXPECT_EQ(full.status, 1);
    // With standard output closed, the node never takes its place.
    const RunResult closed =
        run_simulated(PINWATCH_BIN, {"-I", "1"}, sim_.path(), {{Stream::closed, ""}, {}});
    EXPECT_EQ(closed.err, "pinwatch: write error: Bad file descriptor\n");
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(sim_.get("dio.tx"), "");
}

TEST_F(Pinwatch, AReaderThatGoesAwayEndsItAtTheNextEventWithStatus3) {
    auto child = std::make_unique<Child>(
        "/bin/bash",
        std::vector<std::string>{"-c", "\"$0\" -I 1 | head -n 1; echo \"${PIPESTATUS[0]}\"",
                                 PINWATCH_BIN},
        simulator_env(sim_.path()));
    ASSERT_TRUE(child->await_lines(1));
    set(1, 1);
    const RunResult run = child->finish();
    EXPECT_TRUE(matches(run.out, kTime + "\tinitial\t1\n3\n")) << run.out;
    EXPECT_EQ(run.err, "");
}

TEST_F(Pinwatch, UsageErrorsAndHelp) {
    const RunResult bad = run_simulated(PINWATCH_BIN, {"5"}, sim_.path());
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "pinwatch: input '5': too large: must be 1 to 4\n");
    EXPECT_EQ(bad.status, 2);
    const RunResult help = run_simulated(PINWATCH_BIN, {"--help"}, sim_.path());
    EXPECT_EQ(help.out.substr(0, 36), "Usage: pinwatch [OPTION]... INPUT...");
    EXPECT_EQ(help.status, 0);
    const RunResult version = run_simulated(PINWATCH_BIN, {"-V"}, sim_.path());
    EXPECT_EQ(version.out, "pinwatch (lineio) 1.0.0\n");
}

} // namespace
