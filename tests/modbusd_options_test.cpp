// The Modbus server's command line and allow list, in-process, as tables.
#include "allow.h"
#include "case_name.h"
#include "options.h"

#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace {

modbusd::Parsed parse(std::vector<std::string> &words) {
    words.insert(words.begin(), "lineio-modbusd");
    std::vector<char *> argv;
    for (auto &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return modbusd::parse_options(static_cast<int>(words.size()), argv.data());
}

TEST(ModbusOptions, DefaultsAreSafe) {
    std::vector<std::string> none;
    const modbusd::Parsed parsed = parse(none);
    ASSERT_EQ(parsed.decision, modbusd::Decision::run);
    EXPECT_STREQ(parsed.config.listen, "127.0.0.1");
    EXPECT_EQ(parsed.config.port, 502);
    EXPECT_FALSE(parsed.config.policy.writable);
    EXPECT_EQ(parsed.config.policy.unit_id, -1);
    EXPECT_EQ(parsed.config.allow_count, 0);
    EXPECT_EQ(parsed.config.max_clients, 8);
    EXPECT_EQ(parsed.config.idle_timeout_s, 60);
    EXPECT_EQ(parsed.config.frame_timeout_s, 2);
    EXPECT_EQ(parsed.config.rtu.max_wait_ms, 4000); // decided with or without a bus
    EXPECT_FALSE(parsed.config.rtu.answer_broadcasts);
}

TEST(ModbusOptions, EveryOptionLands) {
    std::vector<std::string> words{
        "--listen",      "::",      "--port",          "0",
        "--writable",    "--allow", "10.0.0.0/8",      "--allow=fd00::/8",
        "--max-clients", "2",       "--idle-timeout",  "5",
        "--unit-id",     "255",     "--frame-timeout", "7"};
    const modbusd::Parsed parsed = parse(words);
    ASSERT_EQ(parsed.decision, modbusd::Decision::run) << parsed.message;
    EXPECT_STREQ(parsed.config.listen, "::");
    EXPECT_EQ(parsed.config.port, 0);
    EXPECT_TRUE(parsed.config.policy.writable);
    EXPECT_EQ(parsed.config.allow_count, 2);
    EXPECT_EQ(parsed.config.max_clients, 2);
    EXPECT_EQ(parsed.config.idle_timeout_s, 5);
    EXPECT_EQ(parsed.config.policy.unit_id, 255);
    EXPECT_EQ(parsed.config.frame_timeout_s, 7);
}

TEST(ModbusOptions, TheBusHasTheStandardsDefaultsAndItsOwnUnitIs255) {
    std::vector<std::string> words{"--rtu", "/dev/ttyQ1"};
    const modbusd::Parsed parsed = parse(words);
    ASSERT_EQ(parsed.decision, modbusd::Decision::run) << parsed.message;
    const modbusd::Rtu &rtu = parsed.config.rtu;
    EXPECT_STREQ(rtu.device, "/dev/ttyQ1");
    EXPECT_EQ(rtu.baud, 19200);
    EXPECT_EQ(rtu.parity, 'E');
    EXPECT_EQ(rtu.stop_bits, 1);
    EXPECT_EQ(rtu.interface, 1); // RS-485 2-wire
    EXPECT_EQ(rtu.timeout_ms, 1000);
    EXPECT_EQ(rtu.retries, 1);
    EXPECT_EQ(rtu.max_wait_ms, 4000);
    EXPECT_FALSE(rtu.answer_broadcasts);
    EXPECT_EQ(std::count(rtu.units.begin(), rtu.units.end(), true), 247);
    EXPECT_FALSE(rtu.routes(0));
    EXPECT_TRUE(rtu.routes(1) && rtu.routes(247));
    EXPECT_EQ(parsed.config.policy.unit_id, 255);
}

TEST(ModbusOptions, EveryBusOptionLands) {
    std::vector<std::string> words{"--rtu=/dev/ttyQ2",
                                   "--rtu-baud",
                                   "921600",
                                   "--rtu-framing",
                                   "8N2",
                                   "--rtu-interface",
                                   "keep",
                                   "--rtu-timeout",
                                   "10",
                                   "--rtu-retries",
                                   "0",
                                   "--rtu-units",
                                   "1-3,7,200-201",
                                   "--unit-id",
                                   "9",
                                   "--rtu-max-wait",
                                   "600000",
                                   "--answer-broadcasts"};
    const modbusd::Parsed parsed = parse(words);
    ASSERT_EQ(parsed.decision, modbusd::Decision::run) << parsed.message;
    const modbusd::Rtu &rtu = parsed.config.rtu;
    EXPECT_STREQ(rtu.device, "/dev/ttyQ2");
    EXPECT_EQ(rtu.baud, 921600);
    EXPECT_EQ(rtu.parity, 'N');
    EXPECT_EQ(rtu.stop_bits, 2);
    EXPECT_EQ(rtu.interface, modbusd::kKeepInterface);
    EXPECT_EQ(rtu.timeout_ms, 10);
    EXPECT_EQ(rtu.retries, 0);
    EXPECT_EQ(rtu.max_wait_ms, 600000);
    EXPECT_TRUE(rtu.answer_broadcasts);
    EXPECT_EQ(std::count(rtu.units.begin(), rtu.units.end(), true), 6);
    for (const int unit : {1, 2, 3, 7, 200, 201}) {
        EXPECT_TRUE(rtu.routes(unit)) << unit;
    }
    EXPECT_FALSE(rtu.routes(4) || rtu.routes(9));
    EXPECT_EQ(parsed.config.policy.unit_id, 9);
    for (const auto &[text, parity] : {std::pair{"8O1", 'O'}, {"8E1", 'E'}, {"8N1", 'N'}}) {
        std::vector<std::string> framing{"--rtu", "/dev/ttyQ1", "--rtu-framing", text};
        EXPECT_EQ(parse(framing).config.rtu.parity, parity) << text;
    }
    for (const auto &[text, code] :
         {std::pair{"rs232", 0}, {"rs485-2w", 1}, {"rs422", 2}, {"rs485-4w", 3}}) {
        std::vector<std::string> interface { "--rtu", "/dev/ttyQ1", "--rtu-interface", text };
        EXPECT_EQ(parse(interface).config.rtu.interface, code) << text;
    }
}

struct MaxWait {
    const char *name;
    std::vector<std::string> args; // after --rtu /dev/ttyQ1
    int max_wait_ms;
};

void PrintTo(const MaxWait &c, std::ostream *os) {
    *os << c.name;
}

class ModbusMaxWait : public testing::TestWithParam<MaxWait> {};

TEST_P(ModbusMaxWait, IsGivenOrDecidedFromTheTimeOutAndRetries) {
    const MaxWait &c = GetParam();
    std::vector<std::string> words{"--rtu", "/dev/ttyQ1"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    const modbusd::Parsed parsed = parse(words);
    ASSERT_EQ(parsed.decision, modbusd::Decision::run) << parsed.message;
    EXPECT_EQ(parsed.config.rtu.max_wait_ms, c.max_wait_ms);
}

const MaxWait kMaxWaits[] = {
    {"defaults", {}, 4000},
    {"from_timeout_and_retries", {"--rtu-timeout", "500", "--rtu-retries", "2"}, 3000},
    {"retries_after_the_timeout", {"--rtu-retries", "2", "--rtu-timeout", "500"}, 3000},
    {"shortest_decided", {"--rtu-timeout", "10", "--rtu-retries", "0"}, 20},
    {"longest_decided", {"--rtu-timeout", "10000", "--rtu-retries", "5"}, 120000},
    {"given_before_the_others", {"--rtu-max-wait", "10", "--rtu-timeout", "10000"}, 10},
    {"given_after_the_others", {"--rtu-retries", "5", "--rtu-max-wait", "600000"}, 600000},
    {"leading_zeros", {"--rtu-max-wait", "0750"}, 750},
};

INSTANTIATE_TEST_SUITE_P(Table, ModbusMaxWait, testing::ValuesIn(kMaxWaits), CaseName());

struct Refusal {
    const char *name;
    std::vector<std::string> args;
    std::string message;
};

void PrintTo(const Refusal &c, std::ostream *os) {
    *os << c.name;
}

class ModbusUsage : public testing::TestWithParam<Refusal> {};

TEST_P(ModbusUsage, NamesTheArgumentAndTheRule) {
    const Refusal &c = GetParam();
    std::vector<std::string> words = c.args;
    const modbusd::Parsed parsed = parse(words);
    EXPECT_EQ(parsed.decision, modbusd::Decision::usage_error);
    EXPECT_EQ(std::string(parsed.message), c.message);
}

const std::string kAllowRule = "': must be an IPv4 or IPv6 address or range such as "
                               "192.168.1.0/24 or fd00::/8, with no bits set past the prefix";

std::string kBaudRule(const std::string &text) {
    return "lineio-modbusd: --rtu-baud '" + text +
           "': must be a standard rate: 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, "
           "230400, 460800 or 921600";
}

std::string kUnitsRule(const std::string &text) {
    return "lineio-modbusd: --rtu-units '" + text +
           "': must be unit ids and ranges from 1 to 247, as in 1-10,20";
}

const Refusal kRefusals[] = {
    {"port_too_big",
     {"--port", "65536"},
     "lineio-modbusd: --port '65536': too large: must be 0 to 65535"},
    {"port_word", {"--port", "http"}, "lineio-modbusd: --port 'http': must be 0 to 65535"},
    {"clients_0", {"--max-clients", "0"}, "lineio-modbusd: --max-clients '0': must be 1 to 1000"},
    {"idle_0",
     {"--idle-timeout", "0"},
     "lineio-modbusd: --idle-timeout '0': must be 1 to 86400 seconds"},
    {"unit_256",
     {"--unit-id", "256"},
     "lineio-modbusd: --unit-id '256': too large: must be 0 to 255"},
    {"frame_0",
     {"--frame-timeout", "0"},
     "lineio-modbusd: --frame-timeout '0': must be 1 to 3600 seconds"},
    {"allow_host_bits",
     {"--allow", "10.1.2.3/8"},
     "lineio-modbusd: --allow '10.1.2.3/8" + kAllowRule},
    {"allow_prefix_33",
     {"--allow", "10.0.0.0/33"},
     "lineio-modbusd: --allow '10.0.0.0/33" + kAllowRule},
    {"allow_name", {"--allow", "localhost"}, "lineio-modbusd: --allow 'localhost" + kAllowRule},
    {"allow_empty_prefix", {"--allow", "::1/"}, "lineio-modbusd: --allow '::1/" + kAllowRule},
    {"missing_argument", {"--listen"}, "lineio-modbusd: option '--listen' needs an argument"},
    {"unknown", {"--read-write"}, "lineio-modbusd: unknown option '--read-write'"},
    {"stray_word", {"502"}, "lineio-modbusd: unexpected argument '502'"},
    {"rtu_baud_not_standard",
     {"--rtu", "/dev/ttyQ1", "--rtu-baud", "14400"},
     "lineio-modbusd: --rtu-baud '14400': must be a standard rate: 1200, 2400, 4800, 9600, "
     "19200, 38400, 57600, 115200, 230400, 460800 or 921600"},
    {"rtu_baud_too_slow", {"--rtu", "/dev/ttyQ1", "--rtu-baud", "600"}, kBaudRule("600")},
    {"rtu_baud_signed", {"--rtu", "/dev/ttyQ1", "--rtu-baud", "+9600"}, kBaudRule("+9600")},
    {"rtu_framing_seven_bits",
     {"--rtu", "/dev/ttyQ1", "--rtu-framing", "7E1"},
     "lineio-modbusd: --rtu-framing '7E1': must be 8N1, 8E1, 8O1 or 8N2"},
    {"rtu_framing_lower_case",
     {"--rtu", "/dev/ttyQ1", "--rtu-framing", "8e1"},
     "lineio-modbusd: --rtu-framing '8e1': must be 8N1, 8E1, 8O1 or 8N2"},
    {"rtu_interface_unknown",
     {"--rtu", "/dev/ttyQ1", "--rtu-interface", "rs485"},
     "lineio-modbusd: --rtu-interface 'rs485': must be rs485-2w, rs485-4w, rs422, rs232 or keep"},
    {"rtu_timeout_short",
     {"--rtu", "/dev/ttyQ1", "--rtu-timeout", "9"},
     "lineio-modbusd: --rtu-timeout '9': must be 10 to 10000 milliseconds"},
    {"rtu_timeout_long",
     {"--rtu", "/dev/ttyQ1", "--rtu-timeout", "10001"},
     "lineio-modbusd: --rtu-timeout '10001': too large: must be 10 to 10000 milliseconds"},
    {"rtu_retries_six",
     {"--rtu", "/dev/ttyQ1", "--rtu-retries", "6"},
     "lineio-modbusd: --rtu-retries '6': too large: must be 0 to 5"},
    {"rtu_units_zero", {"--rtu", "/dev/ttyQ1", "--rtu-units", "0-3"}, kUnitsRule("0-3")},
    {"rtu_units_past_247",
     {"--rtu", "/dev/ttyQ1", "--rtu-units", "240-248"},
     kUnitsRule("240-248")},
    {"rtu_units_backwards", {"--rtu", "/dev/ttyQ1", "--rtu-units", "9-3"}, kUnitsRule("9-3")},
    {"rtu_units_trailing_comma", {"--rtu", "/dev/ttyQ1", "--rtu-units", "1,"}, kUnitsRule("1,")},
    {"rtu_units_empty", {"--rtu", "/dev/ttyQ1", "--rtu-units", ""}, kUnitsRule("")},
    {"rtu_units_open_range", {"--rtu", "/dev/ttyQ1", "--rtu-units", "3-"}, kUnitsRule("3-")},
    {"rtu_own_unit_on_the_bus",
     {"--rtu", "/dev/ttyQ1", "--rtu-units", "1-10,20", "--unit-id", "20"},
     "lineio-modbusd: --unit-id 20: a unit on the bus; the server's own inputs and outputs need "
     "a unit outside --rtu-units"},
    {"rtu_own_unit_in_the_default_list",
     {"--unit-id", "1", "--rtu", "/dev/ttyQ1"},
     "lineio-modbusd: --unit-id 1: a unit on the bus; the server's own inputs and outputs need "
     "a unit outside --rtu-units"},
    {"rtu_own_unit_broadcast",
     {"--rtu", "/dev/ttyQ1", "--unit-id", "0"},
     "lineio-modbusd: --unit-id 0: the bus's broadcast; the server's own inputs and outputs need "
     "a unit outside --rtu-units"},
    {"rtu_option_without_a_bus",
     {"--rtu-baud", "9600", "--rtu-units", "3"},
     "lineio-modbusd: --rtu-baud needs --rtu"},
    {"rtu_max_wait_short",
     {"--rtu", "/dev/ttyQ1", "--rtu-max-wait", "9"},
     "lineio-modbusd: --rtu-max-wait '9': must be 10 to 600000 milliseconds"},
    {"rtu_max_wait_zero",
     {"--rtu", "/dev/ttyQ1", "--rtu-max-wait", "0"},
     "lineio-modbusd: --rtu-max-wait '0': must be 10 to 600000 milliseconds"},
    {"rtu_max_wait_long",
     {"--rtu", "/dev/ttyQ1", "--rtu-max-wait", "600001"},
     "lineio-modbusd: --rtu-max-wait '600001': too large: must be 10 to 600000 milliseconds"},
    {"rtu_max_wait_with_a_unit",
     {"--rtu", "/dev/ttyQ1", "--rtu-max-wait", "5s"},
     "lineio-modbusd: --rtu-max-wait '5s': must be 10 to 600000 milliseconds"},
    {"rtu_max_wait_without_a_bus",
     {"--rtu-max-wait", "1000"},
     "lineio-modbusd: --rtu-max-wait needs --rtu"},
    {"answer_broadcasts_without_a_bus",
     {"--writable", "--answer-broadcasts"},
     "lineio-modbusd: --answer-broadcasts needs --rtu"},
};

INSTANTIATE_TEST_SUITE_P(Table, ModbusUsage, testing::ValuesIn(kRefusals), CaseName());

// A client address as the server sees it.
std::array<uint8_t, 16> client(const char *text) {
    sockaddr_storage storage{};
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in *>(&storage)->sin_addr) == 1) {
        storage.ss_family = AF_INET;
    } else {
        storage.ss_family = AF_INET6;
        inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_addr);
    }
    std::array<uint8_t, 16> bytes{};
    EXPECT_TRUE(modbusd::client_address(reinterpret_cast<sockaddr *>(&storage), &bytes));
    return bytes;
}

struct Match {
    const char *range;
    const char *address;
    bool in;
};

class ModbusAllow : public testing::TestWithParam<Match> {};

TEST_P(ModbusAllow, MatchesIPv4AlsoWhenMapped) {
    const Match &c = GetParam();
    modbusd::Range range;
    ASSERT_TRUE(modbusd::parse_range(c.range, &range)) << c.range;
    EXPECT_EQ(modbusd::in_range(range, client(c.address)), c.in) << c.range << " " << c.address;
}

const Match kMatches[] = {
    {"127.0.0.0/8", "127.0.0.1", true},
    {"127.0.0.0/8", "::ffff:127.0.0.1", true}, // a dual-stack socket's IPv4 client
    {"127.0.0.0/8", "128.0.0.1", false},
    {"10.1.2.3", "10.1.2.3", true},
    {"10.1.2.3", "10.1.2.4", false},
    {"0.0.0.0/0", "192.168.7.9", true},
    {"0.0.0.0/0", "::1", false},
    {"::1", "::1", true},
    {"::1", "127.0.0.1", false},
    {"fd00::/8", "fd12:3456::1", true},
    {"fd00::/8", "fe80::1", false},
    {"::/0", "10.0.0.1", true},
    {"192.168.1.128/25", "192.168.1.200", true},
    {"192.168.1.128/25", "192.168.1.100", false},
};

INSTANTIATE_TEST_SUITE_P(Table, ModbusAllow, testing::ValuesIn(kMatches));

} // namespace
