// lineio-modbusd as the gateway to a Modbus RTU bus, as a black box under
// the preloaded simulator: a device with several units on the far end of the
// simulated serial port, raw Modbus TCP clients on loopback.
#include "child.h"
#include "eventually.h"
#include "rtu_device.h"
#include "sim_dir.h"

#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A loopback Modbus TCP client sending raw frames.
class Client {
  public:
    explicit Client(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~Client() { close(fd_); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return connected_; }
    bool send_bytes(const Bytes &bytes) const {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // One whole answer, by its MBAP length; empty when none came in time.
    Bytes receive(std::chrono::milliseconds timeout = 10s) const {
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got.size() < 6 || got.size() < 6U + (static_cast<unsigned>(got[4]) << 8U | got[5])) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) {
                return {};
            }
            uint8_t byte = 0;
            if (recv(fd_, &byte, 1, 0) != 1) {
                return {};
            }
            got.push_back(byte);
        }
        return got;
    }
    Bytes request(const Bytes &bytes) const { return send_bytes(bytes) ? receive() : Bytes{}; }
    bool finish_sending() const { return shutdown(fd_, SHUT_WR) == 0; }
    // The server closed the connection with nothing more to read.
    bool closed_by_server() const {
        pollfd ready{fd_, POLLIN, 0};
        uint8_t byte = 0;
        return poll(&ready, 1, 10000) == 1 && recv(fd_, &byte, 1, 0) == 0;
    }

  private:
    int fd_;
    bool connected_ = false;
};

// A TCP frame: transaction id, unit, PDU.
Bytes tcp(uint8_t id, uint8_t unit, const Bytes &pdu) {
    Bytes frame{0, id, 0, 0, 0, static_cast<uint8_t>(1 + pdu.size()), unit};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
}

Bytes rtu(uint8_t unit, const Bytes &pdu) {
    Frame frame{unit};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return with_crc(frame);
}

Bytes refusal(uint8_t id, uint8_t unit, uint8_t function, uint8_t code) {
    return tcp(id, unit, {static_cast<uint8_t>(function | 0x80U), code});
}

// A read of holding registers, and its answer: unit U's register A holds U * 1000 + A.
Bytes holding_read(int first, int count) {
    return {3, 0, static_cast<uint8_t>(first), 0, static_cast<uint8_t>(count)};
}

Bytes holding_answer(int unit, int first, int count) {
    Bytes pdu{3, static_cast<uint8_t>(2 * count)};
    for (int address = first; address < first + count; ++address) {
        const int value = unit * 1000 + address;
        pdu.push_back(static_cast<uint8_t>(value >> 8));
        pdu.push_back(static_cast<uint8_t>(value));
    }
    return pdu;
}

std::size_t occurrences(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class Gateway : public testing::Test {
  protected:
    void SetUp() override { sim_.set("dio.in0", "1"); }
    // Starts the server on a free port with a bus on /dev/ttyQ1, and learns
    // the port from its log.
    void start(std::vector<std::string> args) {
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
    // A device with `units` on the port's other end, as iosim names it.
    void attach(std::set<int> units = {1, 2, 3}) {
        const RunResult named = run_program(IOSIM_BIN, {"--state", sim_.path(), "tty", "1"});
        ASSERT_EQ(named.status, 0) << named.err;
        device_ = std::make_unique<RtuDevice>(named.out.substr(0, named.out.size() - 1), units);
        ASSERT_TRUE(device_->attached());
    }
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
    std::unique_ptr<RtuDevice> device_;
    int port_ = 0;
};

struct Exchange {
    const char *name;
    Bytes request; // PDU
    Bytes answer;  // PDU
};

// Unit 3 of the device: holding register A holds 3000 + A, coil A is on
// when A is a multiple of 3, discrete input A when A is odd, input register
// A holds 0x1000 + A.
const Exchange kFunctions[] = {
    {"read_coils", {1, 0, 0, 0, 10}, {1, 2, 0x49, 0x02}},
    {"read_discrete_inputs", {2, 0, 0, 0, 4}, {2, 1, 0x0A}},
    {"read_holding_registers", {3, 0, 10, 0, 2}, {3, 4, 0x0B, 0xC2, 0x0B, 0xC3}},
    {"read_input_registers", {4, 0, 1, 0, 1}, {4, 2, 0x10, 0x01}},
    {"write_single_coil", {5, 0, 1, 0xFF, 0}, {5, 0, 1, 0xFF, 0}},
    {"write_single_register", {6, 0, 2, 0x12, 0x34}, {6, 0, 2, 0x12, 0x34}},
    {"write_multiple_coils", {15, 0, 4, 0, 3, 1, 0x05}, {15, 0, 4, 0, 3}},
    {"write_multiple_registers", {16, 0, 5, 0, 2, 4, 0, 7, 0, 8}, {16, 0, 5, 0, 2}},
    {"mask_write_register", {22, 0, 7, 0, 0xF2, 0, 0x25}, {22, 0, 7, 0, 0xF2, 0, 0x25}},
    {"read_write_registers",
     {23, 0, 20, 0, 2, 0, 20, 0, 1, 2, 0xAB, 0xCD},
     {23, 4, 0xAB, 0xCD, 0x0B, 0xCD}},
    {"diagnostics_echo", {8, 0, 0, 0x12, 0x34}, {8, 0, 0, 0x12, 0x34}},
    {"report_server_id", {17}, {17, 5, 'R', 'T', 'U', 3, 0xFF}},
    {"read_device_identification",
     {43, 14, 1, 0},
     {43, 14, 1,   1,   0,   0,   3,        // basic objects, streamed, all three
      0,  6,  'l', 'i', 'n', 'e', 'i', 'o', // vendor
      1,  5,  'R', 'T', 'U', '-', '1',      // product code
      2,  3,  '1', '.', '0'}},
    {"device_exception", {3, 1, 0x2C, 0, 1}, {0x83, 2}},
};

TEST_F(Gateway, EachForwardedFunctionReachesItsUnitAndComesBack) {
    start({"--writable", "--rtu-framing", "8N1", "--rtu-baud", "9600"});
    attach();
    const Client client(port_);
    uint8_t id = 1;
    for (const Exchange &each : kFunctions) {
        EXPECT_EQ(client.request(tcp(id, 3, each.request)), tcp(id, 3, each.answer)) << each.name;
        EXPECT_EQ(device_->received().back(), rtu(3, each.request)) << each.name;
        ++id;
    }
    EXPECT_TRUE(device_->coil(3, 1));
    EXPECT_TRUE(device_->coil(3, 4) && !device_->coil(3, 5) && device_->coil(3, 6));
    EXPECT_EQ(device_->holding(3, 2), 0x1234);
    EXPECT_EQ(device_->holding(3, 5) + device_->holding(3, 6), 15);
    EXPECT_EQ(device_->holding(3, 7), 0x00B7);
    EXPECT_EQ(device_->holding(1, 2), 1002); // another unit untouched
    // The computer's own inputs answer unit 255 meanwhile.
    EXPECT_EQ(client.request(tcp(99, 255, {2, 0, 0, 0, 4})), tcp(99, 255, {2, 1, 1}));
    EXPECT_EQ(device_->received().size(), std::size(kFunctions));
    const RunResult stopped = stop();
    EXPECT_EQ(stopped.status, 0);
    EXPECT_NE(stopped.err.find("rtu /dev/ttyQ1: 9600 baud 8N1, time-out 1000 ms, 1 retry\n"),
              std::string::npos)
        << stopped.err;
    EXPECT_NE(stopped.err.find("rtu /dev/ttyQ1: 14 answered, 0 retries, 0 without answer, 0 "
                               "broadcasts, 0 frames discarded, 0 bad CRC, 0 waited too long\n"),
              std::string::npos)
        << stopped.err;
}

// The manual's worked example: a meter at unit 3, 9600 baud 8N1, read with mbpoll.
TEST_F(Gateway, MbpollReadsAMeterBehindTheGateway) {
    start({"--rtu-baud", "9600", "--rtu-framing", "8N1"});
    attach({3});
    const RunResult read =
        run_program("/usr/bin/mbpoll", {"-m", "tcp", "-p", std::to_string(port_), "-a", "3", "-t",
                                        "4", "-r", "0", "-0", "-c", "2", "-1", "127.0.0.1"});
    EXPECT_NE(read.out.find("[0]: \t3000\n[1]: \t3001\n"), std::string::npos) << read.out;
    const RunResult absent =
        run_program("/usr/bin/mbpoll", {"-m", "tcp", "-p", std::to_string(port_), "-a", "4", "-o",
                                        "5", "-t", "4", "-r", "0", "-0", "-1", "127.0.0.1"});
    EXPECT_NE((absent.out + absent.err).find("Target device failed to respond"), std::string::npos)
        << absent.out << absent.err;
    EXPECT_EQ(stop().status, 0);
}

struct Refused {
    const char *name;
    uint8_t unit;
    Bytes request;
    uint8_t code;
};

const Refused kReadOnly[] = {
    {"write_single_coil", 3, {5, 0, 1, 0xFF, 0}, 1},
    {"write_single_register", 3, {6, 0, 2, 0, 1}, 1},
    {"write_multiple_coils", 3, {15, 0, 4, 0, 1, 1, 1}, 1},
    {"write_multiple_registers", 3, {16, 0, 5, 0, 1, 2, 0, 7}, 1},
    {"mask_write_register", 3, {22, 0, 7, 0, 0xF2, 0, 0x25}, 1},
    {"read_write_registers", 3, {23, 0, 20, 0, 1, 0, 20, 0, 1, 2, 0, 1}, 1},
    {"broadcast_write", 0, {6, 0, 2, 0, 1}, 1},
    {"restart_communications", 3, {8, 0, 1, 0, 0}, 1},
    {"clear_counters", 3, {8, 0, 0x0A, 0, 0}, 1},
};

const Refused kNeverSent[] = {
    {"read_exception_status", 3, {7}, 1},
    {"another_mei_type", 3, {43, 13, 1, 0}, 1},
    {"broadcast_diagnostics", 0, {8, 0, 1, 0, 0}, 1},
    {"broadcast_server_id", 0, {17}, 1},
    {"broadcast_device_identification", 0, {43, 14, 1, 0}, 1},
    {"device_identification_code_5", 3, {43, 14, 5, 0}, 3},
    {"device_identification_short", 3, {43, 14, 1}, 3},
    {"server_id_with_data", 3, {17, 0}, 3},
    {"counter_with_data_short", 3, {8, 0, 0x0B, 0}, 3},
    {"broadcast_read", 0, {3, 0, 0, 0, 1}, 1},
    {"broadcast_read_write", 0, {23, 0, 20, 0, 1, 0, 20, 0, 1, 2, 0, 1}, 1},
    {"unit_not_on_the_bus", 11, {3, 0, 0, 0, 1}, 0x0A},
    {"read_none", 3, {3, 0, 0, 0, 0}, 3},
    {"read_126_registers", 3, {3, 0, 0, 0, 126}, 3},
    {"read_2001_coils", 3, {1, 0, 0, 0x07, 0xD1}, 3},
    {"read_with_a_byte_too_many", 3, {3, 0, 0, 0, 1, 0}, 3},
    {"read_cut_short", 3, {4, 0, 0, 0}, 3},
    {"coil_value_not_on_or_off", 3, {5, 0, 1, 0x12, 0x34}, 3},
    {"coils_byte_count_wrong", 3, {15, 0, 0, 0, 9, 1, 0xFF}, 3},
    {"registers_byte_count_wrong", 3, {16, 0, 0, 0, 2, 2, 0, 1}, 3},
    {"registers_data_short", 3, {16, 0, 0, 0, 2, 4, 0, 1}, 3},
    {"mask_write_short", 3, {22, 0, 7, 0, 0xF2, 0}, 3},
    {"read_write_122_written", 3, {23, 0, 0, 0, 1, 0, 0, 0, 122, 244}, 3},
};

TEST_F(Gateway, RefusalsNeverReachTheBus) {
    for (const bool writable : {false, true}) {
        start(writable ? std::vector<std::string>{"--writable", "--rtu-units", "1-10"}
                       : std::vector<std::string>{"--rtu-units", "1-10"});
        attach();
        const Client client(port_);
        uint8_t id = 1;
        for (const Refused &each :
             writable ? std::vector<Refused>(std::begin(kNeverSent), std::end(kNeverSent))
                      : std::vector<Refused>(std::begin(kReadOnly), std::end(kReadOnly))) {
            EXPECT_EQ(client.request(tcp(id, each.unit, each.request)),
                      refusal(id, each.unit, each.request[0], each.code))
                << each.name;
            ++id;
        }
        // The bus saw only what came after.
        EXPECT_EQ(client.request(tcp(id, 3, {3, 0, 0, 0, 1})), tcp(id, 3, {3, 2, 0x0B, 0xB8}));
        EXPECT_EQ(device_->received(), std::vector<Frame>{rtu(3, {3, 0, 0, 0, 1})});
        EXPECT_EQ(stop().status, 0);
        device_.reset();
    }
}

TEST_F(Gateway, ALateDeviceIsWaitedForAndASilentOneGets0B) {
    start({"--rtu-timeout", "2000", "--rtu-retries", "0"});
    attach();
    const Client client(port_);
    device_->delay_ms = 300;
    EXPECT_EQ(client.request(tcp(1, 2, {3, 0, 1, 0, 1})), tcp(1, 2, {3, 2, 0x07, 0xD1}));
    device_->silent = true;
    EXPECT_EQ(client.request(tcp(2, 2, {3, 0, 1, 0, 1})), refusal(2, 2, 3, 0x0B));
    EXPECT_EQ(device_->received().size(), 2U); // no retry asked
    device_->silent = false;
    device_->delay_ms = 0;
    EXPECT_EQ(client.request(tcp(3, 2, {4, 0, 0, 0, 1})), tcp(3, 2, {4, 2, 0x10, 0x00}));
    EXPECT_NE(stop().err.find("2 answered, 0 retries, 1 without answer"), std::string::npos);
}

// Requests waiting behind a slow device go out one after the other, each
// after the silence. The gateway counts it from its own read of the reply,
// which comes after the device's write: the device's times bound it from below.
TEST_F(Gateway, EachRequestFollowsTheLastReplyAfterThreeAndAHalfCharacters) {
    start({"--max-clients", "8", "--rtu-baud", "9600", "--rtu-framing", "8N1"});
    attach();
    device_->delay_ms = 20;
    std::vector<std::unique_ptr<Client>> clients;
    for (int c = 0; c < 8; ++c) {
        Bytes four;
        for (uint8_t id = 1; id <= 4; ++id) {
            const Bytes one = tcp(id, 1, holding_read(c * 4 + id, 1));
            four.insert(four.end(), one.begin(), one.end());
        }
        clients.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(clients.back()->send_bytes(four));
    }
    for (int c = 0; c < 8; ++c) {
        for (uint8_t id = 1; id <= 4; ++id) {
            EXPECT_EQ(clients[static_cast<std::size_t>(c)]->receive(),
                      tcp(id, 1, holding_answer(1, c * 4 + id, 1)));
        }
    }
    const std::vector<Heard> heard = device_->heard();
    ASSERT_EQ(heard.size(), 32U);
    constexpr long long kSilenceNs = 3645833; // 3.5 characters of 10 bits at 9600 baud
    for (std::size_t k = 1; k < heard.size(); ++k) {
        ASSERT_NE(heard[k - 1].replied_ns, 0) << k - 1;
        EXPECT_GE(heard[k].first_byte_ns - heard[k - 1].replied_ns, kSilenceNs)
            << "request " << k << " after reply " << k - 1;
    }
}

TEST_F(Gateway, ABadReplyIsAskedAgainThenGets0B) {
    start({"--rtu-timeout", "500", "--rtu-retries", "2"});
    attach();
    const Client client(port_);
    const Bytes read{3, 0, 0, 0, 1};
    device_->garble = 2;
    EXPECT_EQ(client.request(tcp(1, 1, read)), tcp(1, 1, {3, 2, 0x03, 0xE8}));
    EXPECT_EQ(device_->received(), std::vector<Frame>(3, rtu(1, read)));
    device_->garble = 3;
    EXPECT_EQ(client.request(tcp(2, 1, read)), refusal(2, 1, 3, 0x0B));
    EXPECT_EQ(device_->received().size(), 6U);
    // A noise byte right before the reply, or a transmitter's glitch well
    // ahead of it: the reply is found after it, the first time.
    device_->echo_noise = true;
    EXPECT_EQ(client.request(tcp(3, 1, read)), tcp(3, 1, {3, 2, 0x03, 0xE8}));
    device_->echo_noise = false;
    device_->glitch_ms = 20;
    EXPECT_EQ(client.request(tcp(4, 1, read)), tcp(4, 1, {3, 2, 0x03, 0xE8}));
    device_->glitch_ms = 0;
    EXPECT_EQ(device_->received().size(), 8U);
    // A reply from another unit is no answer.
    device_->answer_as = 2;
    EXPECT_EQ(client.request(tcp(5, 1, read)), refusal(5, 1, 3, 0x0B));
    EXPECT_EQ(device_->received().size(), 11U);
    device_->answer_as = 0;
    EXPECT_EQ(client.request(tcp(6, 1, read)), tcp(6, 1, {3, 2, 0x03, 0xE8}));
    const RunResult stopped = stop();
    EXPECT_NE(stopped.err.find("rtu /dev/ttyQ1: 4 answered, 6 retries, 2 without answer, 0 "
                               "broadcasts, 5 frames discarded, 5 bad CRC, 0 waited too long\n"),
              std::string::npos)
        << stopped.err;
}

// 255 bytes at 2400 baud 8E1 take 1.17 s on the line: the time-out (1 s)
// waits for the reply's first byte, and the reply then has its own time.
TEST_F(Gateway, ALongReplyAtALowRateIsTakenToItsLastByte) {
    start({"--rtu-baud", "2400", "--rtu-framing", "8E1"});
    attach();
    device_->line_baud = 2400;
    device_->char_bits = 11;
    const Client client(port_);
    EXPECT_EQ(client.request(tcp(1, 1, holding_read(0, 125))),
              tcp(1, 1, holding_answer(1, 0, 125)));
    const std::vector<Heard> heard = device_->heard();
    ASSERT_EQ(heard.size(), 1U); // not asked again
    EXPECT_EQ(heard[0].frame, rtu(1, holding_read(0, 125)));
    constexpr long long kTimeoutNs = 1000000000;
    EXPECT_GT(heard[0].replied_ns - heard[0].last_byte_ns, kTimeoutNs); // the fault is there
}

// A device that babbles leaves the line no silence: after the time-out the
// gateway drops what it heard and sends all the same, and finds the reply
// among the noise.
TEST_F(Gateway, ALineThatNeverGoesQuietIsSentToAllTheSame) {
    start({"--rtu-baud", "1200", "--rtu-framing", "8N1", "--rtu-timeout", "60", "--rtu-retries",
           "3"});
    attach();
    device_->line_baud = 1200;
    device_->babble = true;
    const Client client(port_);
    // A busy machine may stall the babbling thread for a silence now and
    // then: each request is another chance for the line to stay busy for
    // the whole time-out. Every request is answered; one the stalled
    // device answers too late for every attempt gets 0B.
    uint8_t id = 1;
    int values = 0;
    for (; id <= 20 && log().find("no silence") == std::string::npos; ++id) {
        const auto unit = static_cast<uint8_t>(1 + id % 3);
        const Bytes got = client.request(tcp(id, unit, holding_read(id, 1)));
        values += got == tcp(id, unit, holding_answer(unit, id, 1)) ? 1 : 0;
        ASSERT_TRUE(got == tcp(id, unit, holding_answer(unit, id, 1)) ||
                    got == refusal(id, unit, 3, 0x0B))
            << id;
    }
    EXPECT_GE(values, 1);
    EXPECT_TRUE(logged("no silence"));
    device_->babble = false;
    EXPECT_EQ(client.request(tcp(id, 1, holding_read(id, 1))),
              tcp(id, 1, holding_answer(1, id, 1)));
    EXPECT_TRUE(logged("quiet again"));
    // Each time the line stays busy is said once, and so is its end.
    const RunResult stopped = stop();
    EXPECT_GE(occurrences(stopped.err, "no silence"), 1U) << stopped.err;
    EXPECT_EQ(occurrences(stopped.err, "quiet again"), occurrences(stopped.err, "no silence"))
        << stopped.err;
}

TEST_F(Gateway, ABroadcastIsSentToEveryUnitAndAnsweredByNone) {
    start({"--writable"});
    attach();
    const Client client(port_);
    ASSERT_TRUE(client.send_bytes(tcp(1, 0, {6, 0, 9, 0x55, 0xAA})));
    // The next answer on the connection is the next request's.
    EXPECT_EQ(client.request(tcp(2, 3, {3, 0, 9, 0, 1})), tcp(2, 3, {3, 2, 0x55, 0xAA}));
    EXPECT_EQ(device_->holding(1, 9), 0x55AA);
    EXPECT_EQ(device_->received(),
              (std::vector<Frame>{rtu(0, {6, 0, 9, 0x55, 0xAA}), rtu(3, {3, 0, 9, 0, 1})}));
    EXPECT_NE(stop().err.find("1 answered, 0 retries, 0 without answer, 1 broadcasts"),
              std::string::npos);
}

TEST_F(Gateway, AClientBeyondItsShareGets0AAndNothingIsSent) {
    start({"--max-clients", "16"});
    attach();
    device_->delay_ms = 20;
    // Six requests at once from one client: four may wait, two are refused at once.
    const Client greedy(port_);
    Bytes six;
    for (uint8_t id = 1; id <= 6; ++id) {
        const Bytes one = tcp(id, 1, {3, 0, id, 0, 1});
        six.insert(six.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(greedy.send_bytes(six));
    EXPECT_EQ(greedy.receive(), refusal(5, 1, 3, 0x0A));
    EXPECT_EQ(greedy.receive(), refusal(6, 1, 3, 0x0A));
    for (uint8_t id = 1; id <= 4; ++id) {
        EXPECT_EQ(greedy.receive(), tcp(id, 1, {3, 2, 0x03, static_cast<uint8_t>(0xE8 + id)}));
    }
    // Nine clients, four requests each: each client's share waits, and
    // nothing else bounds them.
    std::vector<std::unique_ptr<Client>> clients;
    Bytes four;
    for (uint8_t id = 1; id <= 4; ++id) {
        const Bytes one = tcp(id, 2, holding_read(id, 1));
        four.insert(four.end(), one.begin(), one.end());
    }
    for (int i = 0; i < 9; ++i) {
        clients.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(clients.back()->send_bytes(four));
    }
    for (const auto &client : clients) {
        for (uint8_t id = 1; id <= 4; ++id) {
            EXPECT_EQ(client->receive(), tcp(id, 2, holding_answer(2, id, 1)));
        }
    }
    EXPECT_EQ(device_->received().size(), 40U);
}

TEST_F(Gateway, FortyClientsAskingAtOnceAreAllServed) {
    start({"--max-clients", "40"});
    attach();
    device_->delay_ms = 10;
    std::vector<std::unique_ptr<Client>> clients;
    for (int c = 0; c < 40; ++c) {
        clients.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(clients.back()->connected());
    }
    for (int c = 0; c < 40; ++c) {
        ASSERT_TRUE(clients[static_cast<std::size_t>(c)]->send_bytes(
            tcp(static_cast<uint8_t>(c), 2, holding_read(c, 1))));
    }
    for (int c = 0; c < 40; ++c) {
        EXPECT_EQ(clients[static_cast<std::size_t>(c)]->receive(),
                  tcp(static_cast<uint8_t>(c), 2, holding_answer(2, c, 1)))
            << "client " << c;
    }
    EXPECT_EQ(device_->received().size(), 40U);
}

// Ten connections keep four requests each waiting, asking again as answers
// come; a client asking one at a time gets a turn in every round. Counted
// from when it asked: the rounds before that are not its to wait for.
TEST_F(Gateway, APollerGetsItsTurnAmongClientsThatKeepTheirLinesFull) {
    start({"--max-clients", "11", "--rtu-baud", "115200"});
    attach();
    device_->delay_ms = 10;
    std::atomic<bool> polled{false};
    std::vector<std::thread> pipeliners;
    for (int c = 0; c < 10; ++c) {
        pipeliners.emplace_back([&, c] {
            const Client client(port_);
            const Bytes read = tcp(static_cast<uint8_t>(c), 1, holding_read(c, 1));
            int owed = 0;
            for (; owed < 4 && client.send_bytes(read); ++owed) {
            }
            for (int sent = owed; owed > 0 && !client.receive().empty(); --owed) {
                if (!polled.load() && sent < 400 && client.send_bytes(read)) {
                    ++owed;
                    ++sent;
                }
            }
        });
    }
    EXPECT_TRUE(eventually([&] { return device_->received().size() >= 10; }));
    const Client poller(port_);
    std::vector<long long> asked_ns;
    int answered = 0;
    for (int i = 0; i < 10; ++i) {
        const auto id = static_cast<uint8_t>(i);
        asked_ns.push_back(steady_ns());
        const bool right = poller.request(tcp(id, 3, holding_read(100 + i, 1))) ==
                           tcp(id, 3, holding_answer(3, 100 + i, 1));
        answered += right ? 1 : 0;
    }
    polled.store(true);
    for (auto &thread : pipeliners) {
        thread.join();
    }
    EXPECT_EQ(answered, 10);
    // One turn for each other connection, and the one that may have begun
    // while the poller's request was on its way.
    std::size_t next = 0;
    std::size_t others = 0;
    for (const Heard &each : device_->heard()) {
        if (each.frame[0] == 3) {
            EXPECT_LE(others, 11U) << "before poll " << next;
            ++next;
            others = 0;
        } else if (next < asked_ns.size() && each.first_byte_ns > asked_ns[next]) {
            ++others;
        }
    }
    EXPECT_EQ(next, 10U);
}

// Client A's read of a unit that never answers holds the bus for two
// attempts of 500 ms; what waits behind it meanwhile is not sent.
TEST_F(Gateway, ARequestThatWaitedTooLongGets0BAndIsNeverSent) {
    start({"--rtu-timeout", "500", "--rtu-retries", "1", "--rtu-max-wait", "200"});
    attach();
    const Bytes read = holding_read(0, 1);
    const Client a(port_);
    ASSERT_TRUE(a.send_bytes(tcp(1, 5, read)));
    ASSERT_TRUE(eventually([&] { return device_->received().size() == 1; }));
    const Client b(port_);
    EXPECT_EQ(b.request(tcp(1, 1, read)), refusal(1, 1, 3, 0x0B));
    EXPECT_EQ(a.receive(), refusal(1, 5, 3, 0x0B));
    // A's next request is served: B's would have gone before it.
    EXPECT_EQ(a.request(tcp(2, 1, read)), tcp(2, 1, holding_answer(1, 0, 1)));
    EXPECT_EQ(device_->received(), (std::vector<Frame>{rtu(5, read), rtu(5, read), rtu(1, read)}));
    const RunResult stopped = stop();
    EXPECT_NE(stopped.err.find("rtu /dev/ttyQ1: 1 answered, 1 retries, 1 without answer, 0 "
                               "broadcasts, 0 frames discarded, 0 bad CRC, 1 waited too long\n"),
              std::string::npos)
        << stopped.err;
}

TEST_F(Gateway, AWriteWhoseClientHasGoneIsNeverSent) {
    start({"--writable", "--rtu-timeout", "500", "--rtu-retries", "1"});
    attach();
    const Bytes read = holding_read(0, 1);
    const Client a(port_);
    ASSERT_TRUE(a.send_bytes(tcp(1, 5, read)));
    ASSERT_TRUE(eventually([&] { return device_->received().size() == 1; }));
    auto c = std::make_unique<Client>(port_);
    ASSERT_TRUE(c->send_bytes(tcp(1, 2, {6, 0, 9, 0x12, 0x34})));
    // Its next request, for the computer's own inputs, is answered at once:
    // the write before it has been taken.
    EXPECT_EQ(c->request(tcp(2, 255, {2, 0, 0, 0, 1})), tcp(2, 255, {2, 1, 1}));
    c.reset();
    EXPECT_EQ(a.receive(), refusal(1, 5, 3, 0x0B));
    // A's next request is served: the write would have gone before it.
    EXPECT_EQ(a.request(tcp(2, 1, read)), tcp(2, 1, holding_answer(1, 0, 1)));
    EXPECT_EQ(device_->received(), (std::vector<Frame>{rtu(5, read), rtu(5, read), rtu(1, read)}));
    EXPECT_EQ(device_->holding(2, 9), 2009);
}

TEST_F(Gateway, SixteenClientsAtOnceEachGetTheirOwnAnswers) {
    start({"--max-clients", "16", "--rtu-baud", "115200"});
    attach();
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < 16; ++c) {
        threads.emplace_back([&, c] {
            const Client client(port_);
            for (int i = 0; i < 25; ++i) {
                const auto unit = static_cast<uint8_t>(1 + (c + i) % 3);
                const auto address = static_cast<uint8_t>(c * 10 + i % 10);
                const auto id = static_cast<uint8_t>(i);
                const unsigned value = unit * 1000U + address;
                if (i % 5 == 4) { // the computer's own inputs among them
                    right +=
                        client.request(tcp(id, 255, {2, 0, 0, 0, 1})) == tcp(id, 255, {2, 1, 1});
                    continue;
                }
                right +=
                    client.request(tcp(id, unit, {3, 0, address, 0, 1})) ==
                    tcp(id, unit,
                        {3, 2, static_cast<uint8_t>(value >> 8U), static_cast<uint8_t>(value)});
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(right.load(), 16 * 25);
    EXPECT_EQ(device_->received().size(), 16U * 20U);
    EXPECT_EQ(stop().status, 0);
}

// A client may shut its sending side once it has asked, as scripted
// clients do: the bus's answers still reach it, and then the server closes.
TEST_F(Gateway, AClientThatShutsItsSideStillGetsTheBusAnswers) {
    start({});
    attach();
    device_->delay_ms = 100;
    const Client client(port_);
    ASSERT_TRUE(client.send_bytes(tcp(1, 2, {3, 0, 1, 0, 1})));
    ASSERT_TRUE(client.send_bytes(tcp(2, 255, {2, 0, 0, 0, 1})));
    ASSERT_TRUE(client.send_bytes(tcp(3, 3, {3, 0, 2, 0, 1})));
    ASSERT_TRUE(client.finish_sending());
    EXPECT_EQ(client.receive(), tcp(2, 255, {2, 1, 1}));
    EXPECT_EQ(client.receive(), tcp(1, 2, {3, 2, 0x07, 0xD1}));
    EXPECT_EQ(client.receive(), tcp(3, 3, {3, 2, 0x0B, 0xBA}));
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_TRUE(logged("closed by the client\n"));
    EXPECT_EQ(stop().status, 0);
}

TEST_F(Gateway, APortThatFailsAnswers0AIsLoggedOnceAndOpenedAgain) {
    start({});
    attach();
    const Client client(port_);
    const Bytes read{3, 0, 0, 0, 1};
    EXPECT_EQ(client.request(tcp(1, 1, read)), tcp(1, 1, {3, 2, 0x03, 0xE8}));
    device_.reset(); // the adapter is gone
    ASSERT_TRUE(logged("rtu /dev/ttyQ1: unavailable: hung up\n"));
    EXPECT_EQ(client.request(tcp(2, 1, read)), refusal(2, 1, 3, 0x0A));
    // It is tried again every second; the same failure is not logged again.
    ASSERT_TRUE(eventually([&] { return occurrences(sim_.log(), "open /dev/ttyQ1") >= 5; }));
    EXPECT_EQ(occurrences(log(), "unavailable"), 1U) << log();
    attach();
    ASSERT_TRUE(logged("rtu /dev/ttyQ1: available again\n"));
    EXPECT_EQ(client.request(tcp(3, 1, read)), tcp(3, 1, {3, 2, 0x03, 0xE8}));
    EXPECT_EQ(stop().status, 0);
}

TEST_F(Gateway, TheInterfaceIsSwitchedAndLoggedOrKept) {
    sim_.set("ttyQ1", "0\n");
    start({});
    EXPECT_TRUE(logged("rtu /dev/ttyQ1: interface rs485-2w, was rs232\n"));
    EXPECT_NE(sim_.log().find("ioctl /dev/ttyQ1 TIOCGSERIAL -> 0 port=0\n"), std::string::npos)
        << sim_.log();
    EXPECT_NE(sim_.log().find("ioctl /dev/ttyQ1 TIOCSSERIAL port=1 rest=same -> 0\n"),
              std::string::npos);
    // A pseudo-terminal has no RS-485 mode: said once, and the bus serves.
    EXPECT_TRUE(logged("rtu /dev/ttyQ1: no RS-485 direction control in the driver "
                       "(Inappropriate ioctl for device): the adapter must turn the line "
                       "itself\n"));
    EXPECT_EQ(sim_.get("ttyQ1"), "1\n");
    EXPECT_EQ(stop().status, 0);

    sim_.clear_log();
    start({"--rtu-interface", "keep"});
    EXPECT_TRUE(logged("rtu /dev/ttyQ1: interface rs485-2w, kept\n"));
    stop();
    EXPECT_EQ(sim_.log().find("TIOCSSERIAL"), std::string::npos);

    EXPECT_EQ(occurrences(sim_.log(), "ioctl /dev/ttyQ1 TIOCGRS485 -> ENOTTY"), 1U);

    sim_.clear_log();
    start({"--rtu-interface", "rs232"});
    EXPECT_TRUE(logged("rtu /dev/ttyQ1: interface rs232, was rs485-2w\n"));
    stop();
    EXPECT_EQ(sim_.log().find("RS485"), std::string::npos); // only on an RS-485 2-wire line
}

TEST_F(Gateway, BadInputAtStartDrivesAndSwitchesNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"--rtu", "/dev/null", "--safe-outputs", "1111"},
         "lineio-modbusd: --rtu '/dev/null': not a serial port\n"},
        {{"--rtu", "/dev/ttyQ7"},
         "lineio-modbusd: --rtu '/dev/ttyQ7': No such file or directory\n"},
        {{"--rtu", "/dev/ttyQ1", "--rtu-framing", "9N1"},
         "lineio-modbusd: --rtu-framing '9N1': must be 8N1, 8E1, 8O1 or 8N2\n"},
        {{"--rtu", "/dev/ttyQ1", "--rtu-units", "1-300"},
         "lineio-modbusd: --rtu-units '1-300': must be unit ids and ranges from 1 to 247, as "
         "in 1-10,20\n"},
    };
    for (const Case &each : cases) {
        const RunResult run = run_simulated(MODBUSD_BIN, each.args, sim_.path());
        EXPECT_EQ(run.err, each.err);
        EXPECT_EQ(run.status, 2);
    }
    EXPECT_EQ(sim_.log().find("ioctl"), std::string::npos) << sim_.log();
    EXPECT_EQ(sim_.get("dio.out0"), "");
    // Too few descriptors for the clients: refused before the switch.
    const RunResult cramped =
        run_simulated("/usr/bin/prlimit",
                      {"--nofile=32:32", MODBUSD_BIN, "--rtu", "/dev/ttyQ1", "--port", "0",
                       "--max-clients", "100", "--safe-outputs", "1111"},
                      sim_.path());
    EXPECT_EQ(cramped.status, 1);
    EXPECT_EQ(occurrences(cramped.err, "lineio-modbusd: --max-clients 100 needs"), 1U)
        << cramped.err;
    EXPECT_EQ(sim_.log().find("ioctl"), std::string::npos) << sim_.log();
    EXPECT_EQ(sim_.get("dio.out0"), "");
    // A driver that refuses the switch stops the start, with the way out.
    sim_.set("ttyQ1.refuse-set", "");
    const RunResult refused =
        run_simulated(MODBUSD_BIN, {"--rtu", "/dev/ttyQ1", "--port", "0"}, sim_.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("rtu /dev/ttyQ1: cannot switch the interface to rs485-2w: "
                               "Input/output error (--rtu-interface keep leaves it as it is)\n"),
              std::string::npos)
        << refused.err;
}

// With every slot taken, a client that shut only its sending side keeps its
// slot while the bus still owes it an answer: the newcomer is refused.
TEST_F(Gateway, AClientStillOwedAnAnswerKeepsItsSlotAfterShuttingItsSide) {
    start({"--max-clients", "1", "--rtu-timeout", "5000"});
    attach();
    device_->delay_ms = 3000;
    const Client asking(port_);
    ASSERT_TRUE(asking.send_bytes(tcp(1, 2, {3, 0, 1, 0, 1})));
    ASSERT_TRUE(asking.finish_sending());
    ASSERT_TRUE(eventually([&] { return device_->received().size() == 1; }));
    const Client newcomer(port_);
    EXPECT_TRUE(newcomer.closed_by_server());
    EXPECT_TRUE(logged(": 1 clients already\n"));
    EXPECT_EQ(asking.receive(), tcp(1, 2, {3, 2, 0x07, 0xD1}));
    EXPECT_TRUE(asking.closed_by_server());
    const Client next(port_);
    EXPECT_EQ(next.request(tcp(2, 255, {2, 0, 0, 0, 1})), tcp(2, 255, {2, 1, 1}));
    EXPECT_EQ(stop().status, 0);
}

// The watchdog guards the computer's own outputs: writes to the units on
// the bus do not feed it.
TEST_F(Gateway, WritesToABusUnitDoNotFeedTheWatchdog) {
    start({"--writable", "--watchdog", "300", "--safe-outputs", "0000"});
    attach();
    const Client client(port_);
    const Bytes own = tcp(1, 255, {5, 0, 0, 0xFF, 0}); // starts the watchdog
    ASSERT_EQ(client.request(own), own);
    EXPECT_EQ(sim_.get("dio.out0"), "1\n");
    // Written to unit 3 without a pause until the watchdog trips, or for
    // far longer than its time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool tripped = false;
    for (uint8_t id = 2; !tripped && std::chrono::steady_clock::now() < deadline; ++id) {
        const Bytes write = tcp(id, 3, {5, 0, 1, static_cast<uint8_t>(id % 2 != 0 ? 0xFF : 0), 0});
        ASSERT_EQ(client.request(write), write);
        tripped = log().find("watchdog tripped: no write for 300 ms\n") != std::string::npos;
    }
    EXPECT_TRUE(tripped) << log();
    EXPECT_TRUE(logged("safe outputs 0000 applied by the watchdog\n"));
    EXPECT_EQ(sim_.get("dio.out0"), "0\n");
    EXPECT_GE(device_->received().size(), 2U);
    EXPECT_EQ(stop().status, 0);
}

} // namespace
