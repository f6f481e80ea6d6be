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

TEST(ExampleWatchInput, PrintsOneLinePerEventUntilInterrupted) {
    const SimDir sim;
    Child child(WATCH_INPUT_BIN, {"1", "2", "0"}, simulator_env(sim.path()));
    ASSERT_EQ(child.wait_for_lines(1, 10s), "watching input 1\n");
    sim.set("dio.in1", "1");
    child.wait_for_lines(2, 10s);
    sim.set("dio.in1", "0");
    const std::string out = child.wait_for_lines(3, 10s);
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
    int status;
};

void PrintTo(const ArgumentCase &c, std::ostream *os) {
    *os << c.name;
}

class ExampleArguments : public testing::TestWithParam<ArgumentCase> {};

TEST_P(ExampleArguments, RefusesWithoutWatchingOrOpening) {
    const ArgumentCase &c = GetParam();
    const SimDir sim;
    const RunResult run = run_simulated(WATCH_INPUT_BIN, c.args, sim.path());
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(sim.log(), ""); // nothing was opened
}

const std::string kUsage = "usage: watch_input PORT TRIGGER HOLD_MS\n";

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
    const RunResult run =
        run_program(WATCH_INPUT_BIN, {"0", "1", "0"},
                    {"IOSIM_DIR=" + sim.path(),
                     std::string("LD_PRELOAD=") + IOSIM_PRELOAD + ":" + NO_THREADS_PRELOAD});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "watch_input: refused: poll thread could not start (-6)\n");
    EXPECT_EQ(run.status, 1);
}

} // namespace
