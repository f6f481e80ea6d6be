// How pinwatch ends, as a black box under the simulator: SIGINT, SIGTERM and
// SIGHUP in every state, a second signal, and commands that do not end of
// their own accord. The test process is a subreaper, so a command that
// outlives pinwatch becomes its child and its end can be checked.
#include "case_name.h"
#include "child.h"
#include "eventually.h"
#include "sim_dir.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// What pinwatch is doing when the signal comes.
enum class State {
    idle,       // watching, no command
    running,    // a command runs
    stopped,    // the command stopped itself, and pinwatch continued it
    queued,     // a command runs, two more wait
    draining,   // -i has passed while a command runs: the watch is gone
    after_last, // -n was reached while the last command runs
    left_job    // the command has ended, leaving a background job on the output
};

struct EndCase {
    const char *name;
    State state;
    std::vector<int> signals; // a second one is sent once the first was seen
    std::string err;
};

void PrintTo(const EndCase &c, std::ostream *os) {
    *os << c.name;
}

class PinwatchEnd : public testing::TestWithParam<EndCase> {
  protected:
    void SetUp() override {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        sim_.set("nolog", "");
    }
    void TearDown() override {
        // Whatever a failed case left running goes with it.
        if (const pid_t pid = command_pid(); pid > 0) {
            kill(-pid, SIGKILL);
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    std::string file(const std::string &name) const { return sim_.path() + "/" + name; }

    // The command every case runs: it says when it has started and when it
    // is continued, then runs for up to 30 s in short steps, so that a trap
    // runs soon after its signal.
    std::string command(const std::string &before, const std::string &after_start) const {
        return before + "trap 'echo cont >>" + file("cont") + "' CONT; echo $$ >>" +
               file("started") + "; " + after_start +
               "i=0; while [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done";
    }

    std::unique_ptr<Child> start(const std::vector<std::string> &args) const {
        return std::make_unique<Child>(PINWATCH_BIN, args, simulator_env(sim_.path()));
    }

    pid_t command_pid() const {
        std::istringstream started(sim_.get("started"));
        pid_t pid = -1;
        started >> pid;
        return pid;
    }

    void await_command() const {
        ASSERT_TRUE(eventually([&] { return command_pid() > 0; }));
    }

    off_t log_size() const {
        struct stat info {};
        return stat(file("log").c_str(), &info) == 0 ? info.st_size : 0;
    }

    // True once the watcher reads no more: the log has not grown for half a
    // second, while a watching poll thread reads every few hundred microseconds.
    bool reads_stopped() const {
        return eventually(
            [&] {
                const off_t size = log_size();
                return !eventually([&] { return log_size() != size; }, 500ms);
            },
            30s);
    }

    // Brings pinwatch to `state`; returns it with its lines so far.
    std::unique_ptr<Child> reach(State state, std::size_t &lines);

    SimDir sim_;
};

const std::string kContinued = "pinwatch: command stopped by signal 19 (SIGSTOP): continued\n";

std::unique_ptr<Child> PinwatchEnd::reach(State state, std::size_t &lines) {
    const std::vector<std::string> base{"-I", "-F", "%e"};
    std::vector<std::string> args = base;
    switch (state) {
    case State::idle:
        break;
    case State::running:
    case State::queued:
        args.insert(args.end(), {"-x", command("", "")});
        break;
    case State::stopped:
        // A TERM trap, so SIGTERM alone would have left it stopped for good;
        // no word from the shell on the sleep that SIGTERM ends.
        args.insert(args.end(),
                    {"-x", command("trap 'exit 3' TERM; exec 2>/dev/null; ", "kill -STOP $$; ")});
        break;
    case State::draining:
        args.insert(args.end(), {"-i", "100", "-x", command("", "")});
        break;
    case State::after_last:
        args.insert(args.end(), {"-n", "1", "-x", command("", "")});
        break;
    case State::left_job:
        args.insert(args.end(), {"-x", "sleep 30 & echo $! >" + file("background") +
                                           "; echo $$ >>" + file("started")});
        break;
    }
    args.emplace_back("1");
    auto child = start(args);
    lines = 1;
    EXPECT_EQ(child->wait_for_lines(lines, 10s), "initial\n");
    if (state == State::idle) {
        return child;
    }
    sim_.set("dio.in0", "1");
    EXPECT_TRUE(child->await_lines(++lines));
    await_command();
    if (state == State::queued) {
        for (const char *level : {"0", "1"}) {
            sim_.set("dio.in0", level);
            EXPECT_TRUE(child->await_lines(++lines));
        }
    }
    if (state == State::stopped) {
        // Continued at once: a stopped command would hold every later one.
        EXPECT_EQ(child->wait_for_err_lines(1, 10s), kContinued);
        EXPECT_TRUE(eventually([&] { return !sim_.get("cont").empty(); }));
    }
    if (state == State::draining) {
        sim_.remove("nolog");
        EXPECT_TRUE(reads_stopped());
    }
    if (state == State::left_job) {
        // Collected by pinwatch: gone from the process table.
        EXPECT_TRUE(eventually([&] { return kill(command_pid(), 0) != 0 && errno == ESRCH; }));
    }
    return child;
}

TEST_P(PinwatchEnd, EndsWithTheRunningCommandAndNothingQueued) {
    const EndCase &c = GetParam();
    std::size_t lines = 0;
    auto child = reach(c.state, lines);
    ASSERT_FALSE(HasFatalFailure());
    child->signal(c.signals[0]);
    if (c.signals.size() > 1) {
        // Ending has begun once the command is continued.
        ASSERT_TRUE(eventually([&] { return !sim_.get("cont").empty(); }));
        child->signal(c.signals[1]);
    }
    const RunResult run = child->finish();
    const char *kEdges[] = {"initial\n", "rising\n", "falling\n", "rising\n"};
    std::string out;
    for (std::size_t i = 0; i < lines; ++i) {
        out += kEdges[i];
    }
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(sim_.get("started").find('\n'),
              sim_.get("started").rfind('\n')); // one command at most
    if (c.signals.size() > 1) {
        // pinwatch ended at once; its command, now this process's child, was killed.
        int status = 0;
        ASSERT_TRUE(eventually([&] { return waitpid(command_pid(), &status, WNOHANG) > 0; }));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    if (c.state == State::left_job) {
        // Ended by the stop, and now this process's child: its shell is gone.
        const pid_t background = std::stoi(sim_.get("background"));
        int status = 0;
        ASSERT_TRUE(eventually([&] { return waitpid(background, &status, WNOHANG) > 0; }));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
}

const std::string kTerminated = "pinwatch: command killed by signal 15 (SIGTERM)\n";
const std::string kNotRun = "pinwatch: 2 queued commands not run\n";
const std::string kExited3 = "pinwatch: command exited with status 3\n";

const EndCase kCases[] = {
    {"idle_int", State::idle, {SIGINT}, ""},
    {"idle_term", State::idle, {SIGTERM}, ""},
    {"idle_hup", State::idle, {SIGHUP}, ""},
    {"running_int", State::running, {SIGINT}, kTerminated},
    {"running_term", State::running, {SIGTERM}, kTerminated},
    {"running_hup", State::running, {SIGHUP}, kTerminated},
    {"running_second_signal", State::running, {SIGTERM, SIGINT}, ""},
    {"stopped_int", State::stopped, {SIGINT}, kContinued + kExited3},
    {"stopped_term", State::stopped, {SIGTERM}, kContinued + kExited3},
    {"stopped_hup", State::stopped, {SIGHUP}, kContinued + kExited3},
    {"stopped_second_signal", State::stopped, {SIGINT, SIGHUP}, kContinued},
    {"queued_int", State::queued, {SIGINT}, kNotRun + kTerminated},
    {"queued_term", State::queued, {SIGTERM}, kNotRun + kTerminated},
    {"queued_hup", State::queued, {SIGHUP}, kNotRun + kTerminated},
    {"queued_second_signal", State::queued, {SIGHUP, SIGTERM}, kNotRun},
    {"draining_int", State::draining, {SIGINT}, kTerminated},
    {"draining_term", State::draining, {SIGTERM}, kTerminated},
    {"draining_hup", State::draining, {SIGHUP}, kTerminated},
    {"draining_second_signal", State::draining, {SIGTERM, SIGTERM}, ""},
    {"after_last_int", State::after_last, {SIGINT}, kTerminated},
    {"after_last_term", State::after_last, {SIGTERM}, kTerminated},
    {"after_last_hup", State::after_last, {SIGHUP}, kTerminated},
    {"after_last_second_signal", State::after_last, {SIGINT, SIGINT}, ""},
    {"left_job_term", State::left_job, {SIGTERM}, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, PinwatchEnd, testing::ValuesIn(kCases), CaseName());

class PinwatchCommandEnd : public PinwatchEnd {};

TEST_F(PinwatchCommandEnd, ACommandThatIgnoresTermIsKilledWithItsGroup) {
    // Ignored signals are inherited: the background sleep ignores TERM too.
    auto child =
        start({"-I", "-F", "%e", "-x",
               command("trap '' TERM; sleep 30 & echo $! >" + file("background") + "; ", ""), "1"});
    ASSERT_EQ(child->wait_for_lines(1, 10s), "initial\n");
    sim_.set("dio.in0", "1");
    await_command();
    ASSERT_TRUE(eventually([&] { return !sim_.get("background").empty(); }));
    child->signal(SIGTERM);
    const RunResult run = child->finish();
    EXPECT_EQ(run.out, "initial\nrising\n");
    EXPECT_EQ(run.err, "pinwatch: command killed by signal 9 (SIGKILL)\n");
    EXPECT_EQ(run.status, 0);
    // Gone, though it ignored SIGTERM and would have slept on (its shell
    // may have reaped it on the way out).
    const pid_t background = std::stoi(sim_.get("background"));
    EXPECT_TRUE(eventually([&] {
        return waitpid(background, nullptr, WNOHANG) > 0 ||
               (kill(background, 0) != 0 && errno == ESRCH);
    }));
}

// The command's first process ends on SIGTERM, but what it started ignores
// TERM and holds pinwatch's output: the last kill still reaches its session.
TEST_F(PinwatchCommandEnd, WhatACommandLeftInItsSessionIsKilledOnceItsFirstProcessEnded) {
    auto child =
        start({"-I", "-F", "%e", "-x",
               "sh -c 'trap \"\" TERM; echo $$ >" + file("left") + "; exec sleep 30'; :", "1"});
    ASSERT_EQ(child->wait_for_lines(1, 10s), "initial\n");
    sim_.set("dio.in0", "1");
    ASSERT_TRUE(eventually([&] { return !sim_.get("left").empty(); }));
    child->signal(SIGTERM);
    // Its output ends only once the process left behind is gone too.
    const RunResult run = child->finish();
    EXPECT_EQ(run.out, "initial\nrising\n");
    EXPECT_EQ(run.err, "pinwatch: command killed by signal 15 (SIGTERM)\n");
    EXPECT_EQ(run.status, 0);
    const pid_t left = std::stoi(sim_.get("left"));
    int status = 0;
    const bool ended = eventually([&] { return waitpid(left, &status, WNOHANG) == left; });
    EXPECT_TRUE(ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    if (!ended) {
        kill(left, SIGKILL);
        waitpid(left, nullptr, 0);
    }
}

TEST_F(PinwatchCommandEnd, ARunningCommandMayFinishInItsGrace) {
    auto child =
        start({"-I", "-F", "%e", "-x",
               command("", "while [ ! -e " + file("gate") + " ]; do sleep 0.01; done; echo done >" +
                               file("done") + "; exit 0; "),
               "1"});
    ASSERT_EQ(child->wait_for_lines(1, 10s), "initial\n");
    sim_.set("dio.in0", "1");
    await_command();
    child->signal(SIGTERM);
    ASSERT_TRUE(eventually([&] { return !sim_.get("cont").empty(); }));
    sim_.set("gate", "");
    const RunResult run = child->finish();
    EXPECT_EQ(run.out, "initial\nrising\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(sim_.get("done"), "done\n");
}

// A reader gone ends pinwatch as a stop would, with its own status: the
// running command is ended and the queued ones are reported.
TEST_F(PinwatchCommandEnd, AReaderGoneEndsItLikeAStopWithStatus3) {
    int lines[2];
    ASSERT_EQ(pipe2(lines, O_CLOEXEC), 0);
    const Stream out{Stream::to_file,
                     "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(lines[1])};
    auto child = std::make_unique<Child>(
        PINWATCH_BIN, std::vector<std::string>{"-I", "-F", "%e", "-x", command("", ""), "1"},
        simulator_env(sim_.path()), Streams{out, {}});
    close(lines[1]);
    std::string read;
    const auto await_line = [&](const std::string &line) {
        return eventually([&] {
            char buffer[64];
            const ssize_t size = ::read(lines[0], buffer, sizeof buffer);
            read.append(buffer, size > 0 ? static_cast<std::size_t>(size) : 0);
            return read.size() >= line.size() &&
                   read.compare(read.size() - line.size(), line.size(), line) == 0;
        });
    };
    ASSERT_TRUE(await_line("initial\n"));
    sim_.set("dio.in0", "1");
    ASSERT_TRUE(await_line("rising\n"));
    await_command();
    sim_.set("dio.in0", "0");
    ASSERT_TRUE(await_line("falling\n"));
    close(lines[0]); // the reader goes away; the next line finds no one
    sim_.set("dio.in0", "1");
    const RunResult run = child->finish();
    EXPECT_EQ(run.err, "pinwatch: 2 queued commands not run\n" + kTerminated);
    EXPECT_EQ(run.status, 3);
}

// A terminal with tostop stops a background job that writes to it. The
// commands have no terminal: they write and end, and -n 1 ends pinwatch.
TEST_F(PinwatchCommandEnd, ACommandWritesToATerminalWithTostop) {
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const std::string name = ptsname(terminal);
    const int side = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(side, 0);
    termios settings{};
    ASSERT_EQ(tcgetattr(side, &settings), 0);
    settings.c_lflag |= TOSTOP;
    ASSERT_EQ(tcsetattr(side, TCSANOW, &settings), 0);
    // A session leader that opens the terminal takes it as its own and is in
    // its foreground, as a login shell is.
    Child child(
        "/usr/bin/setsid",
        {"/bin/sh", "-c",
         "exec <>" + name + " >&0 2>&0 && exec \"$0\" -I -n 1 -F %e -x 'echo from the command' 1",
         PINWATCH_BIN},
        simulator_env(sim_.path()));
    std::string shown;
    const auto await_text = [&](const std::string &text) {
        return eventually([&] {
            pollfd ready{terminal, POLLIN, 0};
            char buffer[256];
            if (poll(&ready, 1, 0) == 1) {
                const ssize_t size = ::read(terminal, buffer, sizeof buffer);
                shown.append(buffer, size > 0 ? static_cast<std::size_t>(size) : 0);
            }
            return shown.find(text) != std::string::npos;
        });
    };
    ASSERT_TRUE(await_text("initial")) << shown;
    sim_.set("dio.in0", "1");
    EXPECT_TRUE(await_text("from the command")) << shown;
    EXPECT_EQ(child.finish().status, 0);
    close(side);
    close(terminal);
}

// A --format line of any length pinwatch accepts comes out whole.
TEST_F(PinwatchCommandEnd, ALongFormatLineComesOutWhole) {
    const std::string text(4096 - 1 - 11, 'x'); // the longest a %s line may be
    auto child = start({"-I", "-F", text + "%s", "1"});
    const std::string out = child->wait_for_lines(1, 10s);
    EXPECT_EQ(out.substr(0, text.size()), text);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_LE(out.size(), 4096U);
    child->signal(SIGTERM);
    EXPECT_EQ(child->finish().status, 0);
    const RunResult refused = run_simulated(PINWATCH_BIN, {"-F", text + "%s%%", "1"}, sim_.path());
    EXPECT_EQ(refused.err,
              "pinwatch: format too long: its lines could take 4097 bytes, more than 4096\n");
    EXPECT_EQ(refused.status, 2);
}

// A line of exactly the longest length accepted loses no byte.
TEST_F(PinwatchCommandEnd, ALineOfTheLongestLengthComesOutWhole) {
    const std::string text(4096 - 1, 'y');
    auto child = start({"-I", "-F", text, "1"});
    const std::string out = child->wait_for_lines(1, 10s);
    EXPECT_EQ(out.size(), text.size() + 1);
    EXPECT_TRUE(out == text + "\n");
    child->signal(SIGTERM);
    EXPECT_EQ(child->finish().status, 0);
}

} // namespace

// What pinwatch has to write when the signal comes.
enum class Scene {
    watching,      // nothing but what the arguments ask for
    command_ended, // input 1 rose, its command failed, and the report waits for the stream
    commands_held, // a command runs and two wait: a line for each at the stop
    line_taken,    // input 1 rose: its line waits in the writer, its command has run
};

// A stream whose reader stalls: a pipe that is full and never read.
struct StalledCase {
    const char *name;
    std::vector<std::string> args;
    bool on_err; // standard error stalls, else standard output
    Scene scene;
    // What a reader that comes back a quarter of a second after the stop
    // finds after what filled the pipe; nothing when no reader comes back.
    std::string read_soon_after = {};
};

void PrintTo(const StalledCase &c, std::ostream *os) {
    *os << c.name;
}

class PinwatchStalled : public testing::TestWithParam<StalledCase> {
  protected:
    void SetUp() override {
        sim_.set("nolog", "");
        ASSERT_EQ(pipe2(pipe_, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(pipe_[1], F_SETFL, O_NONBLOCK), 0);
        const std::string block(4096, 'x');
        for (ssize_t size = 0; (size = write(pipe_[1], block.data(), block.size())) > 0;) {
            filled_ += static_cast<std::size_t>(size);
        }
        ASSERT_EQ(errno, EAGAIN);
    }
    void TearDown() override {
        close(pipe_[0]);
        close(pipe_[1]);
    }
    std::string file(const std::string &name) const { return sim_.path() + "/" + name; }
    // The full pipe, opened anew by the child as a blocking stream.
    Stream stalled() const {
        return {Stream::to_file,
                "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(pipe_[1])};
    }
    // True once `pid` has SIGTERM blocked: from then on it takes it through
    // its signalfd, whatever it is doing.
    static bool takes_term(pid_t pid) {
        return eventually([&] {
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("SigBlk:", 0) == 0) {
                    return (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGTERM - 1))) !=
                           0;
                }
            }
            return false;
        });
    }
    // Reads the pipe until every writer has closed it, for 20 s at most.
    std::string drain() {
        close(pipe_[1]);
        pipe_[1] = -1;
        std::string read;
        eventually(
            [&] {
                pollfd ready{pipe_[0], POLLIN, 0};
                char buffer[4096];
                const ssize_t size =
                    poll(&ready, 1, 100) == 1 ? ::read(pipe_[0], buffer, sizeof buffer) : -1;
                read.append(buffer, size > 0 ? static_cast<std::size_t>(size) : 0);
                return size == 0;
            },
            20s);
        return read;
    }
    SimDir sim_;
    int pipe_[2] = {-1, -1};
    std::size_t filled_ = 0;
};

TEST_P(PinwatchStalled, ASignalEndsItThoughItsOutputIsNotRead) {
    const StalledCase &c = GetParam();
    Streams streams;
    (c.on_err ? streams.err : streams.out) = stalled();
    std::vector<std::string> args = c.args;
    if (c.scene == Scene::command_ended) {
        args.insert(args.begin(), {"-I", "-F", "%e", "-x", "echo $$ >" + file("ran") + "; exit 3"});
    } else if (c.scene == Scene::commands_held) {
        args.insert(args.begin(),
                    {"-I", "-F", "%e", "-x", "echo $$ >>" + file("ran") + "; exec sleep 30"});
    } else if (c.scene == Scene::line_taken) {
        args.insert(args.begin(), {"-F", "%e", "-x", "echo $$ >" + file("ran")});
    }
    Child child(PINWATCH_BIN, args, simulator_env(sim_.path()), streams);
    ASSERT_TRUE(takes_term(child.pid()));
    if (c.scene == Scene::line_taken) {
        // Watching once the input was read; the command runs once the event
        // is taken, its line handed to the writer, which waits for the pipe.
        sim_.remove("nolog");
        ASSERT_TRUE(eventually([&] {
            return sim_.log().find("ioctl /dev/dio 17 port=0 -> 0 level=0\n") != std::string::npos;
        }));
        sim_.set("nolog", "");
        sim_.set("dio.in0", "1");
        ASSERT_TRUE(eventually([&] { return !sim_.get("ran").empty(); }));
    } else if (c.scene != Scene::watching) {
        ASSERT_EQ(child.wait_for_lines(1, 10s), "initial\n");
        sim_.set("dio.in0", "1");
    }
    if (c.scene == Scene::commands_held) {
        ASSERT_TRUE(eventually([&] { return !sim_.get("ran").empty(); }));
        sim_.set("dio.in0", "0");
        ASSERT_EQ(child.wait_for_lines(3, 10s), "initial\nrising\nfalling\n");
        sim_.set("dio.in0", "1");
        ASSERT_EQ(child.wait_for_lines(4, 10s), "initial\nrising\nfalling\nrising\n");
    }
    if (c.scene == Scene::command_ended) {
        // Reaped: pinwatch is on its way to report the status.
        ASSERT_TRUE(eventually([&] {
            const std::string pid = sim_.get("ran");
            return !pid.empty() && pid.back() == '\n' &&
                   access(("/proc/" + pid.substr(0, pid.size() - 1)).c_str(), F_OK) != 0;
        }));
    }
    child.signal(SIGTERM);
    if (!c.read_soon_after.empty()) {
        // Well inside the second a stopping pinwatch still gives a line.
        std::this_thread::sleep_for(250ms);
        const std::string read = drain();
        EXPECT_EQ(read.size(), filled_ + c.read_soon_after.size());
        EXPECT_EQ(read.substr(std::min(filled_, read.size())), c.read_soon_after);
    }
    EXPECT_EQ(child.finish().status, 0);
    if (c.scene == Scene::commands_held) {
        // One command ran, and the stop ended it though no report got out.
        const std::string ran = sim_.get("ran");
        ASSERT_EQ(std::count(ran.begin(), ran.end(), '\n'), 1) << ran;
        const std::string proc = "/proc/" + ran.substr(0, ran.size() - 1);
        EXPECT_TRUE(eventually([&] { return access(proc.c_str(), F_OK) != 0; }));
    }
}

const StalledCase kStalled[] = {
    {"initial_line_at_start", {"-I", "1"}, false, Scene::watching},
    {"failed_command_report", {"1"}, true, Scene::command_ended},
    {"stop_reports_on_stalled_stderr", {"1"}, true, Scene::commands_held},
    {"taken_line_out_to_a_reader_soon_after", {"1"}, false, Scene::line_taken, "rising\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, PinwatchStalled, testing::ValuesIn(kStalled), CaseName());
