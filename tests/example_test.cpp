// The example application end to end: the real program under the preloaded
// simulator, with the simulated input changed while it runs.
#include "case_name.h"
#include "child.h"
#include "sim_dir.h"

#include <csignal>
#include <gtest/gtest.h>
#include <regex>

namespace {

using namespace std::chrono_literals;

// Runs the two example programs as child processes and judges them by their output, exit status
// and the simulator's log. The long-running tests alternate between changing a simulated input and
// waiting for the line it should cause, so each change is seen before the next one is made, and
// they end the program with a signal. The table tests pass bad arguments or a bad device state and
// expect the program to exit by itself.
TEST(ExampleWatchInput, PrintsOneLinePerEventUntilInterrupted) {
    const SimDir sim;
    Child child(WATCH_INPUT_BIN, {"1", "2", "0"}, simulator_env(sim.path()));
    // Port 1, trigger 2, no hold time. This trigger is expected to report both the rise and the
    // fall, hence two event lines.
    ASSERT_EQ(child.wait_for_lines(1, 10s), "watching input 1\n");
    // Changed only after the first line is out, so that the rise happens while the program is
    // already running.
    sim.set("dio.in1", "1");
    // The input is polled, so a rise and fall in quick succession could both pass between two
    // reads. Waiting for the event keeps them apart.
    ASSERT_TRUE(child.await_lines(2));
    sim.set("dio.in1", "0");
    const std::string out = child.wait_for_lines(3, 10s);
    // The times vary from run to run, so a pattern stands in for them. It must match the whole
    // output, so an extra event line fails too.
    EXPECT_TRUE(std::regex_match(out, std::regex("watching input 1\n"
                                                 "event port 1 at [0-9]+\\.[0-9]{3} s\n"
                                                 "event port 1 at [0-9]+\\.[0-9]{3} s\n")))
        << out;
    child.signal(SIGINT);
    const RunResult run = child.finish();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The poll thread keeps reading while the process exits, so one read may
    // still hold its descriptor then; more than one would be a leak.
    EXPECT_TRUE(std::regex_search(sim.log(), std::regex("\nexit open=[01]\n"))) << sim.log();
}

struct ArgumentCase {
    const char *name;
    std::vector<std::string> args;
    std::string err;
    // 2 when the program itself rejects the arguments, 1 when they parse but the watch is refused.
    int status;
};

void PrintTo(const ArgumentCase &c, std::ostream *os) {
    *os << c.name;
}

class ExampleArguments : public testing::TestWithParam<ArgumentCase> {};

TEST_P(ExampleArguments, RefusesWithoutWatchingOrOpening) {
    const ArgumentCase &c = GetParam();
    const SimDir sim;
    // No signal is sent here: the program has to end without one.
    const RunResult run = run_simulated(WATCH_INPUT_BIN, c.args, sim.path());
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(sim.log(), ""); // nothing was opened
}

const std::string kUsage = "usage: watch_input PORT TRIGGER HOLD_MS\n";

// The first eight rows print the usage alone and exit with 2. The others add the reason with its
// error code and exit with 1. A hold of 50 is no multiple of 20 and gives -5, while 20 passes that
// rule but is out of range and gives -4.
const ArgumentCase kArgumentCases[] = {
    {"no_arguments", {}, kUsage, 2},
    {"too_few", {"0", "1"}, kUsage, 2},
    {"too_many", {"0", "1", "0", "0"}, kUsage, 2},
    {"word", {"one", "1", "0"}, kUsage, 2},
    {"trailing_text", {"0", "1x", "0"}, kUsage, 2},
    // -1 would remove the watch and leave the program waiting for nothing.
    {"trigger_remove", {"0", "-1", "0"}, kUsage, 2},
    {"trigger_3", {"0", "3", "0"}, kUsage, 2},
    {"negative_hold", {"0", "1", "-40"}, kUsage, 2},
    {"port_4", {"4", "1", "0"}, kUsage + "watch_input: refused: port out of range (-1)\n", 1},
    {"hold_step",
     {"0", "1", "50"},
     kUsage + "watch_input: refused: hold time not a multiple of 20 ms (-5)\n",
     1},
    {"hold_range",
     {"0", "1", "20"},
     kUsage + "watch_input: refused: hold time out of range (-4)\n",
     1},
};

INSTANTIATE_TEST_SUITE_P(Table, ExampleArguments, testing::ValuesIn(kArgumentCases), CaseName());

TEST(ExampleWatchInput, AThreadFailureIsNotAUsageError) {
    const SimDir sim;
    // The arguments are valid, so the failure has to come from the second preloaded library. The
    // usage text must then be absent, though the status is 1 as for other refusals.
    const RunResult run =
        run_program(WATCH_INPUT_BIN, {"0", "1", "0"},
                    {"IOSIM_DIR=" + sim.path(),
                     std::string("LD_PRELOAD=") + IOSIM_PRELOAD + ":" + NO_THREADS_PRELOAD});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "watch_input: refused: poll thread could not start (-6)\n");
    EXPECT_EQ(run.status, 1);
}

// The C++ example: a held button drives the output; the poll loop ends on a signal.
TEST(ExampleButtonOutput, AHeldButtonDrivesTheOutputUntilStopped) {
    const SimDir sim;
    Child child(BUTTON_OUTPUT_BIN, {"1", "2", "60"}, simulator_env(sim.path()));
    ASSERT_EQ(child.wait_for_lines(1, 10s), "input 1 drives output 2 after 60 ms\n");
    sim.set("dio.in1", "1");
    ASSERT_TRUE(child.await_lines(2));
    // Read once the line has appeared, so the program must have driven the output before
    // announcing it.
    EXPECT_EQ(sim.get("dio.out2"), "1\n");
    sim.set("dio.in1", "0");
    ASSERT_TRUE(child.await_lines(3));
    EXPECT_EQ(sim.get("dio.out2"), "0\n");
    // Makes the program's reads fail while it runs. Removing the file after the failure line lets
    // them succeed again, which must give the fifth line.
    sim.set("dio.refuse", "");
    ASSERT_TRUE(child.await_lines(4));
    sim.remove("dio.refuse");
    const std::string out = child.wait_for_lines(5, 10s);
    // An exact comparison: a failure reported once per poll instead of once would add lines and
    // fail here.
    EXPECT_EQ(out, "input 1 drives output 2 after 60 ms\n"
                   "output 2 high\n"
                   "output 2 low\n"
                   "input 1: read failed: Input/output error\n"
                   "input 1: read again\n");
    // The other example is stopped with SIGINT; this one must also end with status 0 on SIGTERM.
    child.signal(SIGTERM);
    const RunResult run = child.finish();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
}

struct ButtonCase {
    const char *name;
    std::vector<std::string> args;
    Files state;
    std::string err;
    int status;
};

void PrintTo(const ButtonCase &c, std::ostream *os) {
    *os << c.name;
}

class ExampleButtonArguments : public testing::TestWithParam<ButtonCase> {};

TEST_P(ExampleButtonArguments, RefusesWithoutDrivingAnything) {
    const ButtonCase &c = GetParam();
    const SimDir sim;
    sim.set(c.state);
    const RunResult run = run_simulated(BUTTON_OUTPUT_BIN, c.args, sim.path());
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
    // Request 15 is the output write. The log need not be empty, since a refused run may have
    // tried to open the device first.
    EXPECT_EQ(sim.log().find("ioctl /dev/dio 15"), std::string::npos) << sim.log();
}

const std::string kButtonUsage = "usage: button_output INPUT OUTPUT HOLD_MS\n";

// A bad output number is a usage error with status 2, but a bad input number gets as far as the
// event queue, which refuses it with status 1. Only the last row needs a state file.
const ButtonCase kButtonCases[] = {
    {"no_arguments", {}, {}, kButtonUsage, 2},
    {"word", {"0", "two", "0"}, {}, kButtonUsage, 2},
    {"output_4", {"0", "4", "0"}, {}, kButtonUsage, 2},
    {"input_4",
     {"4", "1", "0"},
     {},
     "button_output: event queue: input 4: port outside 0 to 3\n",
     1},
    {"hold_step",
     {"0", "1", "50"},
     {},
     "button_output: event queue: hold time not a multiple of 20 ms\n",
     1},
    {"no_node",
     {"0", "1", "0"},
     {{"dio.missing", ""}},
     "button_output: input 0 of /dev/dio: No such file or directory\n",
     1},
};

INSTANTIATE_TEST_SUITE_P(Table, ExampleButtonArguments, testing::ValuesIn(kButtonCases),
                         CaseName());

} // namespace
