// The example application end to end: the real program under the preloaded
// simulator, with the simulated input changed while it runs.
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

TEST(ExampleWatchInput, BadArgumentsPrintUsageAndTheRefusal) {
    const SimDir sim;
    const RunResult held = run_simulated(WATCH_INPUT_BIN, {"0", "1", "50"}, sim.path());
    EXPECT_EQ(held.err, "usage: watch_input PORT TRIGGER HOLD_MS\n"
                        "watch_input: refused: hold time not a multiple of 20 ms (-5)\n");
    EXPECT_EQ(held.status, 1);
    const RunResult port = run_simulated(WATCH_INPUT_BIN, {"4", "1", "0"}, sim.path());
    EXPECT_EQ(port.err, "usage: watch_input PORT TRIGGER HOLD_MS\n"
                        "watch_input: refused: port out of range (-1)\n");
    const RunResult words = run_simulated(WATCH_INPUT_BIN, {"one"}, sim.path());
    EXPECT_EQ(words.err, "usage: watch_input PORT TRIGGER HOLD_MS\n");
    EXPECT_EQ(words.status, 2);
    EXPECT_EQ(sim.log(), ""); // nothing was opened
}

} // namespace
