// lineio-mqtt as a black box under the preloaded simulator, against a
// mosquitto broker each test starts on a free loopback port with its own
// configuration, and stops; mosquitto_sub and mosquitto_pub as the clients.
// Where a test must show that something did not happen, it waits instead for
// a later message the bridge takes on the same connection to have its effect.
#include "case_name.h"
#include "child.h"
#include "eventually.h"
#include "sim_dir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

constexpr auto kLong = 30s; // every wait's bound: the machine is shared and busy

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), size);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

// A mosquitto broker on 127.0.0.1, without persistence: a restart forgets
// every retained message, as a broker restarted without its store does.
class Broker {
  public:
    // `env` adds to the broker's environment.
    explicit Broker(std::string extra = "", Lines env = {})
        : extra_(std::move(extra)), env_(std::move(env)) {
        for (int attempt = 0; attempt < 5 && !running(); ++attempt) {
            port_ = free_port();
            start();
        }
    }
    ~Broker() { stop(); }
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    int port() const { return port_; }
    const std::string &dir() const { return dir_.path(); }
    // Takes effect at the next start.
    void reconfigure(std::string extra) { extra_ = std::move(extra); }
    bool running() const { return process_ != nullptr; }
    void signal(int number) const { process_->signal(number); }

    void start() {
        // The log goes to a file: a pipe nobody drains would stop the broker.
        dir_.remove("log");
        std::ostringstream config;
        config << "listener " << port_ << " 127.0.0.1\n"
               << "persistence false\nlog_dest file " << dir_.path()
               << "/log\n"
               // As root the broker would switch to a user of its own.
               << (geteuid() == 0 ? "user root\n" : "")
               << (extra_.empty() ? "allow_anonymous true\n" : extra_);
        dir_.set("mosquitto.conf", config.str());
        const Stream none{Stream::to_file, "/dev/null"};
        process_ = std::make_unique<Child>("/usr/sbin/mosquitto",
                                           Lines{"-c", dir_.path() + "/mosquitto.conf"}, env_,
                                           Streams{none, none});
        std::string log;
        eventually(
            [&] {
                log = dir_.get("log");
                return log.find(" running") != std::string::npos ||
                       log.find("Error") != std::string::npos;
            },
            kLong);
        if (log.find(" running") == std::string::npos) {
            process_.reset(); // the port was taken meanwhile
        }
    }
    void stop() {
        if (process_ != nullptr) {
            process_->signal(SIGTERM);
            process_->signal(SIGCONT); // one a test stopped ends too
            process_->finish();
            process_.reset();
        }
    }

  private:
    std::string extra_;
    Lines env_;
    SimDir dir_;
    int port_ = 0;
    std::unique_ptr<Child> process_;
};

// A bridge here reads its inputs every 10 ms, not at the library's 100 us:
// under the simulator each reading costs a dozen system calls, which kept a
// bridge at half a core through these tests' long waits. No test here times an
// input; one that wants quicker readings gives its own interval, which wins.
Lines bridge_args(Lines args) {
    args.insert(args.begin(), {"--poll-interval", "10ms"});
    return args;
}

Lines client_args(int port, Lines args) {
    args.insert(args.begin(), {"-h", "127.0.0.1", "-p", std::to_string(port), "-V", "mqttv311"});
    return args;
}

int publish(int port, const std::string &topic, const std::string &payload, bool retain = false) {
    Lines args{"-q", "1", "-t", topic, "-m", payload};
    if (retain) {
        args.push_back("-r");
    }
    return run_program("/usr/bin/mosquitto_pub", client_args(port, args)).status;
}

// mosquitto_sub printing "RETAIN TOPIC PAYLOAD" lines. It is ready once a
// probe published to a topic of its own comes through.
class Subscriber {
  public:
    Subscriber(int port, const Lines &topics) {
        Lines args{"-F", "%r %t %p", "-t", "probe/ready"};
        for (const auto &topic : topics) {
            args.insert(args.end(), {"-t", topic});
        }
        process_ =
            std::make_unique<Child>("/usr/bin/mosquitto_sub", client_args(port, args), Lines{});
        const auto deadline = std::chrono::steady_clock::now() + kLong;
        while (!ready_ && std::chrono::steady_clock::now() < deadline) {
            publish(port, "probe/ready", "probe");
            const std::string out = process_->wait_for_lines(0, 0ms);
            const auto lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
            ready_ = process_->wait_for_lines(lines + 1, 200ms).find("0 probe/ready probe\n") !=
                     std::string::npos;
        }
    }
    bool ready() const { return ready_; }

    // The messages so far, debug lines left out.
    Lines messages() {
        Lines result;
        std::istringstream lines(process_->wait_for_lines(0, 0ms));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("0 probe/", 0) != 0) {
                result.push_back(line);
            }
        }
        return result;
    }
    std::size_t count(const std::string &line) {
        const Lines all = messages();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }
    // Waits for the `nth` message equal to `line`.
    bool saw(const std::string &line, std::size_t nth = 1) {
        return wait_until([&](const std::string &) { return count(line) >= nth; });
    }
    // Waits for a message matching `pattern`.
    bool saw_matching(const std::string &pattern) {
        const std::regex wanted(pattern);
        return wait_until([&](const std::string &) {
            const Lines all = messages();
            return std::any_of(all.begin(), all.end(),
                               [&](const std::string &m) { return std::regex_match(m, wanted); });
        });
    }

  private:
    template <typename Condition> bool wait_until(Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + kLong;
        for (;;) {
            const std::string out = process_->wait_for_lines(0, 0ms);
            if (condition(out)) {
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            const auto lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
            process_->wait_for_lines(lines + 1, 50ms);
        }
    }
    std::unique_ptr<Child> process_;
    bool ready_ = false;
};

// The retained messages under `topics`, sorted: `count` of them expected.
Lines retained(int port, const Lines &topics, std::size_t count) {
    Lines args{"--retained-only", "-W", "20", "-C", std::to_string(count), "-F", "%t %p"};
    for (const auto &topic : topics) {
        args.insert(args.end(), {"-t", topic});
    }
    const RunResult run = run_program("/usr/bin/mosquitto_sub", client_args(port, args));
    Lines lines;
    std::istringstream text(run.out);
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// An output is a switch only when writable.
std::string discovery(const std::string &point, int number, bool writable) {
    const bool input = point == "input";
    const bool writable_output = !input && writable;
    const std::string kind = writable_output ? "switch" : "binary_sensor";
    const std::string n = std::to_string(number);
    std::string config = "homeassistant/" + kind + "/t/" + point + n + "/config {\"name\":\"" +
                         (input ? "Input " : "Output ") + n + "\",\"unique_id\":\"lineio_t_" +
                         point + n + "\",\"state_topic\":\"lineio/t/" + point + "/" + n + "\",";
    if (writable_output) {
        config += "\"command_topic\":\"lineio/t/output/" + n + "/set\",";
    }
    config += "\"payload_on\":\"ON\",\"payload_off\":\"OFF\",";
    if (writable_output) {
        config += "\"state_on\":\"ON\",\"state_off\":\"OFF\",";
    }
    return config + "\"qos\":1,\"availability_topic\":\"lineio/t/status\",\"payload_available\":"
                    "\"online\",\"payload_not_available\":\"offline\",\"device\":{\"identifiers\":"
                    "[\"lineio_t\"],\"name\":\"t\",\"model\":\"lineio digital I/O\"}}";
}

class MqttBridge : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(broker_.running());
        sim_.set("nolog", "");
    }
    // `preload` comes after the simulator; `env` adds to the environment.
    void start(Lines args, const std::string &preload = "", const Lines &env = {}) {
        args.insert(args.begin(),
                    {"--host", "127.0.0.1", "--port", std::to_string(broker_.port()), "--id", "t"});
        Lines full = simulator_env(sim_.path());
        if (!preload.empty()) {
            full.back() += ":" + preload; // LD_PRELOAD comes last
        }
        full.insert(full.end(), env.begin(), env.end());
        bridge_ = std::make_unique<Child>(MQTT_BIN, bridge_args(args), full);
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
    // The bridge's log so far.
    std::string log() {
        const std::string now = bridge_->wait_for_err_lines(0, 0ms);
        const auto lines = static_cast<std::size_t>(std::count(now.begin(), now.end(), '\n'));
        return bridge_->wait_for_err_lines(lines + 1, 5ms);
    }
    bool logged(const std::string &text) {
        return eventually([&] { return log().find(text) != std::string::npos; }, kLong);
    }
    RunResult stop() {
        bridge_->signal(SIGTERM);
        return bridge_->finish();
    }
    Lines retained_bridge(std::size_t count) {
        return retained(broker_.port(), {"lineio/t/#", "homeassistant/#"}, count);
    }

    Broker broker_;
    SimDir sim_;
    std::unique_ptr<Child> bridge_;
};

TEST_F(MqttBridge, RetainedStatesAndDiscoveryThenChangesAndACleanStop) {
    sim_.set("dio.in1", "1");  // input 2
    sim_.set("dio.out2", "1"); // output 3
    Subscriber live(broker_.port(), {"lineio/t/#"});
    ASSERT_TRUE(live.ready());
    start({});
    ASSERT_TRUE(live.saw("0 lineio/t/status online"));
    Lines expected{"lineio/t/input/1 OFF", "lineio/t/input/2 ON",   "lineio/t/input/3 OFF",
                   "lineio/t/input/4 OFF", "lineio/t/output/1 OFF", "lineio/t/output/2 OFF",
                   "lineio/t/output/3 ON", "lineio/t/output/4 OFF", "lineio/t/status online"};
    for (int n = 1; n <= 4; ++n) {
        expected.push_back(discovery("input", n, false));
        expected.push_back(discovery("output", n, false));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(retained_bridge(expected.size()), expected);
    // Status goes last: whoever sees "online" finds the states in place.
    const Lines first = live.messages();
    EXPECT_EQ(first.size(), 17U);
    EXPECT_EQ(first.back(), "0 lineio/t/status online");

    sim_.set("dio.in0", "1");
    EXPECT_TRUE(live.saw("0 lineio/t/input/1 ON"));
    EXPECT_TRUE(live.saw_matching(
        R"(0 lineio/t/event \{"input":1,"level":1,"edge":"rising","time_ns":[0-9]{19}\})"));
    sim_.set("dio.out3", "1"); // another program drives output 4
    EXPECT_TRUE(live.saw("0 lineio/t/output/4 ON"));

    const RunResult stopped = stop();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_TRUE(live.saw("0 lineio/t/status offline"));
    EXPECT_EQ(retained(broker_.port(), {"lineio/t/status"}, 1), Lines{"lineio/t/status offline"});
    EXPECT_NE(stopped.err.find("read-only, with discovery\n"), std::string::npos) << stopped.err;
    EXPECT_NE(stopped.err.find("\nstopped\n"), std::string::npos) << stopped.err;
}

TEST_F(MqttBridge, CommandsDriveOutputsAndBadOnesAreIgnoredAndLogged) {
    Subscriber live(broker_.port(), {"lineio/t/#"});
    ASSERT_TRUE(live.ready());
    start({"--writable", "--no-discovery"});
    ASSERT_TRUE(live.saw("0 lineio/t/status online"));

    ASSERT_EQ(publish(broker_.port(), "lineio/t/output/1/set", "ON"), 0);
    EXPECT_TRUE(live.saw("0 lineio/t/output/1 ON"));
    EXPECT_EQ(sim_.get("dio.out0"), "1\n");
    EXPECT_TRUE(logged("output 1: ON\n"));

    ASSERT_EQ(publish(broker_.port(), "lineio/t/output/1/set", "on"), 0);
    ASSERT_EQ(publish(broker_.port(), "lineio/t/output/1/set", "PULSE 99999999"), 0);
    ASSERT_EQ(publish(broker_.port(), "lineio/t/output/2/set", "PULSE 200"), 0);
    EXPECT_TRUE(logged("ignored lineio/t/output/1/set 'on': not ON, OFF or PULSE <ms> "
                       "(1 to 3600000)\n"));
    EXPECT_TRUE(logged("ignored lineio/t/output/1/set 'PULSE 99999999': not ON, OFF or PULSE"));
    EXPECT_TRUE(live.saw("0 lineio/t/output/2 ON"));
    EXPECT_TRUE(live.saw("0 lineio/t/output/2 OFF", 2)); // once at the start, once at the end
    EXPECT_TRUE(logged("output 2: pulse ended\n"));
    EXPECT_EQ(sim_.get("dio.out0") + sim_.get("dio.out1"), "1\n0\n");

    // A later command cancels a pulse: this one would last an hour.
    ASSERT_EQ(publish(broker_.port(), "lineio/t/output/3/set", "PULSE 3600000"), 0);
    EXPECT_TRUE(live.saw("0 lineio/t/output/3 ON"));
    ASSERT_EQ(publish(broker_.port(), "lineio/t/output/3/set", "OFF"), 0);
    EXPECT_TRUE(logged("output 3: OFF\n"));
    EXPECT_EQ(sim_.get("dio.out2"), "0\n");
    EXPECT_EQ(stop().status, 0);
}

// Each stop signal ends a running pulse: an hour-long one must not outlive
// the bridge because its terminal hung up.
TEST_F(MqttBridge, EveryStopSignalEndsAPulseAndSaysOffline) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sim_.remove("dio.out0");
        Subscriber live(broker_.port(), {"lineio/t/status", "lineio/t/output/1"});
        ASSERT_TRUE(live.ready());
        start({"--writable", "--no-discovery"});
        ASSERT_TRUE(live.saw("0 lineio/t/status online")) << signal;
        ASSERT_EQ(publish(broker_.port(), "lineio/t/output/1/set", "PULSE 3600000"), 0);
        ASSERT_TRUE(live.saw("0 lineio/t/output/1 ON")) << signal;
        bridge_->signal(signal);
        const RunResult stopped = bridge_->finish();
        EXPECT_EQ(stopped.status, 0) << signal << "\n" << stopped.err;
        EXPECT_EQ(sim_.get("dio.out0"), "0\n") << signal;
        EXPECT_TRUE(live.saw("0 lineio/t/status offline")) << signal;
    }
}

// Under nohup a hang-up stays ignored, as in every program: the bridge goes on.
TEST_F(MqttBridge, AHangUpIgnoredAtStartStaysIgnored) {
    Subscriber live(broker_.port(), {"lineio/t/status", "lineio/t/output/1"});
    ASSERT_TRUE(live.ready());
    Lines shell{"-c", "trap '' HUP && exec \"$0\" \"$@\"", MQTT_BIN};
    const Lines args = bridge_args({"--host", "127.0.0.1", "--port", std::to_string(broker_.port()),
                                    "--id", "t", "--writable", "--no-discovery"});
    shell.insert(shell.end(), args.begin(), args.end());
    bridge_ = std::make_unique<Child>("/bin/sh", shell, simulator_env(sim_.path()));
    ASSERT_TRUE(live.saw("0 lineio/t/status online"));
    bridge_->signal(SIGHUP);
    ASSERT_EQ(publish(broker_.port(), "lineio/t/output/1/set", "ON"), 0);
    EXPECT_TRUE(live.saw("0 lineio/t/output/1 ON"));
    EXPECT_EQ(stop().status, 0);
}

TEST_F(MqttBridge, ReadOnlyByDefault) {
    Subscriber live(broker_.port(), {"lineio/t/#", "homeassistant/#"});
    ASSERT_TRUE(live.ready());
    start({});
    ASSERT_TRUE(live.saw("0 lineio/t/status online"));
    ASSERT_EQ(publish(broker_.port(), "lineio/t/output/1/set", "ON"), 0);
    // Home Assistant's "online" after the command: once the bridge has
    // answered it, it has had the command too.
    ASSERT_EQ(publish(broker_.port(), "homeassistant/status", "online"), 0);
    EXPECT_TRUE(live.saw("0 " + discovery("output", 1, false), 2));
    EXPECT_EQ(sim_.get("dio.out0"), "");
    EXPECT_EQ(live.count("0 lineio/t/output/1 ON"), 0U);
    EXPECT_EQ(log().find("output 1: ON"), std::string::npos) << log();
    // A switch left by an earlier writable run is removed.
    EXPECT_TRUE(live.saw("0 homeassistant/switch/t/output1/config "));
}

// Anyone on the broker can publish "online": the configurations go out at
// most once every 10 s, however often it is asked for. Three requests at
// once are answered by one publication 10 s after the one at the connection,
// and nothing after it.
TEST_F(MqttBridge, HomeAssistantsOnlineIsAnsweredAtMostEveryTenSeconds) {
    Subscriber live(broker_.port(), {"lineio/t/status", "homeassistant/#"});
    ASSERT_TRUE(live.ready());
    start({});
    ASSERT_TRUE(live.saw("0 lineio/t/status online"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(publish(broker_.port(), "homeassistant/status", "online"), 0);
    }
    const std::string config = "0 " + discovery("input", 1, false);
    EXPECT_TRUE(live.saw(config, 2));
    std::this_thread::sleep_for(12s);
    EXPECT_EQ(live.count(config), 2U);
    EXPECT_EQ(stop().status, 0);
}

TEST_F(MqttBridge, ARetainedCommandIsNotActedOnAtStart) {
    ASSERT_EQ(publish(broker_.port(), "lineio/t/output/1/set", "ON", true), 0);
    Subscriber live(broker_.port(), {"lineio/t/status"});
    ASSERT_TRUE(live.ready());
    start({"--writable"});
    ASSERT_TRUE(live.saw("0 lineio/t/status online"));
    ASSERT_EQ(publish(broker_.port(), "lineio/t/output/2/set", "ON"), 0);
    EXPECT_TRUE(logged("output 2: ON\n"));
    EXPECT_TRUE(logged("ignored lineio/t/output/1/set 'ON': a retained message is never a "
                       "command\n"));
    EXPECT_EQ(sim_.get("dio.out0"), "");
    EXPECT_EQ(sim_.get("dio.out1"), "1\n");
}

TEST_F(MqttBridge, TheLastWillSaysOfflineWhenTheBridgeIsKilled) {
    Subscriber live(broker_.port(), {"lineio/t/status"});
    ASSERT_TRUE(live.ready());
    start({});
    ASSERT_TRUE(live.saw("0 lineio/t/status online"));
    bridge_->signal(SIGKILL);
    EXPECT_EQ(bridge_->finish().status, 128 + SIGKILL);
    EXPECT_TRUE(live.saw("0 lineio/t/status offline"));
    EXPECT_EQ(retained(broker_.port(), {"lineio/t/status"}, 1), Lines{"lineio/t/status offline"});
}

TEST_F(MqttBridge, ReconnectsAfterTheBrokerRestartsAndRepublishesEverything) {
    start({"--no-discovery"});
    {
        Subscriber live(broker_.port(), {"lineio/t/status"});
        ASSERT_TRUE(live.ready());
        ASSERT_TRUE(live.saw_matching("[01] lineio/t/status online"));
    }
    broker_.stop();
    ASSERT_TRUE(logged("disconnected from 127.0.0.1 port " + std::to_string(broker_.port()) +
                       ": connection lost; reconnecting in 1 s\n"))
        << log();
    sim_.set("dio.in3", "1"); // while the broker is away, or as it comes back
    broker_.start();
    ASSERT_TRUE(broker_.running());
    Subscriber live(broker_.port(), {"lineio/t/status"});
    ASSERT_TRUE(live.ready());
    EXPECT_TRUE(live.saw_matching("[01] lineio/t/status online"));
    const Lines expected{
        "lineio/t/input/1 OFF",  "lineio/t/input/2 OFF",  "lineio/t/input/3 OFF",
        "lineio/t/input/4 ON",   "lineio/t/output/1 OFF", "lineio/t/output/2 OFF",
        "lineio/t/output/3 OFF", "lineio/t/output/4 OFF", "lineio/t/status online"};
    EXPECT_EQ(retained_bridge(expected.size()), expected);
    EXPECT_EQ(stop().status, 0);
}

// A device fault the simulator's state file switches on, and the reason the
// bridge gives for it.
struct DeviceFault {
    const char *name;
    const char *file;
    const char *content;
    const char *reason;
};

void PrintTo(const DeviceFault &c, std::ostream *os) {
    *os << c.name;
}

class MqttDeviceFault : public MqttBridge, public testing::WithParamInterface<DeviceFault> {};

TEST_P(MqttDeviceFault, IsPublishedAndLoggedOnceAndCleared) {
    const DeviceFault &c = GetParam();
    const std::string why = std::string("cannot read /dev/dio: ") + c.reason;
    sim_.set("dio.in0", "1");
    Subscriber live(broker_.port(), {"lineio/t/#"});
    ASSERT_TRUE(live.ready());
    start({"--no-discovery", "--poll-interval", "5ms"});
    ASSERT_TRUE(live.saw("0 lineio/t/status online"));
    sim_.set(c.file, c.content);
    EXPECT_TRUE(live.saw("0 lineio/t/input/1/error " + why));
    EXPECT_TRUE(live.saw("0 lineio/t/output/1/error " + why));
    sim_.remove(c.file);
    EXPECT_TRUE(live.saw("0 lineio/t/output/1/error ", 2)); // cleared at the start, and now
    EXPECT_TRUE(live.saw("0 lineio/t/input/1/error ", 2));
    const RunResult stopped = stop();
    EXPECT_EQ(stopped.status, 0);
    // Once each way, however many reads failed; the states were left alone.
    for (const std::string &line :
         {"\ninput 1: " + why + "\n", std::string("\ninput 1: reads again\n"),
          "\noutput 1: " + why + "\n", std::string("\noutput 1: reads again\n")}) {
        std::size_t count = 0;
        for (std::size_t at = stopped.err.find(line); at != std::string::npos;
             at = stopped.err.find(line, at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, 1U) << line << "\n" << stopped.err;
    }
    EXPECT_EQ(live.count("0 lineio/t/input/1 ON"), 1U);
    EXPECT_EQ(live.count("0 lineio/t/input/1 OFF"), 0U);
    EXPECT_TRUE(live.saw("0 lineio/t/status offline"));
    EXPECT_EQ(live.count("0 lineio/t/status offline"), 1U); // only at the stop
}

const DeviceFault kDeviceFaults[] = {
    {"refused", "dio.refuse", "", "Input/output error"},
    {"odd_level", "dio.odd", "7", "the driver reported level 7, not 0 or 1"},
};

INSTANTIATE_TEST_SUITE_P(Table, MqttDeviceFault, testing::ValuesIn(kDeviceFaults), CaseName());

// The queue's open says only EIO; the bridge names the level, as it does later.
TEST_F(MqttBridge, AnOddLevelAtStartIsNamed) {
    sim_.set("dio.odd", "7");
    start({"--no-discovery"});
    EXPECT_TRUE(logged("input 1: cannot read /dev/dio: the driver reported level 7, not 0 or 1\n"))
        << log();
    EXPECT_EQ(stop().status, 0);
}

// Commands still pouring in while the bridge stops: none may drive an output
// once the pulses have ended and the safe outputs are applied.
TEST_F(MqttBridge, CommandsArrivingDuringTheStopAreNotCarriedOut) {
    const std::string record = sim_.path() + "/pulses";
    Subscriber live(broker_.port(), {"lineio/t/#"});
    ASSERT_TRUE(live.ready());
    start({"--writable", "--no-discovery", "--safe-outputs", "0000", "--pulse-file", record});
    ASSERT_TRUE(live.saw("0 lineio/t/status online"));
    const std::string commands = sim_.path() + "/commands";
    {
        std::ofstream flood(commands);
        for (int i = 0; i < 3000; ++i) {
            flood << "PULSE 3600000\n";
        }
    }
    Lines pour{"-c", "exec /usr/bin/mosquitto_pub \"$@\" -t lineio/t/output/2/set -l < " + commands,
               "mosquitto_pub"};
    const Lines client = client_args(broker_.port(), {});
    pour.insert(pour.end(), client.begin(), client.end());
    Child pouring("/bin/sh", pour, Lines{});
    ASSERT_TRUE(logged("output 2: PULSE 3600000 ms\n"));
    const RunResult stopped = stop();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(outputs(), "0000");
    std::ifstream left(record);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(left), {}), "----\n");
}

// A command the device refuses leaves a running pulse to end as it would
// have: the refused OFF must not leave the output on for good.
TEST_F(MqttBridge, ARefusedCommandLeavesARunningPulseToEnd) {
    Subscriber live(broker_.port(), {"lineio/t/#"});
    ASSERT_TRUE(live.ready());
    start({"--writable", "--no-discovery"});
    ASSERT_TRUE(live.saw("0 lineio/t/status online"));
    ASSERT_EQ(publish(broker_.port(), "lineio/t/output/1/set", "PULSE 3000"), 0);
    ASSERT_TRUE(live.saw("0 lineio/t/output/1 ON"));
    sim_.set("dio.refuse", "");
    ASSERT_EQ(publish(broker_.port(), "lineio/t/output/1/set", "OFF"), 0);
    ASSERT_TRUE(logged("output 1: command not carried out: cannot drive /dev/dio: "
                       "Input/output error\n"));
    sim_.remove("dio.refuse");
    EXPECT_TRUE(logged("output 1: pulse ended\n"));
    EXPECT_EQ(outputs(), "0000");
    EXPECT_EQ(stop().status, 0);
}

TEST_F(MqttBridge, CredentialsFromAFileOfTheOwnerOnly) {
    sim_.set("credentials", "bridge\ns3cret\n");
    const std::string file = sim_.path() + "/credentials";
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    const RunResult readable = run_simulated(
        MQTT_BIN, {"--id", "t", "--port", std::to_string(broker_.port()), "--credentials", file},
        sim_.path());
    EXPECT_EQ(readable.status, 1);
    EXPECT_EQ(readable.err,
              "lineio-mqtt: --credentials '" + file +
                  "': readable by its group or others (mode 644): make it readable by its owner "
                  "only (chmod 600)\n");
    EXPECT_EQ(readable.out, "");

    // The broker takes only UTF-8: the file is named, not the client set-up.
    sim_.set("credentials", "bridge\xff\ns3cret\n");
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    const RunResult not_utf8 = run_simulated(
        MQTT_BIN, {"--id", "t", "--port", std::to_string(broker_.port()), "--credentials", file},
        sim_.path());
    EXPECT_EQ(not_utf8.status, 1);
    EXPECT_EQ(not_utf8.err.rfind(
                  "lineio-mqtt: --credentials '" + file + "': the user name: Malformed UTF-8\n", 0),
              0U)
        << not_utf8.err;
}

// A peer that takes the connection and never answers is given up after the
// keepalive, with a reason, and tried again.
TEST(MqttBridgeMute, APeerThatNeverAnswersIsGivenUpAfterTheKeepalive) {
    SimDir sim;
    sim.set("nolog", "");
    // Listening without accepting: the kernel completes the handshake.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    const bool listening = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), size) == 0 &&
                           listen(fd, 8) == 0 &&
                           getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0;
    if (!listening) {
        ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    const std::string port = std::to_string(ntohs(address.sin_port));
    Child bridge(MQTT_BIN, bridge_args({"--id", "t", "--host", "127.0.0.1", "--port", port}),
                 simulator_env(sim.path()));
    const std::string log = bridge.wait_for_err_lines(2, 30s + kLong);
    EXPECT_NE(log.find("\ncannot connect to 127.0.0.1 port " + port +
                       ": no answer within the keepalive; next try in 1 s\n"),
              std::string::npos)
        << log;
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.finish().status, 0);
    close(fd);
}

// A test's own socket, closed on every way out of the test.
class OwnedFd {
  public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// A peer that answers the CONNECT with a packet no broker sends: the reason
// reads as part of the line.
TEST(MqttBridgeGarbage, APeerSpeakingGarbageIsSaidAndLeft) {
    SimDir sim;
    sim.set("nolog", "");
    const OwnedFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = listener.get();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_TRUE(fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), size) == 0 &&
                listen(fd, 8) == 0 &&
                getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        << std::strerror(errno);
    const std::string port = std::to_string(ntohs(address.sin_port));
    Child bridge(MQTT_BIN, bridge_args({"--id", "t", "--host", "127.0.0.1", "--port", port}),
                 simulator_env(sim.path()));
    pollfd waiting{fd, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 30000), 1);
    const OwnedFd accepted(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    const int peer = accepted.get();
    ASSERT_GE(peer, 0);
    char connect_packet[256];
    EXPECT_GT(read(peer, connect_packet, sizeof connect_packet), 0);
    const unsigned char garbage[] = {0xf0, 0x00}; // a reserved packet type
    EXPECT_EQ(write(peer, garbage, sizeof garbage), 2);
    const std::string log = bridge.wait_for_err_lines(2, kLong);
    EXPECT_NE(log.find("\ncannot connect to 127.0.0.1 port " + port +
                       ": A network protocol error occurred when communicating with the broker; "
                       "next try in 1 s\n"),
              std::string::npos)
        << log;
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.finish().status, 0);
}

TEST(MqttBridgeAuth, AcceptedWithTheRightPasswordAndStoppedByAWrongOne) {
    SimDir sim;
    sim.set("nolog", "");
    const SimDir secrets;
    const std::string passwords = secrets.path() + "/passwords";
    ASSERT_EQ(run_program("/usr/bin/mosquitto_passwd", {"-c", "-b", passwords, "bridge", "s3cret"})
                  .status,
              0);
    chmod(passwords.c_str(), 0600);
    Broker broker("allow_anonymous false\npassword_file " + passwords + "\n");
    ASSERT_TRUE(broker.running());
    const std::string file = secrets.path() + "/credentials";
    const auto bridge = [&](const std::string &password) {
        secrets.set("credentials", "bridge\n" + password + "\n");
        chmod(file.c_str(), 0600);
        return std::make_unique<Child>(
            MQTT_BIN,
            bridge_args({"--id", "t", "--host", "127.0.0.1", "--port",
                         std::to_string(broker.port()), "--credentials", file}),
            simulator_env(sim.path()));
    };
    {
        const auto good = bridge("s3cret");
        const std::string log = good->wait_for_err_lines(2, kLong);
        EXPECT_NE(log.find("\nconnected to 127.0.0.1 port "), std::string::npos) << log;
        good->signal(SIGTERM);
        EXPECT_EQ(good->finish().status, 0);
    }
    const auto wrong = bridge("guess");
    const RunResult refused = wrong->finish(kLong);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("refused the connection: Connection Refused: not authorised.\n"
                               "stopped: cannot go on\n"),
              std::string::npos)
        << refused.err;
}

// The unit's ExecStopPost= as systemd runs it: ${SAFE_OUTPUTS} one word, %t
// the runtime directories' root (here the simulator's directory).
RunResult run_stop_command(const std::string &pattern, const std::string &runtime) {
    std::ifstream unit(MQTT_UNIT);
    std::string line;
    while (std::getline(unit, line) && line.rfind("ExecStopPost=", 0) != 0) {
    }
    Lines words;
    std::istringstream text(line.substr(std::strlen("ExecStopPost=")));
    for (std::string word; text >> word;) {
        if (word == "${SAFE_OUTPUTS}") {
            word = pattern;
        } else if (word.rfind("@BINDIR@/", 0) == 0) {
            word = MQTT_BIN;
        }
        for (auto at = word.find("%t"); at != std::string::npos; at = word.find("%t")) {
            word.replace(at, 2, runtime);
        }
        words.push_back(word);
    }
    if (words.empty()) {
        return {"", "the unit has no ExecStopPost=", -1};
    }
    const std::string program = words.front();
    words.erase(words.begin());
    return run_simulated(program, words, runtime);
}

enum class Way { term, interrupt, hangup, refusal, poll_failure, kill };

struct WayOut {
    const char *name;
    Way way;
    bool pulse; // a pulse on output 1 runs at the exit; otherwise output 1 is ON
    int status;
};

void PrintTo(const WayOut &c, std::ostream *os) {
    *os << c.name;
}

class MqttWayOut : public MqttBridge, public testing::WithParamInterface<WayOut> {};

// The safe outputs leave output 1 alone and drive output 2 on: a pulse on
// output 1 ends low whichever way the bridge goes, an ON stays ON, and output
// 2 is on again after each exit even though something drove it off.
TEST_P(MqttWayOut, APulseEndsLowAndTheSafeOutputsAreApplied) {
    const WayOut &c = GetParam();
    ASSERT_EQ(mkdir((sim_.path() + "/lineio-mqtt").c_str(), 0700), 0);
    const std::string record = "lineio-mqtt/pulses";
    Subscriber live(broker_.port(), {"lineio/t/status", "lineio/t/output/1"});
    ASSERT_TRUE(live.ready());
    const std::string poll_fails = sim_.path() + "/poll-fails";
    start({"--writable", "--no-discovery", "--safe-outputs", "-1--", "--pulse-file",
           sim_.path() + "/" + record},
          c.way == Way::poll_failure ? FAILING_POLL_PRELOAD : "",
          {"LINEIO_TEST_POLL_FAILS=" + poll_fails});
    ASSERT_TRUE(live.saw("0 lineio/t/status online"));
    EXPECT_EQ(outputs(), "0100"); // applied at start
    ASSERT_EQ(publish(broker_.port(), "lineio/t/output/1/set", c.pulse ? "PULSE 3600000" : "ON"),
              0);
    ASSERT_TRUE(live.saw("0 lineio/t/output/1 ON"));
    EXPECT_EQ(sim_.get(record), c.pulse ? "0---\n" : "----\n");
    sim_.set("dio.out1", "0");

    switch (c.way) {
    case Way::term:
        bridge_->signal(SIGTERM);
        break;
    case Way::interrupt:
        bridge_->signal(SIGINT);
        break;
    case Way::hangup:
        bridge_->signal(SIGHUP);
        break;
    case Way::refusal: {
        // The broker comes back refusing anonymous clients: for good.
        const std::string passwords = broker_.dir() + "/passwords";
        ASSERT_EQ(
            run_program("/usr/bin/mosquitto_passwd", {"-c", "-b", passwords, "other", "x"}).status,
            0);
        chmod(passwords.c_str(), 0600);
        broker_.stop();
        broker_.reconfigure("allow_anonymous false\npassword_file " + passwords + "\n");
        broker_.start();
        ASSERT_TRUE(broker_.running());
        break;
    }
    case Way::poll_failure:
        sim_.set("poll-fails", "");
        break;
    case Way::kill:
        bridge_->signal(SIGKILL);
        break;
    }
    const RunResult ended = bridge_->finish(kLong);
    EXPECT_EQ(ended.status, c.status) << ended.err;
    if (c.way == Way::kill) {
        EXPECT_EQ(outputs(), "1000"); // nothing ran at the kill
        const RunResult stopped = run_stop_command("-1--", sim_.path());
        EXPECT_EQ(stopped.status, 0) << stopped.err;
        EXPECT_EQ(stopped.err, std::string(c.pulse ? "lineio-mqtt: output 1: the pulse cut short "
                                                     "ended\n"
                                                   : "") +
                                   "lineio-mqtt: safe outputs -1-- applied\n");
        EXPECT_EQ(sim_.get(record), ""); // gone once every pulse ended
    } else {
        EXPECT_NE(ended.err.find("\nsafe outputs -1-- applied at stop\n"), std::string::npos)
            << ended.err;
        EXPECT_EQ(ended.err.find("pulse ended") != std::string::npos, c.pulse) << ended.err;
        EXPECT_EQ(sim_.get(record), "----\n");
    }
    EXPECT_EQ(outputs(), c.pulse ? "0100" : "1100");
}

const WayOut kWaysOut[] = {
    {"term_pulse", Way::term, true, 0},
    {"term_on", Way::term, false, 0},
    {"int_pulse", Way::interrupt, true, 0},
    {"int_on", Way::interrupt, false, 0},
    {"hup_pulse", Way::hangup, true, 0},
    {"hup_on", Way::hangup, false, 0},
    {"refusal_pulse", Way::refusal, true, 1},
    {"refusal_on", Way::refusal, false, 1},
    {"poll_failure_pulse", Way::poll_failure, true, 1},
    {"poll_failure_on", Way::poll_failure, false, 1},
    {"kill_then_stop_command_pulse", Way::kill, true, 128 + SIGKILL},
    {"kill_then_stop_command_on", Way::kill, false, 128 + SIGKILL},
};

INSTANTIATE_TEST_SUITE_P(Table, MqttWayOut, testing::ValuesIn(kWaysOut), CaseName());

// Restarted after a crash without the stop command, the bridge ends the
// pulse the crash cut short before it publishes the output's state.
TEST_F(MqttBridge, ARestartEndsAPulseCutShortAndNeverPublishesItOn) {
    const std::string record = sim_.path() + "/pulses";
    const Lines args{"--writable", "--no-discovery", "--pulse-file", record};
    {
        Subscriber live(broker_.port(), {"lineio/t/output/1"});
        ASSERT_TRUE(live.ready());
        start(args);
        ASSERT_TRUE(live.saw("0 lineio/t/output/1 OFF"));
        ASSERT_EQ(publish(broker_.port(), "lineio/t/output/1/set", "PULSE 3600000"), 0);
        ASSERT_TRUE(live.saw("0 lineio/t/output/1 ON"));
        bridge_->signal(SIGKILL);
        bridge_->finish();
    }
    EXPECT_EQ(sim_.get("dio.out0"), "1\n");
    Subscriber live(broker_.port(), {"lineio/t/output/1", "lineio/t/status"});
    ASSERT_TRUE(live.ready());
    ASSERT_TRUE(live.saw("1 lineio/t/output/1 ON")); // left by the killed bridge
    start(args);
    ASSERT_TRUE(live.saw("0 lineio/t/status online"));
    EXPECT_EQ(live.count("0 lineio/t/output/1 OFF"), 1U);
    EXPECT_EQ(live.count("0 lineio/t/output/1 ON"), 0U);
    EXPECT_EQ(retained(broker_.port(), {"lineio/t/output/1"}, 1), Lines{"lineio/t/output/1 OFF"});
    EXPECT_EQ(sim_.get("dio.out0"), "0\n");
    EXPECT_TRUE(logged("output 1: a pulse cut short by an earlier exit ended\n"));
    EXPECT_EQ(sim_.get("pulses"), "----\n");
    EXPECT_EQ(stop().status, 0);
}

// The service's stop command with a pulse record it cannot use: the record
// is named and kept, and the safe outputs are applied all the same.
TEST(MqttApplyOnly, ARecordItCannotUseStillLeavesTheOutputsSafe) {
    struct Spoilt {
        const char *name;
        void (*make)(const std::string &path);
        std::string why;
    };
    const Spoilt cases[] = {
        {"garbled", [](const std::string &path) { std::ofstream(path) << "garbage\n"; },
         "not a record of running pulses"},
        {"pipe", [](const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
         "not a regular file"},
    };
    for (const Spoilt &spoilt : cases) {
        SCOPED_TRACE(spoilt.name);
        SimDir sim;
        sim.set("nolog", "");
        sim.set("dio.out0", "1");
        sim.set("dio.out3", "1");
        const std::string record = sim.path() + "/pulses";
        spoilt.make(record);
        const RunResult run = run_simulated(
            MQTT_BIN, {"--apply-safe-outputs", "00--", "--pulse-file", record}, sim.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "lineio-mqtt: --pulse-file '" + record + "': " + spoilt.why +
                               "\nlineio-mqtt: safe outputs 00-- applied\n");
        EXPECT_EQ(sim.get("dio.out0"), "0\n");
        EXPECT_EQ(sim.get("dio.out3"), "1"); // left alone, as set
        EXPECT_EQ(access(record.c_str(), F_OK), 0) << "the record is kept for a look";
    }
}

// A record that is not a regular file is refused at start, before anything
// drives the outputs.
TEST_F(MqttBridge, APulseRecordThatIsNoFileIsRefusedAtStart) {
    const std::string record = sim_.path() + "/pulses";
    ASSERT_EQ(mkfifo(record.c_str(), 0600), 0);
    start({"--writable", "--pulse-file", record});
    const RunResult run = bridge_->finish();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("lineio-mqtt: --pulse-file '" + record + "': not a regular file\n", 0),
              0U)
        << run.err;
}

// Only with --offline-safe does a broker lost change the outputs; once it
// is back, the states are published as they are.
TEST_F(MqttBridge, TheLinkWatchdogAppliesTheSafeOutputsWhenTheBrokerStaysAway) {
    start({"--writable", "--no-discovery", "--safe-outputs", "0--1", "--offline-safe", "1"});
    {
        Subscriber live(broker_.port(), {"lineio/t/#"});
        ASSERT_TRUE(live.ready());
        ASSERT_TRUE(live.saw_matching("[01] lineio/t/status online"));
        ASSERT_EQ(publish(broker_.port(), "lineio/t/output/1/set", "ON"), 0);
        ASSERT_TRUE(live.saw("0 lineio/t/output/1 ON"));
        sim_.set("dio.out3", "0");
        ASSERT_TRUE(live.saw("0 lineio/t/output/4 OFF"));
    }
    EXPECT_EQ(outputs(), "1000");
    broker_.stop();
    EXPECT_TRUE(logged("safe outputs 0--1 applied after 1 s without the broker\n"));
    EXPECT_EQ(outputs(), "0001");
    broker_.start();
    ASSERT_TRUE(broker_.running());
    Subscriber live(broker_.port(), {"lineio/t/status"});
    ASSERT_TRUE(live.ready());
    ASSERT_TRUE(live.saw_matching("[01] lineio/t/status online"));
    const Lines expected{"lineio/t/output/1 OFF", "lineio/t/output/4 ON"};
    EXPECT_EQ(retained(broker_.port(), {"lineio/t/output/1", "lineio/t/output/4"}, 2), expected);
    const RunResult stopped = stop();
    EXPECT_EQ(stopped.status, 0);
    // Once for the one time the broker went away.
    std::size_t count = 0;
    for (auto at = stopped.err.find("without the broker"); at != std::string::npos;
         at = stopped.err.find("without the broker", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1U) << stopped.err;
}

TEST_F(MqttBridge, WithoutTheLinkWatchdogABrokerLostLeavesTheOutputsAlone) {
    start({"--writable", "--no-discovery", "--safe-outputs", "0000"});
    {
        Subscriber live(broker_.port(), {"lineio/t/#"});
        ASSERT_TRUE(live.ready());
        ASSERT_TRUE(live.saw_matching("[01] lineio/t/status online"));
        ASSERT_EQ(publish(broker_.port(), "lineio/t/output/2/set", "ON"), 0);
        ASSERT_TRUE(live.saw("0 lineio/t/output/2 ON"));
    }
    broker_.stop();
    // Two failed attempts later (1 s, then 2 s), a watchdog of 1 s would have tripped.
    ASSERT_TRUE(logged("next try in 2 s\n"));
    EXPECT_EQ(outputs(), "0100");
    const RunResult stopped = stop();
    EXPECT_EQ(stopped.err.find("without the broker"), std::string::npos) << stopped.err;
    EXPECT_EQ(outputs(), "0000"); // applied at the stop
}

// A broker that goes silent with the connection open, as behind a pulled
// cable or a dead router: the safe outputs come at most 1.5 × S + 1 s after
// the last thing heard from it, which is no later than its stop here. Once
// it answers again, the bridge connects again.
TEST_F(MqttBridge, TheLinkWatchdogNoticesABrokerGoneSilent) {
    const std::string at = "127.0.0.1 port " + std::to_string(broker_.port());
    start({"--no-discovery", "--safe-outputs", "0---", "--offline-safe", "2"});
    ASSERT_TRUE(logged("connected to " + at + "\n"));
    sim_.set("dio.out0", "1");
    const auto silent_from = std::chrono::steady_clock::now();
    broker_.signal(SIGSTOP);
    EXPECT_TRUE(eventually([&] { return outputs() == "0000"; }, kLong));
    EXPECT_LE(std::chrono::steady_clock::now() - silent_from, 4s);
    EXPECT_TRUE(logged("disconnected from " + at + ": no answer for 3 s; reconnecting in 1 s\n"));
    EXPECT_TRUE(logged("safe outputs 0--- applied after 2 s without the broker\n"));
    broker_.signal(SIGCONT);
    EXPECT_TRUE(eventually(
        [&] {
            const std::string now = log();
            const auto first = now.find("connected to " + at + "\n");
            return first != std::string::npos &&
                   now.find("connected to " + at + "\n", first + 1) != std::string::npos;
        },
        kLong))
        << log();
    EXPECT_EQ(stop().status, 0);
}

// Connections the broker saw in its log.
std::size_t connections_seen(const Broker &broker, const std::string &what) {
    std::ifstream log(broker.dir() + "/log");
    std::size_t count = 0;
    for (std::string line; std::getline(log, line);) {
        count += line.find(what) != std::string::npos ? 1U : 0U;
    }
    return count;
}

// Over a fixed time, attempts that fail at once are spaced 1, 2, 4, 8 s...
// apart: 5 in 16 s. A slower machine makes fewer, never more.
TEST_F(MqttBridge, AFailedTlsHandshakeBacksOffAndSaysWhy) {
    const std::string ca = sim_.path() + "/ca.pem";
    ASSERT_EQ(run_program("/usr/bin/openssl",
                          {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                           sim_.path() + "/ca.key", "-out", ca, "-days", "2", "-subj", "/CN=t"})
                  .status,
              0);
    start({"--no-discovery", "--cafile", ca}); // a plain listener
    std::this_thread::sleep_for(16s);
    const std::size_t attempts = connections_seen(broker_, "New connection from");
    EXPECT_GE(attempts, 2U);
    EXPECT_LE(attempts, 6U);
    const RunResult stopped = stop();
    EXPECT_EQ(stopped.status, 0);
    EXPECT_NE(stopped.err.find(": TLS handshake failed: "), std::string::npos) << stopped.err;
    EXPECT_NE(stopped.err.find("; next try in 8 s\n"), std::string::npos) << stopped.err;
}

// Two bridges with one id knock each other off; each attempt doubles the
// wait of the one knocked off, so they do so ever less often, and each says
// the likely cause once.
TEST_F(MqttBridge, TwoBridgesWithOneIdBackOffAndSayWhy) {
    start({"--no-discovery"});
    ASSERT_TRUE(logged("connected to 127.0.0.1"));
    Child other(MQTT_BIN,
                bridge_args({"--host", "127.0.0.1", "--port", std::to_string(broker_.port()),
                             "--id", "t", "--no-discovery"}),
                simulator_env(sim_.path()));
    std::this_thread::sleep_for(20s);
    // At 0 and 0.1 s, then 1, 2, 4, 6, 10, 14 s: 8 in 20 s; a busy machine makes fewer.
    const std::size_t attempts = connections_seen(broker_, "New client connected from");
    EXPECT_GE(attempts, 4U);
    EXPECT_LE(attempts, 10U);
    other.signal(SIGTERM);
    const RunResult second = other.finish();
    const RunResult first = stop();
    for (const RunResult &bridge : {first, second}) {
        const std::string cause = "the likely cause is another client with the id lineio-t";
        const auto at = bridge.err.find(cause);
        EXPECT_NE(at, std::string::npos) << bridge.err;
        EXPECT_EQ(bridge.err.find(cause, at + 1), std::string::npos) << bridge.err;
    }
}

// A slow name server holds up nothing: the link watchdog trips while the
// name is looked up, and a stop comes at once.
TEST_F(MqttBridge, ASlowNameServerNeverHoldsTheLoop) {
    const Lines slow{"LINEIO_TEST_SLOW_HOST=broker.test", "LINEIO_TEST_SLOW_MS=8000"};
    Lines args{"--host",
               "broker.test",
               "--port",
               std::to_string(broker_.port()),
               "--id",
               "t",
               "--no-discovery",
               "--safe-outputs",
               "0000",
               "--offline-safe",
               "1"};
    Lines env = simulator_env(sim_.path());
    env.back() += std::string(":") + SLOW_LOOKUP_PRELOAD;
    env.insert(env.end(), slow.begin(), slow.end());
    sim_.set("dio.out0", "1");
    bridge_ = std::make_unique<Child>(MQTT_BIN, bridge_args(args), env);
    ASSERT_TRUE(logged("safe outputs 0000 applied at start\n"));
    sim_.set("dio.out0", "1");
    EXPECT_TRUE(logged("safe outputs 0000 applied after 1 s without the broker\n"));
    EXPECT_EQ(log().find("connected to"), std::string::npos) << log();
    EXPECT_EQ(outputs(), "0000");
    EXPECT_TRUE(logged("connected to broker.test port " + std::to_string(broker_.port()) + "\n"));
    EXPECT_EQ(stop().status, 0);

    // Stopped while it looks the name up, for a minute.
    env.back() = "LINEIO_TEST_SLOW_MS=60000";
    bridge_ = std::make_unique<Child>(MQTT_BIN, bridge_args(args), env);
    ASSERT_TRUE(logged("safe outputs 0000 applied at start\n"));
    const RunResult stopped = stop(); // within finish()'s 20 s
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.err.find("connected"), std::string::npos) << stopped.err;
}

// A broker with TLS on loopback, its certificate for "localhost", and the
// bridge's own certificate, each its own authority.
class MqttTls : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(access("/usr/bin/openssl", X_OK), 0)
            << "the tests make certificates with openssl";
        sim_.set("nolog", "");
        make_certificate("broker", "/CN=localhost", "subjectAltName=DNS:localhost");
        make_certificate("other", "/CN=other", "subjectAltName=DNS:other");
        make_certificate("bridge", "/CN=bridge", "extendedKeyUsage=clientAuth");
        // The bridge takes a key only from a file of its owner's alone.
        for (const char *key : {"/other.key", "/bridge.key"}) {
            chmod((dir_.path() + key).c_str(), 0600);
        }
        broker_ = std::make_unique<Broker>("certfile " + dir_.path() + "/broker.pem\nkeyfile " +
                                               dir_.path() + "/broker.key\nallow_anonymous true\n" +
                                               broker_config(),
                                           broker_env());
        ASSERT_TRUE(broker_->running());
    }
    // More of the broker's configuration and environment.
    virtual std::string broker_config() const { return ""; }
    virtual Lines broker_env() const { return {}; }
    void make_certificate(const std::string &name, const std::string &subject,
                          const std::string &extension) {
        const std::string base = dir_.path() + "/" + name;
        ASSERT_EQ(
            run_program("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                             "-keyout", base + ".key", "-out", base + ".pem",
                                             "-days", "2", "-subj", subject, "-addext", extension})
                .status,
            0);
        chmod((base + ".key").c_str(), 0644); // the broker may run as another user
    }
    Lines args(const std::string &host, const Lines &tls) const {
        Lines all{"--host", host, "--port",        std::to_string(broker_->port()),
                  "--id",   "t",  "--no-discovery"};
        all.insert(all.end(), tls.begin(), tls.end());
        return bridge_args(all);
    }

    SimDir dir_;
    SimDir sim_;
    std::unique_ptr<Broker> broker_;
};

struct Handshake {
    const char *name;
    const char *host;
    const char *trusted; // the certificate --cafile names
    const char *logged;  // after "<host> port <port>"
};

void PrintTo(const Handshake &c, std::ostream *os) {
    *os << c.name;
}

class MqttTlsHandshake : public MqttTls, public testing::WithParamInterface<Handshake> {};

TEST_P(MqttTlsHandshake, SaysWhyTheBrokersCertificateIsRefused) {
    const Handshake &c = GetParam();
    Child bridge(MQTT_BIN, args(c.host, {"--cafile", dir_.path() + "/" + c.trusted}),
                 simulator_env(sim_.path()));
    const std::string expected =
        std::string(c.host) + " port " + std::to_string(broker_->port()) + c.logged;
    const std::string log = bridge.wait_for_err_lines(2, kLong); // "bridging ...", then this
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.finish().status, 0);
}

const Handshake kHandshakes[] = {
    {"trusted_by_name", "localhost", "broker.pem", "\n"},
    {"unknown_authority", "localhost", "other.pem",
     ": TLS handshake failed: the broker's certificate: self-signed certificate; next try in 1 "
     "s\n"},
    {"name_mismatch", "127.0.0.1", "broker.pem",
     ": TLS handshake failed: the broker's certificate: IP address mismatch; next try in 1 s\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, MqttTlsHandshake, testing::ValuesIn(kHandshakes), CaseName());

struct ClientCertificate {
    const char *name;
    bool tls12;         // the broker speaks TLS 1.2 at most; 1.3 otherwise
    const char *given;  // the certificate and key --cert and --key name; null: none
    const char *logged; // after "localhost port <port>"
};

void PrintTo(const ClientCertificate &c, std::ostream *os) {
    *os << c.name;
}

// A broker that asks for a client certificate and trusts the bridge's.
class MqttClientCertificate : public MqttTls,
                              public testing::WithParamInterface<ClientCertificate> {
  protected:
    std::string broker_config() const override {
        return "require_certificate true\ncafile " + dir_.path() + "/bridge.pem\n";
    }
    // The system's OpenSSL settings are the broker's: this one caps its TLS.
    Lines broker_env() const override {
        if (!GetParam().tls12) {
            return {};
        }
        dir_.set("tls12.cnf", "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n"
                              "system_default = tls\n[tls]\nMaxProtocol = TLSv1.2\n");
        return {"OPENSSL_CONF=" + dir_.path() + "/tls12.cnf"};
    }
};

// TLS 1.3 asks for the certificate after the client has finished its part
// of the handshake, TLS 1.2 within it: either way the log names the cause.
TEST_P(MqttClientCertificate, IsGivenOrItsAbsenceNamed) {
    const ClientCertificate &c = GetParam();
    Lines tls{"--cafile", dir_.path() + "/broker.pem"};
    if (c.given != nullptr) {
        const std::string base = dir_.path() + "/" + c.given;
        tls.insert(tls.end(), {"--cert", base + ".pem", "--key", base + ".key"});
    }
    Child bridge(MQTT_BIN, args("localhost", tls), simulator_env(sim_.path()));
    const std::string expected =
        "localhost port " + std::to_string(broker_->port()) + std::string(c.logged);
    const std::string log = bridge.wait_for_err_lines(2, kLong); // "bridging ...", then this
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.finish().status, 0);
}

const std::string kNoCertificate = ": TLS handshake failed: the broker asks for a client "
                                   "certificate: give one with --cert and --key; next try in 1 s\n";

const ClientCertificate kClientCertificates[] = {
    {"given", false, "bridge", "\n"},
    {"given_tls12", true, "bridge", "\n"},
    {"missing", false, nullptr, kNoCertificate.c_str()},
    {"missing_tls12", true, nullptr, kNoCertificate.c_str()},
};

INSTANTIATE_TEST_SUITE_P(Table, MqttClientCertificate, testing::ValuesIn(kClientCertificates),
                         CaseName());

struct TlsFile {
    const char *name;
    const char *option;
    const char *path;    // under the test's directory; "" for the directory itself
    const char *content; // written to it unless null
    const char *message; // after "lineio-mqtt: <option> '<path>': "; <dir> is the directory
    mode_t mode = 0;     // given to it unless 0
};

void PrintTo(const TlsFile &c, std::ostream *os) {
    *os << c.name;
}

class MqttTlsFiles : public MqttTls, public testing::WithParamInterface<TlsFile> {
  protected:
    void SetUp() override {
        MqttTls::SetUp();
        const std::string key = dir_.path() + "/locked.key";
        ASSERT_EQ(
            run_program("/usr/bin/openssl", {"pkey", "-in", dir_.path() + "/bridge.key", "-aes256",
                                             "-passout", "pass:secret", "-out", key})
                .status,
            0);
        chmod(key.c_str(), 0600);
    }
};

// Checked before anything else: exit 1 naming the file and why. A
// certificate or key goes with the bridge's other one, and with --cafile.
TEST_P(MqttTlsFiles, AreCheckedAtStart) {
    const TlsFile &c = GetParam();
    if (c.content != nullptr) {
        dir_.set(c.path, c.content);
    }
    const std::string path = *c.path == '\0' ? dir_.path() : dir_.path() + "/" + c.path;
    if (c.mode != 0) {
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    }
    Lines tls{"--safe-outputs", "0000", c.option, path};
    const std::string option = c.option;
    if (option == "--cert" || option == "--key") {
        const bool cert = option == "--cert";
        tls.insert(tls.end(),
                   {cert ? "--key" : "--cert", dir_.path() + (cert ? "/bridge.key" : "/bridge.pem"),
                    "--cafile", dir_.path() + "/broker.pem"});
    }
    sim_.set("dio.out0", "1\n");
    const RunResult run = run_simulated(MQTT_BIN, args("localhost", tls), sim_.path());
    std::string message = c.message;
    if (const auto at = message.find("<dir>"); at != std::string::npos) {
        message.replace(at, 5, dir_.path());
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("lineio-mqtt: " + option + " '" + path + "': " + message + "\n", 0), 0U)
        << run.err;
    EXPECT_EQ(sim_.get("dio.out0"), "1\n"); // nothing driven
}

const TlsFile kTlsFiles[] = {
    {"cafile_missing", "--cafile", "none.pem", nullptr, "No such file or directory"},
    {"cafile_empty", "--cafile", "empty.pem", "", "holds no PEM certificate"},
    {"cafile_garbage", "--cafile", "garbage.pem", "-----BEGIN CERTIFICATE-----\nxyz\n",
     "holds no PEM certificate"},
    {"cafile_directory", "--cafile", "", nullptr, "a directory: give it with --capath"},
    {"capath_missing", "--capath", "none", nullptr, "No such file or directory"},
    {"capath_a_file", "--capath", "broker.pem", nullptr, "Not a directory"},
    {"capath_not_hashed", "--capath", "", nullptr,
     "holds no certificate under its hash's name (run openssl rehash on it)"},
    {"cert_missing", "--cert", "none.pem", nullptr, "No such file or directory"},
    {"cert_directory", "--cert", "", nullptr, "not a regular file"},
    {"cert_garbage", "--cert", "garbage.pem", "-----BEGIN CERTIFICATE-----\nxyz\n",
     "holds no PEM certificate"},
    {"cert_a_key", "--cert", "bridge.key", nullptr, "holds no PEM certificate"},
    {"key_missing", "--key", "none.key", nullptr, "No such file or directory"},
    {"key_directory", "--key", "", nullptr, "not a regular file"},
    {"key_group_readable", "--key", "bridge.key", nullptr,
     "readable by its group or others (mode 640): make it readable by its owner only (chmod 600)",
     0640},
    {"key_world_readable", "--key", "bridge.key", nullptr,
     "readable by its group or others (mode 604): make it readable by its owner only (chmod "
     "600)",
     0604},
    {"key_group_writable", "--key", "bridge.key", nullptr,
     "writable or executable by its group or others (mode 620): make it its owner's only "
     "(chmod 600)",
     0620},
    {"key_garbage", "--key", "garbage.key", "-----BEGIN PRIVATE KEY-----\nxyz\n",
     "holds no PEM private key", 0600},
    {"key_a_certificate", "--key", "bridge.pem", nullptr, "holds no PEM private key", 0600},
    {"key_of_another", "--key", "other.key", nullptr,
     "not the key of the certificate in --cert '<dir>/bridge.pem'"},
    {"key_encrypted", "--key", "locked.key", nullptr,
     "encrypted with a passphrase, which a service cannot be given: decrypt it (openssl pkey)"},
};

INSTANTIATE_TEST_SUITE_P(Table, MqttTlsFiles, testing::ValuesIn(kTlsFiles), CaseName());

// At a process's thread limit the log cannot start: the reason is the real one.
TEST_F(MqttBridge, ThreadsRefusedAtStartAreSaid) {
    start({}, NO_THREADS_PRELOAD);
    const RunResult run = bridge_->finish();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "lineio-mqtt: cannot start: Resource temporarily unavailable\n");
}

TEST(MqttBridgeCli, HelpVersionAndUsageErrors) {
    const RunResult help = run_program(MQTT_BIN, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: lineio-mqtt [OPTION]...\n", 0), 0U) << help.out;
    const RunResult version = run_program(MQTT_BIN, {"-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "lineio-mqtt (lineio) 1.0.0\n");
    const RunResult usage = run_program(MQTT_BIN, {"--id", "a.b"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err, "lineio-mqtt: --id 'a.b': must be 1 to 64 letters, digits, '-' or '_'\n");
    EXPECT_EQ(usage.out, "");
}

} // namespace
