// lineio-modbusd as a black box under the preloaded simulator, on loopback
// only: real clients (mbpoll, pymodbus), raw sockets for what they never
// send, the connection policy, and a bounded load.
#include "child.h"
#include "eventually.h"
#include "sim_dir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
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
using Bytes = std::vector<uint8_t>;

// A connected loopback socket, closed with the object.
class Connection {
  public:
    // `receive_room`: the kernel's buffer for what the server sends, when
    // not the default (a client that never reads fills a small one soon).
    explicit Connection(int port, bool v6 = false, int receive_room = 0) {
        fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_room > 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_room, sizeof receive_room);
        }
        sockaddr_storage address{};
        socklen_t size = 0;
        if (v6) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(static_cast<uint16_t>(port));
            in6->sin6_addr = in6addr_loopback;
            size = sizeof *in6;
        } else {
            auto *in4 = reinterpret_cast<sockaddr_in *>(&address);
            in4->sin_family = AF_INET;
            in4->sin_port = htons(static_cast<uint16_t>(port));
            in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            size = sizeof *in4;
        }
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&address), size) == 0;
    }
    ~Connection() { close(fd_); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool connected() const { return connected_; }
    bool send_bytes(const Bytes &bytes) const {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Whatever arrives within the time; empty when nothing did.
    Bytes receive(std::chrono::milliseconds timeout = 5s) const {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) {
            return {};
        }
        uint8_t buffer[512];
        const ssize_t size = recv(fd_, buffer, sizeof buffer, 0);
        return size > 0 ? Bytes(buffer, buffer + size) : Bytes{};
    }
    // True once the server has closed the connection.
    bool closed_by_server(std::chrono::milliseconds timeout = 10s) const {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) {
            return false;
        }
        uint8_t byte = 0;
        return recv(fd_, &byte, 1, 0) <= 0;
    }
    Bytes request(const Bytes &bytes) const { return send_bytes(bytes) ? receive() : Bytes{}; }
    // Sends `bytes` over and over, never reading, until the server ends the
    // connection (true) or the time is up (false).
    bool flood(const Bytes &bytes, std::chrono::milliseconds timeout) const {
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd writable{fd_, POLLOUT, 0};
            if (poll(&writable, 1, 100) == 1) {
                if ((writable.revents & (POLLERR | POLLHUP)) != 0 ||
                    (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN)) {
                    return true;
                }
            }
        }
        return false;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// Read discrete inputs 0..3, transaction `id`, unit `unit`.
Bytes read_inputs(uint8_t id = 1, uint8_t unit = 1) {
    return {0, id, 0, 0, 0, 6, unit, 2, 0, 0, 0, 4};
}

Bytes inputs_answer(uint8_t bits, uint8_t id = 1, uint8_t unit = 1) {
    return {0, id, 0, 0, 0, 4, unit, 2, 1, bits};
}

Bytes exception_answer(uint8_t function, uint8_t code, uint8_t id = 1) {
    return {0, id, 0, 0, 0, 3, 1, static_cast<uint8_t>(function | 0x80U), code};
}

// How the server is started beyond its arguments.
struct Launch {
    std::string shell;   // a shell command run first; it ends in: exec "$0" "$@"
    std::string preload; // a library preloaded after the simulator
    std::vector<std::string> env;
};

class ModbusServer : public testing::Test {
  protected:
    void SetUp() override {
        sim_.set("nolog", "");
        sim_.set("dio.in0", "1");
        sim_.set("dio.in2", "1");
    }
    // Starts the server on a free port and learns which from its log.
    void start(std::vector<std::string> args, const Launch &launch = {}) {
        args.insert(args.end(), {"--port", "0"});
        std::vector<std::string> env = simulator_env(sim_.path());
        if (!launch.preload.empty()) {
            env.back() += ":" + launch.preload; // LD_PRELOAD comes last
        }
        env.insert(env.end(), launch.env.begin(), launch.env.end());
        if (launch.shell.empty()) {
            server_ = std::make_unique<Child>(MODBUSD_BIN, args, env);
        } else {
            args.insert(args.begin(), {"-c", launch.shell, MODBUSD_BIN});
            server_ = std::make_unique<Child>("/bin/sh", args, env);
        }
        // A device fault, if any, is logged before.
        std::smatch match;
        const std::regex listening("listening on .* port ([0-9]+)");
        std::string lines;
        for (std::size_t count = 1; count <= 2 && !std::regex_search(lines, match, listening);
             ++count) {
            lines = server_->wait_for_err_lines(count, 10s);
        }
        ASSERT_TRUE(std::regex_search(lines, match, listening)) << lines;
        port_ = std::stoi(match[1]);
    }
    // The log so far, read from the server's standard error.
    std::string log() {
        const std::string now = server_->wait_for_err_lines(0, 0ms);
        const auto lines = static_cast<std::size_t>(std::count(now.begin(), now.end(), '\n'));
        return server_->wait_for_err_lines(lines + 1, 5ms);
    }
    bool logged(const std::string &text) {
        return eventually([&] { return log().find(text) != std::string::npos; });
    }
    RunResult stop() {
        server_->signal(SIGTERM);
        return server_->finish();
    }
    SimDir sim_;
    std::unique_ptr<Child> server_;
    int port_ = 0;
};

std::string mbpoll(int port, const std::vector<std::string> &args) {
    std::vector<std::string> all{"-m", "tcp", "-0", "-1", "-p", std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    const RunResult run = run_program("/usr/bin/mbpoll", all);
    return run.out + run.err;
}

TEST_F(ModbusServer, MbpollReadsAndIsRefusedWritesUnlessWritable) {
    start({});
    const std::string inputs = mbpoll(port_, {"-t", "1", "-r", "0", "-c", "4", "127.0.0.1"});
    EXPECT_NE(inputs.find("[0]: \t1\n[1]: \t0\n[2]: \t1\n[3]: \t0\n"), std::string::npos) << inputs;
    const std::string write = mbpoll(port_, {"-t", "0", "-r", "1", "127.0.0.1", "1"});
    EXPECT_NE(write.find("Illegal function"), std::string::npos) << write;
    EXPECT_EQ(sim_.get("dio.out1"), "");
    EXPECT_EQ(stop().status, 0);

    start({"--writable"});
    mbpoll(port_, {"-t", "0", "-r", "1", "127.0.0.1", "1", "0", "1"});
    EXPECT_EQ(sim_.get("dio.out1") + sim_.get("dio.out2") + sim_.get("dio.out3"), "1\n0\n1\n");
    const std::string coils = mbpoll(port_, {"-t", "0", "-r", "0", "-c", "4", "127.0.0.1"});
    EXPECT_NE(coils.find("[0]: \t0\n[1]: \t1\n[2]: \t0\n[3]: \t1\n"), std::string::npos) << coils;
}

TEST_F(ModbusServer, PymodbusGetsEveryFunctionAndException) {
    for (const char *mode : {"read-only", "writable"}) {
        start(std::string(mode) == "writable" ? std::vector<std::string>{"--writable"}
                                              : std::vector<std::string>{});
        const RunResult client =
            run_program("/usr/bin/python3", {MODBUS_CLIENT_PY, std::to_string(port_), mode});
        EXPECT_EQ(client.status, 0) << mode << "\n" << client.out << client.err;
        EXPECT_EQ(stop().status, 0);
    }
}

TEST_F(ModbusServer, BrokenFramesCloseTheirConnectionOnly) {
    start({"--idle-timeout", "1"});
    const Connection good(port_);
    const Connection bad_length(port_);
    const Connection garbage(port_);
    const Connection half(port_);
    ASSERT_TRUE(good.connected());
    EXPECT_TRUE(bad_length.send_bytes({0, 1, 0, 0, 0xff, 0xff, 1, 2}));
    EXPECT_TRUE(garbage.send_bytes({'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}));
    EXPECT_TRUE(half.send_bytes({0, 1, 0, 0, 0, 6, 1, 2, 0}));
    EXPECT_TRUE(bad_length.closed_by_server());
    EXPECT_TRUE(garbage.closed_by_server());
    // The half frame waits: the good client is answered meanwhile, at once.
    EXPECT_EQ(good.request(read_inputs(9)), inputs_answer(0b0101, 9));
    EXPECT_TRUE(half.closed_by_server());
    EXPECT_TRUE(logged("idle in the middle of a frame"));
    EXPECT_TRUE(logged("not a Modbus TCP frame"));
}

TEST_F(ModbusServer, AClientThatNeverReadsHoldsOnlyItself) {
    start({"--idle-timeout", "2"});
    const Connection greedy(port_);
    Bytes many;
    for (int i = 0; i < 3000; ++i) {
        const Bytes one = read_inputs(static_cast<uint8_t>(i));
        many.insert(many.end(), one.begin(), one.end());
    }
    // It sends and sends, and never reads an answer.
    std::thread flood([&] { greedy.send_bytes(many); });
    const Connection other(port_);
    for (uint8_t i = 0; i < 20; ++i) {
        EXPECT_EQ(other.request(read_inputs(i)), inputs_answer(0b0101, i));
    }
    flood.join();
    EXPECT_TRUE(logged("disconnected 127.0.0.1"));
}

TEST_F(ModbusServer, AllowListAndMaxClients) {
    start({"--allow", "10.0.0.0/8", "--allow", "fd00::/8"});
    const Connection outsider(port_);
    EXPECT_TRUE(outsider.closed_by_server());
    EXPECT_TRUE(logged("refused 127.0.0.1 port "));
    EXPECT_TRUE(logged(": not in the allow list"));
    EXPECT_EQ(stop().status, 0);

    start({"--max-clients", "2", "--allow", "127.0.0.0/8"});
    const Connection first(port_);
    const Connection second(port_);
    EXPECT_EQ(first.request(read_inputs()), inputs_answer(0b0101));
    EXPECT_EQ(second.request(read_inputs()), inputs_answer(0b0101));
    const Connection third(port_);
    EXPECT_TRUE(third.closed_by_server());
    EXPECT_TRUE(logged(": 2 clients already"));
    EXPECT_EQ(first.request(read_inputs(2)), inputs_answer(0b0101, 2));
}

TEST_F(ModbusServer, AnotherUnitGetsNoAnswerAndTheConnectionStays) {
    start({"--unit-id", "3"});
    const Connection client(port_);
    EXPECT_TRUE(client.send_bytes(read_inputs(1, 4)));
    EXPECT_EQ(client.receive(300ms), Bytes{});
    EXPECT_EQ(client.request(read_inputs(2, 3)), inputs_answer(0b0101, 2, 3));
}

TEST_F(ModbusServer, DualStackTakesIPv4ClientsIntoIPv4Ranges) {
    start({"--listen", "::", "--allow", "127.0.0.0/8"});
    const Connection v4(port_);
    EXPECT_EQ(v4.request(read_inputs()), inputs_answer(0b0101));
    const Connection v6(port_, true);
    EXPECT_TRUE(v6.closed_by_server()); // ::1 is not in 127.0.0.0/8
    EXPECT_TRUE(logged("refused ::1 port "));
}

TEST_F(ModbusServer, StopsCleanlyAndSaysWhyItCannotStart) {
    start({});
    const RunResult stopped = stop();
    EXPECT_EQ(stopped.status, 0);
    // By default: loopback only, read-only.
    EXPECT_EQ(stopped.err.rfind("listening on 127.0.0.1 port ", 0), 0U) << stopped.err;
    EXPECT_NE(stopped.err.find(", read-only\n"), std::string::npos) << stopped.err;
    EXPECT_NE(stopped.err.find("stopped\n"), std::string::npos) << stopped.err;
    for (const int signal : {SIGINT, SIGHUP}) {
        start({});
        server_->signal(signal);
        const RunResult ended = server_->finish();
        EXPECT_EQ(ended.status, 0) << signal;
        EXPECT_NE(ended.err.find("stopped\n"), std::string::npos) << signal << ended.err;
    }
    // Under nohup a hang-up stays ignored.
    start({}, {"trap '' HUP && exec \"$0\" \"$@\"", "", {}});
    server_->signal(SIGHUP);
    const Connection client(port_);
    EXPECT_EQ(client.request(read_inputs()), inputs_answer(0b0101));
    EXPECT_EQ(stop().status, 0);

    start({});
    const RunResult in_use =
        run_simulated(MODBUSD_BIN, {"--port", std::to_string(port_)}, sim_.path());
    EXPECT_EQ(in_use.status, 1);
    EXPECT_EQ(in_use.err, "lineio-modbusd: cannot listen on 127.0.0.1 port " +
                              std::to_string(port_) + ": Address already in use\n");
    const RunResult absent = run_simulated(MODBUSD_BIN, {"--listen", "192.0.2.1"}, sim_.path());
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(
        absent.err,
        "lineio-modbusd: cannot listen on 192.0.2.1 port 502: Cannot assign requested address\n");
    const RunResult name = run_simulated(MODBUSD_BIN, {"--listen", "localhost"}, sim_.path());
    EXPECT_EQ(name.status, 1);
    EXPECT_EQ(name.err, "lineio-modbusd: --listen 'localhost': not an IPv4 or IPv6 address\n");
}

// On a terminal each log line starts with the time; into a pipe, as under
// the journal, none (the tests above read it so).
TEST_F(ModbusServer, LogLinesCarryTheTimeOnATerminal) {
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    Child server(MODBUSD_BIN, {"--port", "0"}, simulator_env(sim_.path()),
                 Streams{{}, {Stream::to_file, ptsname(terminal)}});
    std::string shown;
    const std::regex stamped("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                             "listening on 127\\.0\\.0\\.1 port [0-9]+");
    EXPECT_TRUE(eventually([&] {
        pollfd ready{terminal, POLLIN, 0};
        char buffer[256];
        if (poll(&ready, 1, 0) == 1) {
            const ssize_t size = read(terminal, buffer, sizeof buffer);
            shown.append(buffer, size > 0 ? static_cast<std::size_t>(size) : 0);
        }
        return std::regex_search(shown, stamped);
    })) << shown;
    server.signal(SIGTERM);
    EXPECT_EQ(server.finish().status, 0);
    close(terminal);
}

TEST_F(ModbusServer, SixteenClientsTwoHundredReadsEachEveryAnswerRight) {
    start({"--max-clients", "16"});
    std::atomic<int> right{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c) {
        clients.emplace_back([&, c] {
            const Connection connection(port_);
            for (int i = 0; i < 200; ++i) {
                const auto id = static_cast<uint8_t>(c * 13 + i);
                right += connection.request(read_inputs(id)) == inputs_answer(0b0101, id) ? 1 : 0;
            }
        });
    }
    for (auto &client : clients) {
        client.join();
    }
    EXPECT_EQ(right, 16 * 200);
}

// Scripted clients connect once per request: each new connection may come
// before the server has seen its client's last one close, with every slot
// held by a client in good standing.
TEST_F(ModbusServer, AClientReconnectingAtOnceFindsTheSlotItsClosedConnectionHeld) {
    start({});
    std::atomic<int> right{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < 60; ++i) {
                const Connection connection(port_);
                const auto id = static_cast<uint8_t>(c * 60 + i);
                right += connection.request(read_inputs(id)) == inputs_answer(0b0101, id) ? 1 : 0;
            }
        });
    }
    for (auto &client : clients) {
        client.join();
    }
    EXPECT_EQ(right, 8 * 60);
    EXPECT_EQ(log().find("clients already"), std::string::npos) << log();
}

int open_descriptors(int pid) {
    int count = 0;
    for ([[maybe_unused]] const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

TEST_F(ModbusServer, ABlockedLogCostsLinesNotAnswersAndNothingGrows) {
    // Standard error is a FIFO the test stops reading after the first line.
    const std::string fifo = sim_.path() + "/stderr";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    server_ =
        std::make_unique<Child>(MODBUSD_BIN, std::vector<std::string>{"--port", "0"},
                                simulator_env(sim_.path()), Streams{{}, {Stream::to_file, fifo}});
    char first[128] = {};
    ASSERT_TRUE(eventually([&] { return read(reader, first, sizeof first - 1) > 0; }));
    std::smatch match;
    const std::string line = first;
    ASSERT_TRUE(std::regex_search(line, match, std::regex("port ([0-9]+)"))) << line;
    port_ = std::stoi(match[1]);
    const int pid = server_->pid();
    const int descriptors = open_descriptors(pid);
    // Two log lines a connection: far more than a pipe holds.
    for (int i = 0; i < 2000; ++i) {
        const Connection client(port_);
        ASSERT_EQ(client.request(read_inputs()), inputs_answer(0b0101)) << "connection " << i;
    }
    EXPECT_TRUE(eventually([&] { return open_descriptors(pid) == descriptors; }));
    // Reading again, the log says how many lines it could not write.
    std::string rest;
    EXPECT_TRUE(eventually([&] {
        char buffer[4096];
        const ssize_t size = read(reader, buffer, sizeof buffer);
        rest.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
        return std::regex_search(rest, std::regex("[0-9]+ log lines dropped\n"));
    }));
    close(reader);
}

TEST_F(ModbusServer, TricklingClientsGiveWayToANewOne) {
    start({"--max-clients", "2"});
    const Connection first(port_);
    const Connection second(port_);
    // Each has begun a frame it may finish a byte a second, or never.
    EXPECT_TRUE(first.send_bytes({0}));
    EXPECT_TRUE(second.send_bytes({0}));
    const Connection third(port_);
    EXPECT_EQ(third.request(read_inputs(5)), inputs_answer(0b0101, 5));
    EXPECT_EQ(third.request(read_inputs(6)), inputs_answer(0b0101, 6));
    EXPECT_TRUE(first.closed_by_server(0ms) || second.closed_by_server(0ms));
    EXPECT_TRUE(logged(", its slot given to 127.0.0.1 port "));
}

TEST_F(ModbusServer, APollingClientKeepsItsSlotInTheMiddleOfARequest) {
    start({"--max-clients", "2"});
    const Connection poller(port_);
    EXPECT_EQ(poller.request(read_inputs(1)), inputs_answer(0b0101, 1));
    // Its next request arrives in two segments; a silent client and a new
    // one connect in between.
    const Bytes next = read_inputs(2);
    EXPECT_TRUE(poller.send_bytes(Bytes(next.begin(), next.begin() + 7)));
    const Connection silent(port_);
    EXPECT_TRUE(logged("connection from 127.0.0.1"));
    const Connection newcomer(port_);
    EXPECT_TRUE(silent.closed_by_server());
    EXPECT_TRUE(poller.send_bytes(Bytes(next.begin() + 7, next.end())));
    EXPECT_EQ(poller.receive(), inputs_answer(0b0101, 2));
    EXPECT_EQ(newcomer.request(read_inputs(3)), inputs_answer(0b0101, 3));
}

TEST_F(ModbusServer, AFrameMustBeWholeSoonAfterItsFirstByte) {
    start({"--frame-timeout", "1"});
    const Connection slow(port_);
    // The header of a 260-byte frame, then a byte every 200 ms: busy, never whole.
    EXPECT_TRUE(slow.send_bytes({0, 1, 0, 0, 0, 254, 1}));
    bool closed = false;
    for (int i = 0; i < 50 && !closed; ++i) {
        slow.send_bytes({0});
        closed = slow.closed_by_server(200ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(logged("frame not complete within the frame time-out"));
}

TEST_F(ModbusServer, AClientThatFloodsAndNeverReadsIsDroppedWhenIdle) {
    start({"--idle-timeout", "2"});
    Bytes many;
    for (int i = 0; i < 100; ++i) {
        const Bytes one = read_inputs(static_cast<uint8_t>(i));
        many.insert(many.end(), one.begin(), one.end());
    }
    // A small buffer on its side: the server finds it not reading after a few
    // thousand answers, not after megabytes, however slow a busy machine is.
    const Connection greedy(port_, false, 4096);
    EXPECT_TRUE(greedy.flood(many, 60s));
    EXPECT_TRUE(logged("idle, not reading its answers"));
    const Connection other(port_);
    EXPECT_EQ(other.request(read_inputs()), inputs_answer(0b0101));
}

std::size_t occurrences(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(ModbusServer, DeviceFailuresAreLoggedWithTheirReasonOncePerChange) {
    sim_.set("dio.denied", "");
    start({"--writable"});
    const Connection client(port_);
    for (uint8_t id = 1; id <= 3; ++id) {
        EXPECT_EQ(client.request(read_inputs(id)), exception_answer(2, 4, id));
    }
    sim_.remove("dio.denied");
    sim_.set("dio.missing", "");
    EXPECT_EQ(client.request(read_inputs(4)), exception_answer(2, 4, 4));
    sim_.remove("dio.missing");
    EXPECT_EQ(client.request(read_inputs(5)), inputs_answer(0b0101, 5));
    sim_.set("dio.refuse", "");
    EXPECT_EQ(client.request({0, 6, 0, 0, 0, 6, 1, 5, 0, 1, 0xff, 0}), exception_answer(5, 4, 6));
    sim_.remove("dio.refuse");
    sim_.set("dio.odd", "");
    EXPECT_EQ(client.request(read_inputs(7)), exception_answer(2, 4, 7));
    sim_.remove("dio.odd");
    EXPECT_EQ(client.request(read_inputs(8)), inputs_answer(0b0101, 8));
    const std::string expected = "cannot read /dev/dio: Permission denied\n"
                                 "cannot read /dev/dio: No such file or directory\n"
                                 "/dev/dio works again\n"
                                 "cannot write /dev/dio: Input/output error\n"
                                 "cannot read /dev/dio: the driver reported level 2, not 0 or 1\n"
                                 "/dev/dio works again\n";
    std::string device_lines;
    EXPECT_TRUE(eventually([&] {
        device_lines.clear();
        std::istringstream lines(log());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("/dev/dio") != std::string::npos) {
                device_lines += line + "\n";
            }
        }
        return device_lines == expected;
    })) << device_lines;
}

TEST_F(ModbusServer, GivingUpShowsInTheLogAndTheExitStatus) {
    const std::string broken = sim_.path() + "/poll-fails";
    start({}, {"", FAILING_POLL_PRELOAD, {"LINEIO_TEST_POLL_FAILS=" + broken}});
    const Connection client(port_);
    EXPECT_EQ(client.request(read_inputs()), inputs_answer(0b0101));
    sim_.set("poll-fails", "");
    EXPECT_TRUE(client.send_bytes(read_inputs(2))); // wakes the loop for its next poll
    const RunResult ended = server_->finish();
    EXPECT_EQ(ended.status, 1);
    EXPECT_NE(ended.err.find("giving up: cannot poll: Cannot allocate memory\n"), std::string::npos)
        << ended.err;
    EXPECT_EQ(ended.err.find("stopped"), std::string::npos) << ended.err;
}

// Nanoseconds the process's threads have run or waited to run: a loop that
// never sleeps adds up to the whole wall time, however busy the machine is.
long long busy_ns(int pid) {
    long long total = 0;
    for (const auto &task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream stat(task.path() / "schedstat");
        long long ran = 0;
        long long waited = 0;
        if (stat >> ran >> waited) {
            total += ran + waited;
        }
    }
    return total;
}

TEST_F(ModbusServer, OutOfDescriptorsItRestsInsteadOfSpinningAndServesAgain) {
    constexpr int kLimit = 16;
    // The server starts with room for its clients; its limit is then lowered
    // under it, as an administrator may, so that descriptors run out.
    start({"--max-clients", "100"});
    const int pid = server_->pid();
    const std::string limit = std::to_string(kLimit);
    ASSERT_EQ(run_program("/usr/bin/prlimit",
                          {"--pid", std::to_string(pid), "--nofile=" + limit + ":" + limit})
                  .status,
              0);
    // Clients until one is not taken in: every descriptor is in use. The
    // device's opens fail by then, so the last ones get exception 04.
    std::vector<std::unique_ptr<Connection>> clients;
    bool answered = true;
    for (uint8_t id = 0; answered && id < kLimit; ++id) {
        clients.push_back(std::make_unique<Connection>(port_));
        answered = !clients.back()->request(read_inputs(id)).empty();
    }
    ASSERT_FALSE(answered);
    const Connection &waiting = *clients.back(); // in the kernel's queue
    EXPECT_TRUE(logged("cannot accept connections: Too many open files"));
    // A device read on another loop may hold descriptors for a moment and
    // fail an accept earlier, a shorter episode of its own; this one, with
    // its retries, is logged once.
    const std::size_t refusals = occurrences(log(), "cannot accept connections");
    const long long busy_before = busy_ns(pid);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(waiting.receive(1500ms), Bytes{});
    const auto wall = std::chrono::steady_clock::now() - before;
    EXPECT_LT(busy_ns(pid) - busy_before,
              std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() / 4);
    clients.erase(clients.begin()); // a descriptor comes back
    EXPECT_FALSE(waiting.receive().empty());
    // Two more: one for the next client, one to spare.
    clients.erase(clients.begin(), clients.begin() + 2);
    EXPECT_TRUE(eventually([&] { return occurrences(log(), ": closed by the client") == 3; }));
    const Connection next(port_);
    EXPECT_FALSE(next.request(read_inputs()).empty());
    EXPECT_TRUE(logged("accepting connections again"));
    EXPECT_EQ(occurrences(log(), "cannot accept connections"), refusals);
}

} // namespace
