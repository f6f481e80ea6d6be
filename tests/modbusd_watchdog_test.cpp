// lineio-modbusd's safe outputs and connection watchdog as a black box under
// the preloaded simulator, on loopback: when the pattern is applied, what a
// controller that writes often keeps, how soon silence trips, the trip bit,
// retries after device failures, and the mode that only applies a pattern.
#include "case_name.h"
#include "child.h"
#include "eventually.h"
#include "sim_dir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A controller's connection to the server on loopback, closed with the object.
class Controller {
  public:
    explicit Controller(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~Controller() { close(fd_); }
    Controller(const Controller &) = delete;
    Controller &operator=(const Controller &) = delete;

    bool connected() const { return connected_; }
    // The answer, or nothing when none came within five seconds.
    Bytes request(const Bytes &bytes) const {
        if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size())) {
            return {};
        }
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, 5000) <= 0) {
            return {};
        }
        uint8_t buffer[256];
        const ssize_t size = recv(fd_, buffer, sizeof buffer, 0);
        return size > 0 ? Bytes(buffer, buffer + size) : Bytes{};
    }
    // Writes coils 0..3 to `levels` ("0110"); true when the server took it.
    bool write_outputs(const std::string &levels) const {
        uint8_t bits = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            bits = static_cast<uint8_t>(bits | (levels[i] == '1' ? 1U << i : 0U));
        }
        return request({0, 1, 0, 0, 0, 8, 1, 15, 0, 0, 0, 4, 1, bits}) ==
               Bytes{0, 1, 0, 0, 0, 6, 1, 15, 0, 0, 0, 4};
    }
    // Writes coil 0 (output 1) on.
    bool write_output_1() const {
        const Bytes frame{0, 2, 0, 0, 0, 6, 1, 5, 0, 0, 0xff, 0};
        return request(frame) == frame;
    }
    // Discrete input 8: 0 or 1, or -1 when the answer is not a reading.
    int trip_bit() const {
        const Bytes answer = request({0, 3, 0, 0, 0, 6, 1, 2, 0, 8, 0, 1});
        return answer.size() == 10 && answer[7] == 2 ? answer[9] : -1;
    }

  private:
    int fd_;
    bool connected_ = false;
};

class SafeOutputs : public testing::Test {
  protected:
    // Starts the server on a free port, and learns which from its log;
    // with `limit`, under that limit on open files.
    void start(std::vector<std::string> args, int limit = 0) {
        args.insert(args.end(), {"--port", "0"});
        if (limit != 0) {
            args.insert(
                args.begin(),
                {"--nofile=" + std::to_string(limit) + ":" + std::to_string(limit), MODBUSD_BIN});
        }
        server_ = std::make_unique<Child>(limit != 0 ? "/usr/bin/prlimit" : MODBUSD_BIN, args,
                                          simulator_env(sim_.path()));
        const std::regex listening("listening on 127.0.0.1 port ([0-9]+)");
        std::smatch match;
        std::string log;
        ASSERT_TRUE(eventually([&] {
            log = this->log();
            return std::regex_search(log, match, listening);
        })) << log;
        port_ = std::stoi(match[1]);
    }
    // The log so far, and the next line when it comes within 10 ms.
    std::string log() const {
        const std::string now = server_->wait_for_err_lines(0, 0ms);
        const auto lines = static_cast<std::size_t>(std::count(now.begin(), now.end(), '\n'));
        return server_->wait_for_err_lines(lines + 1, 10ms);
    }
    bool logged(const std::string &text) const {
        return eventually([&] { return log().find(text) != std::string::npos; });
    }
    RunResult stop() {
        server_->signal(SIGTERM);
        return server_->finish();
    }
    // Outputs 1..4 as the simulator holds them, as "0110".
    std::string outputs() const {
        std::string levels;
        for (int i = 0; i < 4; ++i) {
            const std::string level = sim_.get("dio.out" + std::to_string(i));
            levels += level.empty() ? '0' : level[0];
        }
        return levels;
    }
    void set_outputs(const std::string &levels) const {
        for (std::size_t i = 0; i < 4; ++i) {
            sim_.set("dio.out" + std::to_string(i), std::string(1, levels[i]) + "\n");
        }
    }
    SimDir sim_;
    std::unique_ptr<Child> server_;
    int port_ = 0;
};

std::size_t count(const std::string &text, const std::string &part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

// Start, trip and stop each apply the pattern; a '-' line keeps what it had.
struct Occasions {
    const char *name;
    const char *pattern;
    const char *before;
    const char *at_start;
    const char *written; // by the controller, which then goes quiet
    const char *after_trip;
    const char *written_again; // which clears the trip bit
    const char *after_stop;
};

void PrintTo(const Occasions &c, std::ostream *os) {
    *os << c.name;
}

class SafeOutputsApplied : public SafeOutputs, public testing::WithParamInterface<Occasions> {};

TEST_P(SafeOutputsApplied, AtStartOnTripAndAtStop) {
    const Occasions &c = GetParam();
    set_outputs(c.before);
    start({"--writable", "--safe-outputs", c.pattern, "--watchdog", "200"});
    EXPECT_EQ(outputs(), c.at_start); // before it listens
    const Controller controller(port_);
    EXPECT_EQ(controller.trip_bit(), 0);
    ASSERT_TRUE(controller.write_outputs(c.written));
    // The trip bit is set, and the pattern applied, on the same turn.
    EXPECT_TRUE(eventually([&] { return controller.trip_bit() == 1; }));
    EXPECT_EQ(outputs(), c.after_trip);
    ASSERT_TRUE(controller.write_outputs(c.written_again));
    EXPECT_EQ(controller.trip_bit(), 0);
    EXPECT_EQ(outputs(), c.written_again); // not the pattern's
    const RunResult stopped = stop();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(outputs(), c.after_stop);
    const std::string pattern = c.pattern;
    EXPECT_EQ(stopped.err.rfind("safe outputs " + pattern + " applied at start\nlistening on ", 0),
              0U)
        << stopped.err;
    EXPECT_EQ(count(stopped.err, "watchdog tripped: no write for 200 ms\nsafe outputs " + pattern +
                                     " applied by the watchdog\n"),
              1U)
        << stopped.err;
    EXPECT_EQ(count(stopped.err, "watchdog cleared: the outputs were written\n"), 1U);
    EXPECT_NE(stopped.err.find("safe outputs " + pattern + " applied at stop\nstopped\n"),
              std::string::npos)
        << stopped.err;
    // A '-' line is written by the controller only: twice.
    for (std::size_t i = 0; i < 4; ++i) {
        if (c.pattern[i] == '-') {
            EXPECT_EQ(count(sim_.log(), "15 port=" + std::to_string(i) + " "), 2U) << i;
        }
    }
}

const Occasions kOccasions[] = {
    {"all_low", "0000", "1111", "0000", "1111", "0000", "1111", "0000"},
    {"all_high", "1111", "0000", "1111", "0000", "1111", "0000", "1111"},
    {"mixed", "01-1", "1010", "0111", "1000", "0101", "1010", "0111"},
    {"one_set", "-1--", "0000", "0100", "1011", "1111", "0000", "0100"},
    {"none_set", "----", "1010", "1010", "0101", "0101", "0110", "0110"},
};

INSTANTIATE_TEST_SUITE_P(Table, SafeOutputsApplied, testing::ValuesIn(kOccasions), CaseName());

TEST_F(SafeOutputs, AControllerWritingOftenKeepsItsOutputsAndSilenceTrips) {
    const std::chrono::milliseconds watchdog(2000);
    start({"--writable", "--safe-outputs", "0000", "--watchdog", "2000"});
    const Controller controller(port_);
    // Output 1 every 100 ms, for longer than the watchdog's time: the
    // controller's own period, as a PLC's cycle.
    auto sent = Clock::now();
    auto answered = sent;
    for (const auto end = sent + watchdog + std::chrono::seconds(1); Clock::now() < end;) {
        sent = Clock::now();
        ASSERT_TRUE(controller.write_output_1());
        answered = Clock::now();
        ASSERT_EQ(controller.trip_bit(), 0);
        ASSERT_EQ(outputs(), "1000");
        std::this_thread::sleep_for(100ms);
    }
    // Then silence, with the connection open: never earlier than the
    // watchdog's time after the last write, and soon after it.
    ASSERT_TRUE(
        eventually([&] { return outputs() == "0000"; }, watchdog + std::chrono::seconds(5)));
    const auto seen = Clock::now();
    EXPECT_GE(seen - sent, watchdog);
    EXPECT_LE(seen - answered, watchdog + std::chrono::seconds(5));
    EXPECT_EQ(controller.trip_bit(), 1);
    EXPECT_TRUE(logged("watchdog tripped: no write for 2000 ms\n"));
}

// A failing device: the failure is logged once, with its reason, and the
// pattern retried until the device takes it; serving goes on meanwhile.
struct Fault {
    const char *name;
    const char *file;
    const char *reason;
};

void PrintTo(const Fault &c, std::ostream *os) {
    *os << c.name;
}

class SafeOutputsRetried : public SafeOutputs, public testing::WithParamInterface<Fault> {};

TEST_P(SafeOutputsRetried, UntilTheDeviceTakesThem) {
    const Fault &c = GetParam();
    set_outputs("1111");
    sim_.set(c.file, "");
    start({"--safe-outputs", "0-0-"});
    const Controller controller(port_);
    EXPECT_EQ(controller.trip_bit(), 0); // no watchdog: 0
    // Three tries at least, each failing on output 1 and on output 3.
    ASSERT_TRUE(eventually([&] { return count(sim_.log(), "-> E") >= 6; }));
    EXPECT_EQ(outputs(), "1111");
    sim_.remove(c.file);
    EXPECT_TRUE(eventually([&] { return outputs() == "0101"; }));
    EXPECT_TRUE(logged("safe outputs 0-0- applied on retrying\n"));
    const RunResult stopped = stop();
    EXPECT_EQ(stopped.status, 0);
    EXPECT_EQ(count(stopped.err, "not applied"), 1U) << stopped.err;
    // Before it listens; the device's own failure line may come between.
    const std::size_t applied = stopped.err.find(
        std::string("safe outputs 0-0- not applied at start: output 1: ") + c.reason + "\n");
    EXPECT_LT(applied, stopped.err.find("listening on ")) << stopped.err;
}

const Fault kFaults[] = {
    {"refused", "dio.refuse", "Input/output error"},
    {"denied", "dio.denied", "Permission denied"},
    {"missing", "dio.missing", "No such file or directory"},
};

INSTANTIATE_TEST_SUITE_P(Table, SafeOutputsRetried, testing::ValuesIn(kFaults), CaseName());

TEST_F(SafeOutputs, AStopTheDeviceRefusesEndsWithStatus1) {
    start({"--safe-outputs", "0000"});
    sim_.set("dio.refuse", "");
    const RunResult stopped = stop();
    EXPECT_EQ(stopped.status, 1);
    EXPECT_NE(stopped.err.find("safe outputs 0000 not applied at stop: output 1: Input/output "
                               "error\nstopped\n"),
              std::string::npos)
        << stopped.err;
}

TEST_F(SafeOutputs, AfterSigkillTheApplyOnlyModeSetsThem) {
    start({"--writable", "--safe-outputs", "0-00", "--watchdog", "60000"});
    const Controller controller(port_);
    ASSERT_TRUE(controller.write_outputs("1111"));
    server_->signal(SIGKILL);
    EXPECT_EQ(server_->finish().status, 128 + SIGKILL);
    EXPECT_EQ(outputs(), "1111"); // nothing ran after the kill
    sim_.clear_log();
    const RunResult applied =
        run_simulated(MODBUSD_BIN, {"--apply-safe-outputs", "0-00"}, sim_.path());
    EXPECT_EQ(applied.status, 0);
    EXPECT_EQ(applied.out, "");
    EXPECT_EQ(applied.err, "lineio-modbusd: safe outputs 0-00 applied\n");
    EXPECT_EQ(outputs(), "0100");
    EXPECT_EQ(count(sim_.log(), "ioctl /dev/dio 15 "), 3U) << sim_.log();
}

// Started on the port another server holds, a second server goes before it
// drives any output: they may be the first one's controller's.
TEST_F(SafeOutputs, ASecondServerOnABusyPortLeavesTheOutputsAlone) {
    start({"--writable", "--safe-outputs", "0000"});
    const Controller controller(port_);
    ASSERT_TRUE(controller.write_outputs("1011"));
    sim_.clear_log();
    const std::string port = std::to_string(port_);
    const RunResult second = run_simulated(
        MODBUSD_BIN, {"--writable", "--safe-outputs", "0000", "--port", port}, sim_.path());
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "lineio-modbusd: cannot listen on 127.0.0.1 port " + port +
                              ": Address already in use\n");
    EXPECT_EQ(outputs(), "1011");
    EXPECT_EQ(sim_.log().find("/dev/dio"), std::string::npos) << sim_.log();
    EXPECT_EQ(stop().status, 0);
}

// The client limit is kept below the descriptor limit, with room for the
// device: with every client the server takes connected, and more knocking,
// the watchdog still applies the pattern and requests are still answered.
TEST_F(SafeOutputs, TheWatchdogAppliesThePatternWithEveryDescriptorInUse) {
    constexpr int kLimit = 128;
    const std::string limit = "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit);
    set_outputs("1111");
    const RunResult too_many = run_simulated("/usr/bin/prlimit",
                                             {limit, MODBUSD_BIN, "--port", "0", "--writable",
                                              "--safe-outputs", "0000", "--max-clients", "1000"},
                                             sim_.path());
    EXPECT_EQ(too_many.status, 1);
    EXPECT_EQ(outputs(), "1111");
    std::smatch match;
    const std::regex refusal("^lineio-modbusd: --max-clients 1000 needs ([0-9]+) open files, more "
                             "than the limit of 128: lower --max-clients or raise the limit "
                             "\\(LimitNOFILE= in the unit\\)\n$");
    ASSERT_TRUE(std::regex_match(too_many.err, match, refusal)) << too_many.err;
    // The most it takes under this limit, give or take the event loops.
    const int most = 1000 - (std::stoi(match[1]) - kLimit);
    ASSERT_GT(most, 8);

    start({"--writable", "--safe-outputs", "0000", "--watchdog", "1000", "--max-clients",
           std::to_string(most)},
          kLimit);
    // Clients that have asked something keep their slots.
    std::vector<std::unique_ptr<Controller>> polling;
    for (int i = 1; i < most; ++i) {
        polling.push_back(std::make_unique<Controller>(port_));
        ASSERT_EQ(polling.back()->trip_bit(), 0) << i;
    }
    const Controller controller(port_);
    ASSERT_TRUE(controller.write_outputs("1111"));
    for (int i = 0; i < 10; ++i) {
        const Controller refused(port_);
    }
    EXPECT_TRUE(logged("clients already\n"));
    EXPECT_TRUE(logged("safe outputs 0000 applied by the watchdog\n"));
    EXPECT_EQ(outputs(), "0000");
    EXPECT_EQ(controller.trip_bit(), 1);
    const RunResult stopped = stop();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.err.find("Too many open files"), std::string::npos) << stopped.err;
}

struct ApplyRun {
    const char *name;
    std::vector<std::string> args;
    const char *fault; // a simulator fault file, or ""
    int status;
    std::string err;
    const char *outputs_after; // from 1111
};

void PrintTo(const ApplyRun &c, std::ostream *os) {
    *os << c.name;
}

class SafeOutputsRun : public SafeOutputs, public testing::WithParamInterface<ApplyRun> {};

TEST_P(SafeOutputsRun, StatusAndMessage) {
    const ApplyRun &c = GetParam();
    set_outputs("1111");
    if (*c.fault != '\0') {
        sim_.set(c.fault, "");
    }
    sim_.clear_log();
    const RunResult run = run_simulated(MODBUSD_BIN, c.args, sim_.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(outputs(), c.outputs_after);
}

const ApplyRun kApplyRuns[] = {
    {"applied",
     {"--apply-safe-outputs", "00-0"},
     "",
     0,
     "lineio-modbusd: safe outputs 00-0 applied\n",
     "0010"},
    {"nothing_to_set",
     {"--apply-safe-outputs", "----"},
     "dio.missing",
     0,
     "lineio-modbusd: safe outputs ---- applied\n",
     "1111"},
    {"refused",
     {"--apply-safe-outputs", "0000"},
     "dio.refuse",
     1,
     "lineio-modbusd: safe outputs 0000 not applied: output 1: Input/output error\n",
     "1111"},
    {"bad_pattern",
     {"--apply-safe-outputs", "0"},
     "",
     2,
     "lineio-modbusd: --apply-safe-outputs '0': must be four characters, one per output 1 to 4, "
     "each 0, 1 or - (leave alone)\n",
     "1111"},
    {"watchdog_read_only",
     {"--watchdog", "1000", "--safe-outputs", "0000"},
     "",
     2,
     "lineio-modbusd: --watchdog needs --writable\n",
     "1111"},
};

INSTANTIATE_TEST_SUITE_P(Table, SafeOutputsRun, testing::ValuesIn(kApplyRuns), CaseName());

} // namespace
