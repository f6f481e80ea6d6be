// The Modbus server's command line and allow list, in-process, as tables.
#include "allow.h"
#include "case_name.h"
#include "options.h"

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
