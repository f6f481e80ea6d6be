// iosim as a black box: its argument checks as a table, each command's
// effect on the state directory, and programs run under it.
#include "case_name.h"
#include "child.h"
#include "eventually.h"
#include "sim_dir.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

RunResult iosim(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
    return run_program(IOSIM_BIN, args, env);
}

// One refused command line; err is the whole message without its newline, which the test adds.
struct Refusal {
    const char *name;
    std::vector<std::string> args;
    std::string err;
};

void PrintTo(const Refusal &c, std::ostream *os) {
    *os << c.name;
}

class IosimUsage : public testing::TestWithParam<Refusal> {};

// The state directory goes in front of the case's own arguments, so a refusal can't come from a
// missing directory. Standard output must stay empty, and a directory that is still empty
// afterwards shows that the arguments were refused before anything was written.
TEST_P(IosimUsage, SaysWhatIsWrongAndChangesNothing) {
    const Refusal &c = GetParam();
    const SimDir sim;
    std::vector<std::string> args{"--state", sim.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = iosim(args);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err + "\n");
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(std::filesystem::is_empty(sim.path()));
}

// A number above the range is called "too large", while a word or a number below the range is
// answered with the range alone: compare inputs '5' and '0'. The limits are tried one step
// outside, such as 3600001 ms for a pulse and 4294967296, one past the largest 32-bit number, for
// a serial code.
const Refusal kRefusals[] = {
    {"no_command", {}, "iosim: no command given (try iosim --help)"},
    {"unknown_command",
     {"poke"},
     "iosim: unknown command 'poke' (run, input, pulse, output, serial, tty, fault, log)"},
    {"input_0", {"input", "0", "1"}, "iosim: input '0': must be 1 to 4"},
    {"input_5", {"input", "5", "1"}, "iosim: input '5': too large: must be 1 to 4"},
    {"input_level_2", {"input", "1", "2"}, "iosim: input: level '2': too large: must be 0 or 1"},
    {"input_level_word", {"input", "1", "high"}, "iosim: input: level 'high': must be 0 or 1"},
    {"input_missing_level", {"input", "1"}, "iosim: input: usage: iosim input N 0|1"},
    {"pulse_input_5", {"pulse", "5", "100"}, "iosim: pulse: input '5': too large: must be 1 to 4"},
    {"pulse_negative", {"pulse", "1", "-5"}, "iosim: pulse: time '-5': must be 0 to 3600000 ms"},
    {"pulse_too_long",
     {"pulse", "1", "3600001"},
     "iosim: pulse: time '3600001': too large: must be 0 to 3600000 ms"},
    {"output_extra", {"output", "1", "2"}, "iosim: output: usage: iosim output N"},
    {"output_word", {"output", "x"}, "iosim: output 'x': must be 1 to 4"},
    {"output_5", {"output", "5"}, "iosim: output '5': too large: must be 1 to 4"},
    {"serial_port_4", {"serial", "4"}, "iosim: serial: port '4': too large: must be 0 to 3"},
    {"tty_port_4", {"tty", "4"}, "iosim: tty: port '4': too large: must be 0 to 3"},
    {"tty_no_port", {"tty"}, "iosim: tty: usage: iosim tty N"},
    {"serial_code_too_big",
     {"serial", "0", "4294967296"},
     "iosim: serial: code '4294967296': too large: must be 0 to 4294967295"},
    {"serial_code_negative",
     {"serial", "0", "-1"},
     "iosim: serial: code '-1': must be 0 to 4294967295"},
    {"fault_node",
     {"fault", "ttyQ4", "missing"},
     "iosim: fault: node 'ttyQ4': must be dio or ttyQ0 to ttyQ3"},
    {"fault_dio_serial_switch",
     {"fault", "dio", "refuse-get"},
     "iosim: fault: 'refuse-get': dio takes missing, denied, refuse, odd=N or none"},
    {"fault_serial_dio_switch",
     {"fault", "ttyQ1", "refuse"},
     "iosim: fault: 'refuse': a serial port takes missing, denied, denied-nonblock, refuse-get, "
     "refuse-set, lock-denied or none"},
    {"fault_odd_word",
     {"fault", "dio", "odd=x"},
     "iosim: fault: 'odd=x': odd= takes a 32-bit number"},
    {"log_extra", {"log", "all"}, "iosim: log: usage: iosim log"},
    {"run_nothing", {"run"}, "iosim: run: no command given after --"},
    {"run_unknown_option",
     {"run", "--quiet", "--", "true"},
     "iosim: run: unknown argument '--quiet' (usage: iosim run [--state DIR] [--log] -- CMD "
     "[ARG...])"},
};

INSTANTIATE_TEST_SUITE_P(Table, IosimUsage, testing::ValuesIn(kRefusals), CaseName());

TEST(Iosim, PrintsItsVersionAndHelp) {
    for (const char *option : {"-V", "--version"}) {
        const RunResult run = iosim({option});
        EXPECT_EQ(run.out, "iosim (lineio) 1.0.0\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
    }
    const RunResult help = iosim({"--help"});
    // rfind with position 0 can match only at the start, so this checks that the help begins with
    // the usage line.
    EXPECT_EQ(help.out.rfind("Usage: iosim [--state DIR] COMMAND [ARG...]\n", 0), 0U);
    EXPECT_NE(help.out.find("  -V, --version"), std::string::npos);
    EXPECT_EQ(help.status, 0);
}

// Two different refusals, no directory named and a named one that does not exist, both with status
// 2 as for wrong arguments.
TEST(Iosim, WithoutAStateDirectoryItSaysSo) {
    const RunResult none = iosim({"input", "1", "1"}, {"IOSIM_DIR="});
    EXPECT_EQ(none.err, "iosim: no state directory: give --state DIR or set IOSIM_DIR\n");
    EXPECT_EQ(none.status, 2);
    const RunResult missing = iosim({"--state", "/nonexistent/state", "output", "1"});
    EXPECT_EQ(missing.err, "iosim: state directory '/nonexistent/state' does not exist\n");
    EXPECT_EQ(missing.status, 2);
}

TEST(Iosim, EachCommandWritesTheStateWholeAndReadsItBack) {
    const SimDir sim;
    const std::vector<std::string> env{"IOSIM_DIR=" + sim.path()};
    EXPECT_EQ(iosim({"input", "3", "1"}, env).status, 0);
    // Inputs and outputs count from 1 on the command line but from 0 in the state files, so input
    // 3 is dio.in2 and output 2 below is dio.out1. Serial ports count from 0 in both.
    EXPECT_EQ(sim.get("dio.in2"), "1\n");
    EXPECT_EQ(iosim({"output", "2"}, env).out, "0\n"); // never driven
    sim.set("dio.out1", "1\n");
    EXPECT_EQ(iosim({"output", "2"}, env).out, "1\n");
    // The largest 32-bit code must come back unchanged, so it may not pass through a signed int on
    // the way.
    EXPECT_EQ(iosim({"serial", "2", "4294967295"}, env).status, 0);
    EXPECT_EQ(iosim({"serial", "2"}, env).out, "4294967295\n");
    EXPECT_EQ(iosim({"--state", sim.path(), "serial", "0"}).out, "0\n");
    EXPECT_EQ(iosim({"fault", "dio", "odd=-7"}, env).status, 0);
    EXPECT_EQ(sim.get("dio.odd"), "-7\n");
    EXPECT_EQ(iosim({"fault", "ttyQ3", "refuse-set"}, env).status, 0);
    EXPECT_TRUE(std::filesystem::exists(sim.path() + "/ttyQ3.refuse-set"));
    EXPECT_EQ(iosim({"fault", "ttyQ3", "none"}, env).status, 0);
    EXPECT_FALSE(std::filesystem::exists(sim.path() + "/ttyQ3.refuse-set"));
    // Clearing the faults of ttyQ3 must leave those of the other nodes alone, so the odd value set
    // for dio is still there.
    EXPECT_TRUE(std::filesystem::exists(sim.path() + "/dio.odd"));
    // No scratch file is left behind.
    for (const auto &entry : std::filesystem::directory_iterator(sim.path())) {
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    }
}

TEST(Iosim, PulseDrivesTheInputHighThenLow) {
    const SimDir sim;
    sim.set("log", "");
    // The watcher ends by itself after two edges; the "initial" line does not count towards -n 2,
    // which is why three lines are expected at the end.
    Child watcher(PINWATCH_BIN, {"-I", "-F", "%e", "-n", "2", "1"}, simulator_env(sim.path()));
    // The pulse may start only once the watcher has taken its first reading. Otherwise the rise
    // could fall before that reading and never be seen as an edge.
    ASSERT_EQ(watcher.wait_for_lines(1, std::chrono::seconds(10)), "initial\n");
    EXPECT_EQ(iosim({"--state", sim.path(), "pulse", "1", "100"}).status, 0);
    // The input is low again as soon as the command returns, so iosim pulse has to stay for the
    // whole 100 ms and not leave the falling edge to something else.
    EXPECT_EQ(sim.get("dio.in0"), "0\n");
    const RunResult run = watcher.finish();
    EXPECT_EQ(run.out, "initial\nrising\nfalling\n");
}

TEST(Iosim, RunPassesTheStatusAndTheSimulatorOnlyToTheCommand) {
    const SimDir sim;
    sim.set("dio.in0", "1\n");
    const RunResult read =
        iosim({"--state", sim.path(), "run", "--", PINSTATE_BIN, "-g", "1", "-n", "1"});
    EXPECT_EQ(read.out, "DIN(1):High \n");
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(sim.log(), ""); // no log unless asked
    // --state is accepted after run as well as before it, and the command may follow without the
    // -- separator.
    const RunResult failed = iosim({"run", "--state", sim.path(), "sh", "-c", "exit 7"});
    EXPECT_EQ(failed.status, 7);
    const RunResult killed = iosim({"run", "sh", "-c", "kill -TERM $$"});
    // A command ended by a signal is reported the way a shell does it, as 128 plus the signal
    // number: 143 for SIGTERM. Here $$ is the shell's own process, so it kills itself.
    EXPECT_EQ(killed.status, 128 + 15);
    // SIGCHLD inherited as ignored would leave no status to collect.
    const RunResult unheeded = run_program(
        "/usr/bin/env", {"--ignore-signal=CHLD", IOSIM_BIN, "run", "sh", "-c", "exit 7"}, {});
    EXPECT_EQ(unheeded.status, 7) << unheeded.err;
    const RunResult missing = iosim({"run", "no-such-program-here"});
    EXPECT_EQ(missing.err, "iosim: cannot run 'no-such-program-here': No such file or directory\n");
    // 127 is the shell's status for a command that was not found, kept apart from the 2 used for
    // wrong arguments.
    EXPECT_EQ(missing.status, 127);
    // Outside iosim run nothing is simulated.
    EXPECT_EQ(run_program(PINSTATE_BIN, {"-g", "1", "-n", "1"}, {"IOSIM_DIR=" + sim.path()}).out,
              "GET DI error\n");
}

TEST(Iosim, TheCommandEndsWhenTheRunIsKilledOutright) {
    const SimDir sim;
    // exec lets sleep take over the shell's process, so the printed number stays that of the
    // command for as long as it runs.
    Child run(IOSIM_BIN, {"--state", sim.path(), "run", "sh", "-c", "echo $$; exec sleep 600"}, {});
    const std::string out = run.wait_for_lines(1, std::chrono::seconds(10));
    // Without a complete line std::stoi would throw or read a cut number, and a wrong number could
    // later be passed to kill.
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    const pid_t command = std::stoi(out);
    run.signal(SIGKILL); // nothing to pass on
    // The command holds the output pipe open: the run finishes once the command has gone.
    const RunResult killed = run.finish();
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    // Any other status means that the run did not end as planned, so the command is killed here
    // and does not sleep on for 600 seconds after the test.
    if (killed.status != 128 + SIGKILL) {
        ::kill(command, SIGKILL);
    }
}

TEST(Iosim, AFreshStateDirectoryLastsForTheRunAlone) {
    const RunResult run =
        iosim({"run", "sh", "-c", "echo \"$IOSIM_DIR\"; ls \"$IOSIM_DIR\""},
              {"IOSIM_DIR=", "TMPDIR=" + std::filesystem::temp_directory_path().string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // The first line printed is the directory's path and the rest is its listing, so the next
    // check also proves that a fresh state holds nothing but the file nolog.
    const std::string dir = run.out.substr(0, run.out.find('\n'));
    EXPECT_EQ(run.out, dir + "\nnolog\n");
    EXPECT_FALSE(std::filesystem::exists(dir));
}

// A script's background job under a run in a fresh state directory: the
// job keeps the simulator, and the run its state, until the job too has
// ended; a stop for the run reaches the job, the script gone or not.
struct LeftJob {
    const char *name;
    const char *script_end; // what the script does once its job watches
    bool stop_after_script; // the stop comes once the script has ended
    int status;             // the run's: the script's
    bool stopped = false;   // the job is stopped when the stop comes
};

void PrintTo(const LeftJob &c, std::ostream *os) {
    *os << c.name;
}

class IosimLeftJob : public testing::TestWithParam<LeftJob> {};

// The state letter /proc shows for a process, or 0 once it is gone.
char process_state(pid_t pid) {
    // For a process that is gone the file can't be opened, the text stays empty and the search
    // below finds nothing, which gives 0. A process that has ended but has not been collected
    // still has its entry and shows Z.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain spaces or a closing one, so
    // the last parenthesis is the reliable mark. In "12 (sh) S 1" it is at 6, and the letter is
    // two further on, at 8.
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// The script prints the state directory, its own process number and the job's, then holds back its
// ending until the job has written its first line. From there the test goes in steps: script gone
// if the case wants it, input raised through the state, job stopped if wanted, then SIGTERM to the
// run. Each step waits for the one before to show its effect.
TEST_P(IosimLeftJob, TheStateLastsUntilTheJobHasEnded) {
    const LeftJob &c = GetParam();
    const SimDir scratch; // where the job's lines go
    const std::string lines = scratch.path() + "/lines";
    // The words after the script become its $0 and $1, here the pinwatch program and the file for
    // its lines. The job writes to that file and not to the run's output, which carries only the
    // three lines read below.
    Child run(IOSIM_BIN,
              {"run", "sh", "-c",
               std::string("echo \"$IOSIM_DIR\"; echo $$; \"$0\" -I -F %e 1 >\"$1\" & echo $!; "
                           "while [ ! -s \"$1\" ]; do sleep 0.01; done; ") +
                   c.script_end,
               PINWATCH_BIN, lines},
              {"IOSIM_DIR=", "TMPDIR=" + std::filesystem::temp_directory_path().string()});
    std::istringstream out(run.wait_for_lines(3, std::chrono::seconds(10)));
    std::string dir;
    pid_t script = 0;
    pid_t job = 0;
    ASSERT_TRUE(out >> dir >> script >> job) << out.str();
    ASSERT_TRUE(eventually([&] { return scratch.get("lines") == "initial\n"; }));
    if (c.stop_after_script) {
        // An ended process keeps its /proc entry until its parent collects it, so once the entry
        // is gone the script's status has been taken and the stop can no longer change it.
        ASSERT_TRUE(eventually(
            [&] { return !std::filesystem::exists("/proc/" + std::to_string(script)); }));
    }
    // The job watches through the run's state.
    EXPECT_TRUE(std::filesystem::exists(dir));
    // A second iosim, given the directory by its path, changes the input; the job sees the edge
    // only if both work on the same state.
    EXPECT_EQ(iosim({"--state", dir, "input", "1", "1"}).status, 0);
    EXPECT_TRUE(eventually([&] { return scratch.get("lines") == "initial\nrising\n"; }));
    if (c.stopped) {
        ASSERT_EQ(::kill(job, SIGSTOP), 0);
        // SIGSTOP takes effect some time after kill returns. Without this wait the SIGTERM could
        // reach a job that is still running, and the case would not test what it is meant to.
        ASSERT_TRUE(eventually([&] { return process_state(job) == 'T'; }));
    }
    // A stopped process does not act on SIGTERM until it is continued, so in the last case the run
    // can finish only if the job is also made to go on.
    run.signal(SIGTERM);
    const RunResult ended = run.finish();
    EXPECT_EQ(ended.status, c.status);
    EXPECT_EQ(ended.err, "");
    EXPECT_FALSE(std::filesystem::exists(dir));
    // Clears up after a failure only: SIGKILL ends even a stopped job, so none is left watching a
    // removed directory.
    if (ended.status == -1 || std::filesystem::exists("/proc/" + std::to_string(job))) {
        ::kill(job, SIGKILL);
    }
}

// Where the script has already ended, its 3 stays the run's status although SIGTERM came later. A
// script still in wait is ended by the stop itself, which gives 128 + 15 = 143.
const LeftJob kLeftJobs[] = {
    {"stop_once_the_script_ended", "exit 3", true, 3},
    {"stop_while_the_script_waits", "wait", false, 128 + SIGTERM},
    {"stop_continues_a_stopped_job", "exit 3", true, 3, true},
};

INSTANTIATE_TEST_SUITE_P(Table, IosimLeftJob, testing::ValuesIn(kLeftJobs), CaseName());

// The job's subshell ends on the stop and leaves its own child to the run,
// which passes the stop on to it too.
TEST(Iosim, AStopReachesAProcessAdoptedAfterIt) {
    // The script prints its number before it starts the subshell, so the order of the two lines is
    // fixed. The subshell waits for its sleep, and so is still the parent of that process when the
    // stop comes.
    Child run(IOSIM_BIN,
              {"run", "sh", "-c", "echo $$; (sleep 40 & echo $!; wait; echo ended) & exit 3"},
              {"IOSIM_DIR=", "TMPDIR=" + std::filesystem::temp_directory_path().string()});
    std::istringstream out(run.wait_for_lines(2, std::chrono::seconds(10)));
    pid_t script = 0;
    pid_t sleeper = 0;
    ASSERT_TRUE(out >> script >> sleeper) << out.str();
    // The stop is sent only after the script has been collected, so the 3 expected below is
    // settled and only the subshell and its sleep remain.
    ASSERT_TRUE(eventually([&] { return process_state(script) == 0; }));
    run.signal(SIGTERM);
    const RunResult ended = run.finish();
    EXPECT_EQ(ended.status, 3);
    EXPECT_EQ(ended.err, "");
    if (process_state(sleeper) != 0) {
        ::kill(sleeper, SIGKILL);
    }
}

// Checks the exact log of one pinstate run first, where input 1 appears as port=0, and then the
// limit on the log's size with a small value.
TEST(Iosim, AKeptLogIsCappedInSize) {
    const SimDir sim;
    const RunResult logged =
        iosim({"--state", sim.path(), "run", "--log", PINSTATE_BIN, "-g", "1", "-n", "1"});
    EXPECT_EQ(logged.status, 0);
    EXPECT_EQ(iosim({"--state", sim.path(), "log"}).out,
              "open /dev/dio O_RDWR\nioctl /dev/dio 17 port=0 -> 0 level=0\nclose /dev/dio\n"
              "exit open=0\n");
    // The cap itself, small enough to reach: a line that would pass it is not written.
    sim.clear_log();
    // The four lines above come to 86 bytes, so ten runs would write 860. Two runs make 172, and
    // the third adds its 21-byte open line for 193; the 38-byte ioctl line and the shorter ones
    // after it would all pass 200. The lower bound of 150 shows that logging went on until the
    // limit was near.
    for (int run = 0; run < 10; ++run) {
        run_program(PINSTATE_BIN, {"-g", "1", "-n", "1"},
                    {"IOSIM_DIR=" + sim.path(), std::string("LD_PRELOAD=") + IOSIM_PRELOAD,
                     "IOSIM_LOG_LIMIT=200"});
    }
    const std::string log = sim.log();
    EXPECT_LE(log.size(), 200U);
    EXPECT_GE(log.size(), 150U);
    // A newline at the end shows that a line is written whole or not at all, and never cut at the
    // limit.
    EXPECT_EQ(log.back(), '\n');
}

} // namespace
