// lineio-modbusd's hold on its bus's port, as a black box under the
// preloaded simulator: the port's lock file (which a program names
// /run/lock/LCK..ttyQ1 and the simulator keeps in its state directory), a
// second server on the same port, stale locks, and the driver's exclusive
// use.
#include "case_name.h"
#include "child.h"
#include "eventually.h"
#include "sim_dir.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The lock's content for `pid`, in the HDB format.
std::string hdb(int pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", pid);
    return text;
}

// A process id that ran and no longer does.
int dead_pid() {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
    return pid;
}

std::string in_use_by(int pid) {
    return "lineio-modbusd: --rtu '/dev/ttyQ1': in use by process " + std::to_string(pid) +
           " (/run/lock/LCK..ttyQ1)\n";
}

class PortLock : public testing::Test {
  protected:
    void SetUp() override { sim_.set("dio.in0", "1"); }
    // Starts a server on a free TCP port with a bus on /dev/ttyQ1, and learns
    // the port from its log.
    void start(std::vector<std::string> args = {}) {
        args.insert(args.end(), {"--port", "0", "--rtu", "/dev/ttyQ1"});
        server_ = std::make_unique<Child>(MODBUSD_BIN, args, simulator_env(sim_.path()));
        const std::regex listening("listening on .* port ([0-9]+)");
        std::smatch match;
        std::string lines;
        for (std::size_t count = 1; count <= 6 && !std::regex_search(lines, match, listening);
             ++count) {
            lines = server_->wait_for_err_lines(count, 10s);
        }
        ASSERT_TRUE(std::regex_search(lines, match, listening)) << lines;
        port_ = std::stoi(match[1]);
    }
    RunResult stop() {
        server_->signal(SIGTERM);
        return server_->finish();
    }
    // Another server for the same port, with safe outputs it would drive.
    RunResult second(const std::string &device = "/dev/ttyQ1", int port = 0) {
        return run_simulated(
            MODBUSD_BIN,
            {"--port", std::to_string(port), "--rtu", device, "--safe-outputs", "1111"},
            sim_.path());
    }
    std::string outputs() const {
        return sim_.get("dio.out0") + sim_.get("dio.out1") + sim_.get("dio.out2") +
               sim_.get("dio.out3");
    }
    bool exists(const std::string &name) const {
        return std::filesystem::exists(sim_.path() + "/" + name);
    }
    // Scratch files left in the simulator's stand-in for /run/lock.
    int scratch_files() const {
        int count = 0;
        for (const auto &entry : std::filesystem::directory_iterator(sim_.path())) {
            count += entry.path().extension() == ".tmp" ? 1 : 0;
        }
        return count;
    }
    // The server's own inputs, read with mbpoll.
    std::string read_inputs() const {
        const RunResult read = run_program(
            "/usr/bin/mbpoll", {"-m", "tcp", "-p", std::to_string(port_), "-a", "255", "-t", "1",
                                "-r", "0", "-0", "-c", "2", "-1", "127.0.0.1"});
        return read.out;
    }
    SimDir sim_;
    std::unique_ptr<Child> server_;
    int port_ = 0;
};

TEST_F(PortLock, TheLockHoldsTheServersPidAndGoesWithIt) {
    start();
    const int pid = server_->pid();
    EXPECT_EQ(sim_.get("LCK..ttyQ1"), hdb(pid));
    const std::string scratch = "/run/lock/LCK..ttyQ1." + std::to_string(pid) + ".tmp";
    const std::string log = sim_.log();
    EXPECT_NE(log.find("open " + scratch + " O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("link " + scratch + " /run/lock/LCK..ttyQ1\nunlink " + scratch + "\n"),
              std::string::npos)
        << log;
    // Taken before the port is first switched; the bus's descriptor is the
    // server's alone.
    EXPECT_LT(log.find("link " + scratch), log.find("TIOCSSERIAL"));
    EXPECT_TRUE(eventually(
        [&] { return sim_.log().find("ioctl /dev/ttyQ1 TIOCEXCL -> 0\n") != std::string::npos; }));
    EXPECT_EQ(scratch_files(), 0);
    EXPECT_FALSE(std::filesystem::exists("/run/lock/LCK..ttyQ1"));
    sim_.clear_log();
    EXPECT_EQ(stop().status, 0);
    EXPECT_FALSE(exists("LCK..ttyQ1"));
    EXPECT_NE(sim_.log().find("unlink /run/lock/LCK..ttyQ1\n"), std::string::npos) << sim_.log();
}

TEST_F(PortLock, ASecondServerOnThePortExitsBeforeItDrivesOrSwitchesAnything) {
    start();
    const int pid = server_->pid();
    sim_.clear_log();
    const RunResult refused = second();
    EXPECT_EQ(refused.err, in_use_by(pid));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(outputs(), "");
    const std::string log = sim_.log();
    EXPECT_EQ(log.find("TIOCSSERIAL"), std::string::npos) << log;
    EXPECT_EQ(log.find("TIOCEXCL"), std::string::npos) << log;
    EXPECT_EQ(log.find("/dev/dio"), std::string::npos) << log;
    EXPECT_EQ(sim_.get("LCK..ttyQ1"), hdb(pid));
    EXPECT_EQ(scratch_files(), 0);
    // The first serves on.
    EXPECT_NE(read_inputs().find("[0]: \t1\n[1]: \t0\n"), std::string::npos);
    EXPECT_EQ(stop().status, 0);
}

// A start refused after the lock was taken leaves no lock behind.
TEST_F(PortLock, AStartRefusedLaterRemovesItsLock) {
    start();
    const RunResult refused = second("/dev/ttyQ2", port_);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("cannot listen on 127.0.0.1 port " + std::to_string(port_)),
              std::string::npos)
        << refused.err;
    EXPECT_NE(sim_.log().find("link /run/lock/LCK..ttyQ2."), std::string::npos) << sim_.log();
    EXPECT_FALSE(exists("LCK..ttyQ2"));
    EXPECT_EQ(outputs(), "");
}

struct Found {
    const char *name;
    std::string (*content)();
    bool taken_over;
};

void PrintTo(const Found &found, std::ostream *os) {
    *os << found.name;
}

class FoundLock : public PortLock, public testing::WithParamInterface<Found> {};

// What a server makes of a lock file it finds: one whose process runs is
// honoured, whatever program made it; any other is taken over.
TEST_P(FoundLock, IsHonouredOnlyWhileItsProcessRuns) {
    const Found &found = GetParam();
    const std::string content = found.content();
    sim_.set("LCK..ttyQ1", content);
    if (!found.taken_over) {
        const RunResult refused = second();
        EXPECT_EQ(refused.err, in_use_by(getpid()));
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(sim_.get("LCK..ttyQ1"), content);
        EXPECT_EQ(outputs(), "");
        return;
    }
    start();
    EXPECT_EQ(sim_.get("LCK..ttyQ1"), hdb(server_->pid()));
    const std::string log = sim_.log();
    EXPECT_NE(log.find("-> EEXIST\nopen /run/lock/LCK..ttyQ1 O_RDONLY|O_CLOEXEC|O_NOFOLLOW\nopen "
                       "/run/lock/LCK..ttyQ1 O_RDONLY|O_CLOEXEC|O_NOFOLLOW\nunlink "
                       "/run/lock/LCK..ttyQ1\nlink "),
              std::string::npos)
        << log;
    EXPECT_EQ(stop().status, 0);
    EXPECT_FALSE(exists("LCK..ttyQ1"));
}

// The test's own process stands for a running program that made the lock.
const Found kFound[] = {
    {"a_running_program", [] { return hdb(getpid()); }, false},
    {"a_running_program_unpadded", [] { return std::to_string(getpid()) + "\n"; }, false},
    {"a_process_gone", [] { return hdb(dead_pid()); }, true},
    {"garbled", [] { return std::string("garbage\n"); }, true},
    {"empty", [] { return std::string(); }, true},
    {"a_number_too_long", [] { return std::string("12345678901\n"); }, true},
    {"a_running_pid_then_more", [] { return hdb(getpid()) + "x"; }, true},
};

INSTANTIATE_TEST_SUITE_P(Table, FoundLock, testing::ValuesIn(kFound), CaseName());

// Two servers started at once over a stale lock: one takes the port over,
// and the other is refused, naming it.
TEST_F(PortLock, OfTwoServersStartedAtOnceOneHoldsThePort) {
    const std::vector<std::string> args{"--port", "0", "--rtu", "/dev/ttyQ1"};
    for (int round = 0; round < 5; ++round) {
        sim_.set("LCK..ttyQ1", hdb(dead_pid()));
        Child one(MODBUSD_BIN, args, simulator_env(sim_.path()));
        Child other(MODBUSD_BIN, args, simulator_env(sim_.path()));
        Child *winner = nullptr;
        Child *loser = nullptr;
        ASSERT_TRUE(eventually([&] {
            for (Child *each : {&one, &other}) {
                Child *rival = each == &one ? &other : &one;
                if (each->wait_for_err_lines(100, 10ms).find("listening on") != std::string::npos &&
                    rival->wait_for_err_lines(100, 10ms) == in_use_by(each->pid())) {
                    winner = each;
                    loser = rival;
                }
            }
            return winner != nullptr;
        })) << round
            << " " << one.pid() << " " << other.pid() << "\n"
            << one.wait_for_err_lines(0, 0ms) << other.wait_for_err_lines(0, 0ms);
        EXPECT_EQ(loser->finish().status, 1);
        EXPECT_EQ(sim_.get("LCK..ttyQ1"), hdb(winner->pid()));
        winner->signal(SIGTERM);
        EXPECT_EQ(winner->finish().status, 0);
        EXPECT_FALSE(exists("LCK..ttyQ1"));
    }
}

TEST_F(PortLock, ALockDirectoryThatCannotBeWrittenStopsTheStart) {
    sim_.set("ttyQ1.lock-denied", "");
    const RunResult refused = second();
    EXPECT_EQ(refused.err, "lineio-modbusd: --rtu '/dev/ttyQ1': cannot write the lock "
                           "/run/lock/LCK..ttyQ1: Permission denied\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(outputs(), "");
    EXPECT_EQ(sim_.log().find("TIOCSSERIAL"), std::string::npos) << sim_.log();
    EXPECT_FALSE(exists("LCK..ttyQ1"));
    EXPECT_EQ(scratch_files(), 0);
}

} // namespace
