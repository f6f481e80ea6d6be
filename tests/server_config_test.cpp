// Both servers' configuration file as black boxes under the simulator: each
// key read from a file gives the settings its option gives on the command
// line, as --check-config prints them; the command line wins over the file;
// the shipped files hold every key at its default; --check-config touches
// neither the device nor the network.
#include "case_name.h"
#include "child.h"
#include "server_config.h"
#include "sim_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A key's line as --check-config prints it, set or not.
std::string key_of(const std::string &line) {
    static const std::regex kLine("^#? ?([a-z-]+)( =|: not set)");
    std::smatch match;
    return std::regex_search(line, match, kLine) ? match[1].str() : "";
}

std::set<std::string> keys_printed(const std::string &output) {
    std::set<std::string> keys;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        keys.insert(key_of(line));
    }
    return keys;
}

struct Key {
    const char *name;
    Which which;
    std::string file;              // the file's text
    std::vector<std::string> args; // the same on the command line
    std::string shown;             // a line --check-config prints for it
};

void PrintTo(const Key &c, std::ostream *os) {
    *os << c.name;
}

class EveryKey : public testing::TestWithParam<Key> {};

TEST_P(EveryKey, FromTheFileAsFromTheCommandLine) {
    const Key &c = GetParam();
    std::vector<std::string> args = c.args;
    args.emplace_back("--check-config");
    const ServerRun from_file =
        run_server(c.which, c.file, {"--config", "@FILE@", "--check-config"});
    const ServerRun from_line = run_server(c.which, "", args);
    ASSERT_EQ(from_file.result.status, 0) << from_file.result.err;
    ASSERT_EQ(from_line.result.status, 0) << from_line.result.err;
    EXPECT_EQ(from_file.result.err, "");
    EXPECT_EQ(from_file.result.out, from_line.result.out);
    EXPECT_NE(("\n" + from_file.result.out).find("\n" + c.shown + "\n"), std::string::npos)
        << from_file.result.out;
    EXPECT_EQ(from_file.log, "");
}

const Key kKeys[] = {
    {"modbusd_listen", Which::modbusd, "listen = \"::\"\n", {"--listen", "::"}, "listen = \"::\""},
    {"modbusd_port", Which::modbusd, "port = 1502\n", {"--port", "1502"}, "port = 1502"},
    {"modbusd_port_as_text",
     Which::modbusd,
     "port = \"1502\"\n",
     {"--port", "1502"},
     "port = 1502"},
    {"modbusd_writable", Which::modbusd, "writable = true\n", {"--writable"}, "writable = true"},
    {"modbusd_allow",
     Which::modbusd,
     "allow = [\"192.168.10.0/24\", \"fd00::/8\", \"10.1.2.3\"]\n",
     {"--allow", "192.168.10.0/24", "--allow", "fd00::/8", "--allow", "10.1.2.3"},
     "allow = [\"192.168.10.0/24\", \"fd00::/8\", \"10.1.2.3/32\"]"},
    {"modbusd_allow_one",
     Which::modbusd,
     "allow = \"10.0.0.0/8\"\n",
     {"--allow", "10.0.0.0/8"},
     "allow = [\"10.0.0.0/8\"]"},
    {"modbusd_max_clients",
     Which::modbusd,
     "max-clients = 16\n",
     {"--max-clients", "16"},
     "max-clients = 16"},
    {"modbusd_idle_timeout",
     Which::modbusd,
     "idle-timeout = 5\n",
     {"--idle-timeout", "5"},
     "idle-timeout = 5"},
    {"modbusd_unit_id", Which::modbusd, "unit-id = 7\n", {"--unit-id", "7"}, "unit-id = 7"},
    {"modbusd_frame_timeout",
     Which::modbusd,
     "frame-timeout = 9\n",
     {"--frame-timeout", "9"},
     "frame-timeout = 9"},
    {"modbusd_safe_outputs",
     Which::modbusd,
     "safe-outputs = \"0---\"\n",
     {"--safe-outputs", "0---"},
     "safe-outputs = \"0---\""},
    {"modbusd_watchdog",
     Which::modbusd,
     "writable = true\nsafe-outputs = \"0000\"\nwatchdog = 1000\n",
     {"--writable", "--safe-outputs", "0000", "--watchdog", "1000"},
     "watchdog = 1000"},
    {"modbusd_rtu",
     Which::modbusd,
     "rtu = \"/dev/ttyQ1\"\n",
     {"--rtu", "/dev/ttyQ1"},
     "rtu = \"/dev/ttyQ1\""},
    {"modbusd_rtu_baud",
     Which::modbusd,
     "rtu = \"/dev/ttyQ1\"\nrtu-baud = 9600\n",
     {"--rtu", "/dev/ttyQ1", "--rtu-baud", "9600"},
     "rtu-baud = 9600"},
    {"modbusd_rtu_framing",
     Which::modbusd,
     "rtu = \"/dev/ttyQ1\"\nrtu-framing = \"8N1\"\n",
     {"--rtu", "/dev/ttyQ1", "--rtu-framing", "8N1"},
     "rtu-framing = \"8N1\""},
    {"modbusd_rtu_interface",
     Which::modbusd,
     "rtu = \"/dev/ttyQ1\"\nrtu-interface = \"keep\"\n",
     {"--rtu", "/dev/ttyQ1", "--rtu-interface", "keep"},
     "rtu-interface = \"keep\""},
    {"modbusd_rtu_timeout",
     Which::modbusd,
     "rtu = \"/dev/ttyQ1\"\nrtu-timeout = 50\n",
     {"--rtu", "/dev/ttyQ1", "--rtu-timeout", "50"},
     "rtu-timeout = 50"},
    {"modbusd_rtu_retries",
     Which::modbusd,
     "rtu = \"/dev/ttyQ1\"\nrtu-retries = 3\n",
     {"--rtu", "/dev/ttyQ1", "--rtu-retries", "3"},
     "rtu-retries = 3"},
    {"modbusd_rtu_units",
     Which::modbusd,
     "rtu = \"/dev/ttyQ1\"\nrtu-units = \"1-10,20\"\n",
     {"--rtu", "/dev/ttyQ1", "--rtu-units", "1-10,20"},
     "rtu-units = \"1-10,20\""},
    {"modbusd_rtu_max_wait",
     Which::modbusd,
     "rtu = \"/dev/ttyQ1\"\nrtu-max-wait = 600\n",
     {"--rtu", "/dev/ttyQ1", "--rtu-max-wait", "600"},
     "rtu-max-wait = 600"},
    {"modbusd_answer_broadcasts",
     Which::modbusd,
     "rtu = \"/dev/ttyQ1\"\nanswer-broadcasts = true\n",
     {"--rtu", "/dev/ttyQ1", "--answer-broadcasts"},
     "answer-broadcasts = true"},
    {"mqtt_host",
     Which::mqtt,
     "host = \"broker.lan\"\n",
     {"--host", "broker.lan"},
     "host = \"broker.lan\""},
    {"mqtt_port", Which::mqtt, "port = 1884\n", {"--port", "1884"}, "port = 1884"},
    {"mqtt_id", Which::mqtt, "id = \"press-4\"\n", {"--id", "press-4"}, "id = \"press-4\""},
    {"mqtt_prefix",
     Which::mqtt,
     "prefix = \"plant/press-4\"\n",
     {"--prefix", "plant/press-4"},
     "prefix = \"plant/press-4\""},
    {"mqtt_credentials",
     Which::mqtt,
     "credentials = \"/etc/lineio/mqtt-credentials\"\n",
     {"--credentials", "/etc/lineio/mqtt-credentials"},
     "credentials = \"********\""},
    {"mqtt_cafile",
     Which::mqtt,
     "cafile = \"/etc/ssl/site-ca.pem\"\n",
     {"--cafile", "/etc/ssl/site-ca.pem"},
     "cafile = \"/etc/ssl/site-ca.pem\""},
    {"mqtt_capath",
     Which::mqtt,
     "capath = \"/etc/ssl/certs\"\n",
     {"--capath", "/etc/ssl/certs"},
     "capath = \"/etc/ssl/certs\""},
    // A certificate comes with its key and an authority to check the broker.
    {"mqtt_cert",
     Which::mqtt,
     "cafile = \"/etc/ssl/ca.pem\"\ncert = \"/etc/lineio/client.pem\"\nkey = "
     "\"/etc/lineio/client.key\"\n",
     {"--cafile", "/etc/ssl/ca.pem", "--cert", "/etc/lineio/client.pem", "--key",
      "/etc/lineio/client.key"},
     "cert = \"/etc/lineio/client.pem\""},
    {"mqtt_key",
     Which::mqtt,
     "cafile = \"/etc/ssl/ca.pem\"\ncert = \"/etc/lineio/client.pem\"\nkey = "
     "\"/etc/lineio/client.key\"\n",
     {"--cafile", "/etc/ssl/ca.pem", "--cert", "/etc/lineio/client.pem", "--key",
      "/etc/lineio/client.key"},
     "key = \"/etc/lineio/client.key\""},
    {"mqtt_writable", Which::mqtt, "writable = true\n", {"--writable"}, "writable = true"},
    {"mqtt_no_discovery",
     Which::mqtt,
     "no-discovery = true\n",
     {"--no-discovery"},
     "no-discovery = true"},
    {"mqtt_discovery_prefix",
     Which::mqtt,
     "discovery-prefix = \"ha\"\n",
     {"--discovery-prefix", "ha"},
     "discovery-prefix = \"ha\""},
    {"mqtt_hold_ms", Which::mqtt, "hold-ms = 40\n", {"--hold-ms", "40"}, "hold-ms = 40"},
    {"mqtt_poll_interval",
     Which::mqtt,
     "poll-interval = \"5ms\"\n",
     {"--poll-interval", "5ms"},
     "poll-interval = \"5ms\""},
    {"mqtt_poll_interval_bare",
     Which::mqtt,
     "poll-interval = 250\n",
     {"--poll-interval", "250"},
     "poll-interval = \"250ms\""},
    {"mqtt_safe_outputs",
     Which::mqtt,
     "safe-outputs = \"00--\"\n",
     {"--safe-outputs", "00--"},
     "safe-outputs = \"00--\""},
    {"mqtt_offline_safe",
     Which::mqtt,
     "safe-outputs = \"0000\"\noffline-safe = 60\n",
     {"--safe-outputs", "0000", "--offline-safe", "60"},
     "offline-safe = 60"},
    {"mqtt_pulse_file",
     Which::mqtt,
     "pulse-file = \"/run/lineio-mqtt/pulses\"\n",
     {"--pulse-file", "/run/lineio-mqtt/pulses"},
     "pulse-file = \"/run/lineio-mqtt/pulses\""},
};

INSTANTIATE_TEST_SUITE_P(Table, EveryKey, testing::ValuesIn(kKeys), CaseName());

// Every option of the help is a key --check-config prints and a row above.
TEST(ServerConfig, EveryOptionIsAKeyWithARow) {
    for (const Which which : {Which::modbusd, Which::mqtt}) {
        const std::set<std::string> options = keys_of_help(which);
        std::set<std::string> rows;
        for (const Key &c : kKeys) {
            if (c.which == which) {
                rows.insert(key_of(c.shown));
            }
        }
        EXPECT_EQ(keys_printed(run_server(which, "", {"--check-config"}).result.out), options);
        EXPECT_EQ(rows, options);
    }
}

struct Merge {
    const char *name;
    Which which;
    std::string file;
    std::vector<std::string> args; // @FILE@: the file's path
    std::vector<std::string> shown;
};

void PrintTo(const Merge &c, std::ostream *os) {
    *os << c.name;
}

class Sources : public testing::TestWithParam<Merge> {};

TEST_P(Sources, TheCommandLineWinsOverTheFile) {
    const Merge &c = GetParam();
    std::vector<std::string> args = c.args;
    args.emplace_back("--check-config");
    const ServerRun checked = run_server(c.which, c.file, args);
    ASSERT_EQ(checked.result.status, 0) << checked.result.err;
    for (const std::string &line : c.shown) {
        EXPECT_NE(("\n" + checked.result.out).find("\n" + line + "\n"), std::string::npos)
            << line << " in\n"
            << checked.result.out;
    }
}

const Merge kMerges[] = {
    {"number_after",
     Which::modbusd,
     "max-clients = 16\nport = 1502\n",
     {"--config", "@FILE@", "--max-clients", "3"},
     {"max-clients = 3", "port = 1502"}},
    {"number_before",
     Which::modbusd,
     "max-clients = 16\n",
     {"--max-clients", "3", "--config", "@FILE@"},
     {"max-clients = 3"}},
    {"a_list_whole",
     Which::modbusd,
     "allow = [\"10.0.0.0/8\", \"172.16.0.0/12\"]\n",
     {"--config", "@FILE@", "--allow", "192.168.1.0/24"},
     {"allow = [\"192.168.1.0/24\"]"}},
    {"flags_of_both",
     Which::modbusd,
     "writable = true\n",
     {"--config", "@FILE@", "--answer-broadcasts", "--rtu", "/dev/ttyQ2"},
     {"writable = true", "answer-broadcasts = true", "rtu = \"/dev/ttyQ2\""}},
    // A file may keep the bus's settings with its rtu key out.
    {"the_bus_resting",
     Which::modbusd,
     "#rtu = \"/dev/ttyQ1\"\nrtu-baud = 9600\n",
     {"--config", "@FILE@"},
     {"# rtu: not set", "rtu-baud = 9600"}},
    {"the_bus_of_the_file",
     Which::modbusd,
     "rtu = \"/dev/ttyQ1\"\n",
     {"--config", "@FILE@", "--rtu-baud", "9600"},
     {"rtu = \"/dev/ttyQ1\"", "rtu-baud = 9600"}},
    {"false_is_no_flag",
     Which::mqtt,
     "writable = false\nno-discovery = false\n",
     {"--config", "@FILE@"},
     {"writable = false", "no-discovery = false"}},
    {"text",
     Which::mqtt,
     "host = \"a.lan\"\nid = \"press-4\"\n",
     {"--config", "@FILE@", "--host", "b.lan"},
     {"host = \"b.lan\"", "id = \"press-4\""}},
    {"the_last_file",
     Which::mqtt,
     "host = \"b.lan\"\n",
     {"--config", "/nowhere.toml", "--config", "@FILE@"},
     {"host = \"b.lan\""}},
    {"decided_from_both",
     Which::mqtt,
     "cafile = \"/etc/ssl/ca.pem\"\n",
     {"--config", "@FILE@", "--id", "press-4"},
     {"port = 8883", "prefix = \"lineio/press-4\""}},
};

INSTANTIATE_TEST_SUITE_P(Table, Sources, testing::ValuesIn(kMerges), CaseName());

TEST(ServerConfig, CheckConfigPrintsEveryKeyInForce) {
    const ServerRun modbusd = run_server(Which::modbusd, "", {"--check-config"});
    EXPECT_EQ(modbusd.result.status, 0);
    EXPECT_EQ(modbusd.result.out, "listen = \"127.0.0.1\"\n"
                                  "port = 502\n"
                                  "writable = false\n"
                                  "allow = []\n"
                                  "max-clients = 8\n"
                                  "idle-timeout = 60\n"
                                  "# unit-id: not set\n"
                                  "frame-timeout = 2\n"
                                  "# safe-outputs: not set\n"
                                  "# watchdog: not set\n"
                                  "# rtu: not set\n"
                                  "rtu-baud = 19200\n"
                                  "rtu-framing = \"8E1\"\n"
                                  "rtu-interface = \"rs485-2w\"\n"
                                  "rtu-timeout = 1000\n"
                                  "rtu-retries = 1\n"
                                  "rtu-units = \"1-247\"\n"
                                  "rtu-max-wait = 4000\n"
                                  "answer-broadcasts = false\n");
    const ServerRun mqtt = run_server(Which::mqtt, "", {"--check-config", "--id", "press-4"});
    EXPECT_EQ(mqtt.result.status, 0);
    EXPECT_EQ(mqtt.result.out, "host = \"localhost\"\n"
                               "port = 1883\n"
                               "id = \"press-4\"\n"
                               "prefix = \"lineio/press-4\"\n"
                               "# credentials: not set\n"
                               "# cafile: not set\n"
                               "# capath: not set\n"
                               "# cert: not set\n"
                               "# key: not set\n"
                               "writable = false\n"
                               "no-discovery = false\n"
                               "discovery-prefix = \"homeassistant\"\n"
                               "hold-ms = 0\n"
                               "poll-interval = \"100us\"\n"
                               "# safe-outputs: not set\n"
                               "# offline-safe: not set\n"
                               "# pulse-file: not set\n");
}

TEST(ServerConfig, CheckConfigQuotesTextAsTomlAndMasksTheCredentials) {
    const ServerRun checked =
        run_server(Which::mqtt, "prefix = 'a\"b\\c\u00e9'\n",
                   {"--config", "@FILE@", "--check-config", "--credentials", "/srv/secret"});
    ASSERT_EQ(checked.result.status, 0) << checked.result.err;
    EXPECT_NE(checked.result.out.find("\nprefix = \"a\\\"b\\\\c\u00e9\"\n"), std::string::npos)
        << checked.result.out;
    EXPECT_NE(checked.result.out.find("\ncredentials = \"********\"\n"), std::string::npos);
    EXPECT_EQ(checked.result.out.find("secret"), std::string::npos) << checked.result.out;
}

// A port in use, which a start would refuse, and a pattern a start would
// drive at once: --check-config neither listens nor drives.
TEST(ServerConfig, CheckConfigOpensNeitherTheDeviceNorTheNetwork) {
    const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    const bool listening = bind(held, reinterpret_cast<sockaddr *>(&address), size) == 0 &&
                           listen(held, 1) == 0 &&
                           getsockname(held, reinterpret_cast<sockaddr *>(&address), &size) == 0;
    const std::string port = std::to_string(ntohs(address.sin_port));
    const std::string file = "safe-outputs = \"0000\"\nrtu = \"/dev/ttyQ1\"\nport = " + port + "\n";
    const ServerRun modbusd =
        run_server(Which::modbusd, file, {"--config", "@FILE@", "--check-config"}, "1111");
    close(held);
    ASSERT_TRUE(listening);
    EXPECT_EQ(modbusd.result.status, 0) << modbusd.result.err;
    EXPECT_EQ(modbusd.log, "");
    EXPECT_EQ(modbusd.outputs, "1111");
    const ServerRun mqtt =
        run_server(Which::mqtt, "safe-outputs = \"0000\"\nhost = \"127.0.0.1\"\n",
                   {"--config", "@FILE@", "--check-config"}, "1111");
    EXPECT_EQ(mqtt.result.status, 0) << mqtt.result.err;
    EXPECT_EQ(mqtt.log, "");
    EXPECT_EQ(mqtt.outputs, "1111");
}

// The file as the package installs it: every key once, commented out; with
// each key that has a fixed default uncommented, the settings are the
// defaults. The id and prefix follow the host name: theirs are examples.
TEST(ServerConfig, TheShippedFilesHoldEveryKeyAtItsDefault) {
    for (const Which which : {Which::modbusd, Which::mqtt}) {
        const std::string shipped = shipped_file(which);
        const std::string defaults = run_server(which, "", {"--check-config"}).result.out;
        std::multiset<std::string> commented;
        std::string uncommented;
        std::istringstream lines(shipped);
        for (std::string line; std::getline(lines, line);) {
            const std::string key = line.rfind('#', 0) == 0 ? key_of(line.substr(1)) : "";
            if (key.empty() || line.find(" = ") == std::string::npos) {
                continue;
            }
            commented.insert(key);
            const bool example = key == "id" || key == "prefix" ||
                                 defaults.find("# " + key + ": not set\n") != std::string::npos;
            uncommented += example ? "" : line.substr(1) + "\n";
        }
        const std::set<std::string> options = keys_of_help(which);
        EXPECT_EQ(std::set<std::string>(commented.begin(), commented.end()), options);
        EXPECT_EQ(commented.size(), options.size()) << "a key shown twice";
        const ServerRun as_shipped =
            run_server(which, shipped, {"--config", "@FILE@", "--check-config"});
        EXPECT_EQ(as_shipped.result.out, defaults) << as_shipped.result.err;
        const ServerRun at_defaults =
            run_server(which, uncommented, {"--config", "@FILE@", "--check-config"});
        EXPECT_EQ(at_defaults.result.out, defaults) << at_defaults.result.err << uncommented;
    }
}

// The unit names the default path; a machine without the file runs on the
// defaults.
TEST(ServerConfig, AMissingFileAtTheDefaultPathIsNoFile) {
    for (const Which which : {Which::modbusd, Which::mqtt}) {
        const std::string path = std::string("/etc/lineio/") + program_of(which) + ".toml";
        if (access(path.c_str(), F_OK) == 0) {
            GTEST_SKIP() << path << " is installed on this machine";
        }
        const ServerRun checked = run_server(which, "", {"--config", path, "--check-config"});
        EXPECT_EQ(checked.result.status, 0) << checked.result.err;
        EXPECT_EQ(checked.result.out, run_server(which, "", {"--check-config"}).result.out);
    }
}

} // namespace
