// Both servers refuse a bad configuration file before they drive anything:
// exit 2, the file, the line and the key, and for a bad value the words of
// the option's own refusal; a file that cannot be read, or is not TOML, is
// named.
#include "case_name.h"
#include "server_config.h"
#include "sim_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A start that stops at the file: nothing opened, no output driven.
void expect_refused(const ServerRun &refused, const std::string &err) {
    EXPECT_EQ(refused.result.status, 2);
    EXPECT_EQ(refused.result.out, "");
    EXPECT_EQ(refused.result.err, placed(err, refused) + "\n");
    EXPECT_EQ(refused.log, "");
    EXPECT_EQ(refused.outputs, "1111");
}

struct Refusal {
    const char *name;
    Which which;
    std::string file;
    std::vector<std::string> args; // after --config @FILE@
    std::string err;
};

void PrintTo(const Refusal &c, std::ostream *os) {
    *os << c.name;
}

class Refusals : public testing::TestWithParam<Refusal> {};

TEST_P(Refusals, NameTheFileTheLineAndTheKey) {
    const Refusal &c = GetParam();
    std::vector<std::string> args{"--config", "@FILE@"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_refused(run_server(c.which, c.file, args, "1111"), c.err);
}

const Refusal kRefusals[] = {
    {"unknown_key",
     Which::modbusd,
     "port = 1502\nmax-client = 16\n",
     {"--safe-outputs", "0000"},
     "lineio-modbusd: @FILE@:2: unknown key 'max-client'"},
    {"a_section",
     Which::mqtt,
     "# broker\n[mqtt]\nhost = \"broker.lan\"\n",
     {},
     "lineio-mqtt: @FILE@:2: unknown key 'mqtt'"},
    {"a_flag_not_boolean",
     Which::modbusd,
     "writable = \"yes\"\n",
     {},
     "lineio-modbusd: @FILE@:1: writable: must be true or false, not a string"},
    {"a_flag_as_array",
     Which::mqtt,
     "no-discovery = [true]\n",
     {},
     "lineio-mqtt: @FILE@:1: no-discovery: must be true or false, not an array"},
    {"a_float",
     Which::modbusd,
     "\nmax-clients = 1.5\n",
     {},
     "lineio-modbusd: @FILE@:2: max-clients: must be a string or an integer, not a float"},
    {"a_boolean",
     Which::mqtt,
     "host = true\n",
     {},
     "lineio-mqtt: @FILE@:1: host: must be a string or an integer, not a boolean"},
    {"a_date",
     Which::modbusd,
     "listen = 1979-05-27\n",
     {},
     "lineio-modbusd: @FILE@:1: listen: must be a string or an integer, not a date or time"},
    {"a_table",
     Which::modbusd,
     "port.number = 502\n",
     {},
     "lineio-modbusd: @FILE@:1: port: must be a string or an integer, not a table"},
    {"an_element",
     Which::modbusd,
     "allow = [\n  \"10.0.0.0/8\",\n  true,\n]\n",
     {},
     "lineio-modbusd: @FILE@:3: allow: must be a string or an integer, not a boolean"},
    {"an_array_in_an_array",
     Which::modbusd,
     "allow = [[\"10.0.0.0/8\"]]\n",
     {},
     "lineio-modbusd: @FILE@:1: allow: must be a string or an integer, not an array"},
    {"a_nul",
     Which::mqtt,
     "host = \"broker\\u0000.lan\"\n",
     {},
     "lineio-mqtt: @FILE@:1: host: must not hold a NUL character"},
    // The option's type is checked even where the command line gives it.
    {"a_type_under_an_option",
     Which::modbusd,
     "port = true\n",
     {"--port", "1502"},
     "lineio-modbusd: @FILE@:1: port: must be a string or an integer, not a boolean"},
    {"check_config",
     Which::modbusd,
     "check-config = true\n",
     {},
     "lineio-modbusd: @FILE@:1: check-config: only on the command line"},
    {"config",
     Which::mqtt,
     "config = \"/etc/lineio/other.toml\"\n",
     {},
     "lineio-mqtt: @FILE@:1: config: only on the command line"},
    {"apply_safe_outputs",
     Which::mqtt,
     "apply-safe-outputs = \"0000\"\n",
     {},
     "lineio-mqtt: @FILE@:1: apply-safe-outputs: only on the command line"},
    {"help",
     Which::modbusd,
     "help = true\n",
     {},
     "lineio-modbusd: @FILE@:1: help: only on the command line"},
    // What several keys decide together is refused as the options are.
    {"needs_of_keys",
     Which::modbusd,
     "watchdog = 1000\n",
     {"--safe-outputs", "0000"},
     "lineio-modbusd: --watchdog needs --writable"},
    {"the_bus_of_the_command_line",
     Which::modbusd,
     "#rtu = \"/dev/ttyQ1\"\n",
     {"--rtu-baud", "9600"},
     "lineio-modbusd: --rtu-baud needs --rtu"},
    {"needs_of_keys_and_options",
     Which::mqtt,
     "offline-safe = 60\n",
     {},
     "lineio-mqtt: --offline-safe needs --safe-outputs"},
    {"a_bad_option_after_a_good_file",
     Which::modbusd,
     "max-clients = 16\n",
     {"--max-clients", "0"},
     "lineio-modbusd: --max-clients '0': must be 1 to 1000"},
    {"check_config_of_a_bad_file",
     Which::modbusd,
     "max-clients = 0\n",
     {"--check-config"},
     "lineio-modbusd: @FILE@:1: max-clients '0': must be 1 to 1000"},
    {"apply_safe_outputs_with_a_file",
     Which::modbusd,
     "# none\n",
     {"--apply-safe-outputs", "0000"},
     "lineio-modbusd: --apply-safe-outputs takes no other option"},
    {"apply_safe_outputs_with_a_check",
     Which::mqtt,
     "# none\n",
     {"--apply-safe-outputs", "0000", "--check-config"},
     "lineio-mqtt: --apply-safe-outputs takes no other option but --pulse-file"},
};

INSTANTIATE_TEST_SUITE_P(Table, Refusals, testing::ValuesIn(kRefusals), CaseName());

struct BadValue {
    const char *name;
    Which which;
    std::string line;              // key = value
    std::vector<std::string> args; // the same on the command line
};

void PrintTo(const BadValue &c, std::ostream *os) {
    *os << c.name;
}

class BadValues : public testing::TestWithParam<BadValue> {};

// "<program>: --key 'value': why" from the command line is
// "<program>: <file>:<line>: key 'value': why" from the file.
TEST_P(BadValues, AreRefusedInTheOptionsOwnWords) {
    const BadValue &c = GetParam();
    const std::string program = program_of(c.which);
    const ServerRun option = run_server(c.which, "", c.args, "1111");
    ASSERT_EQ(option.result.status, 2);
    const std::string own = program + ": --";
    ASSERT_EQ(option.result.err.rfind(own, 0), 0U) << option.result.err;
    const std::string why = option.result.err.substr(own.size());
    const std::string file = "# before\n\n" + c.line + "\n";
    expect_refused(run_server(c.which, file, {"--config", "@FILE@"}, "1111"),
                   program + ": @FILE@:3: " + why.substr(0, why.size() - 1));
}

const BadValue kBadValues[] = {
    {"modbusd_number", Which::modbusd, "max-clients = 0", {"--max-clients", "0"}},
    {"modbusd_too_large",
     Which::modbusd,
     "idle-timeout = 99999999999",
     {"--idle-timeout", "99999999999"}},
    {"modbusd_negative", Which::modbusd, "unit-id = -1", {"--unit-id", "-1"}},
    {"modbusd_text_for_a_number",
     Which::modbusd,
     "frame-timeout = \"2s\"",
     {"--frame-timeout", "2s"}},
    {"modbusd_range",
     Which::modbusd,
     "allow = [\"10.0.0.0/8\", \"10.0.0.1/8\"]",
     {"--allow", "10.0.0.1/8"}},
    {"modbusd_pattern", Which::modbusd, "safe-outputs = \"01\"", {"--safe-outputs", "01"}},
    {"modbusd_watchdog", Which::modbusd, "watchdog = 50", {"--watchdog", "50"}},
    {"modbusd_baud", Which::modbusd, "rtu-baud = 1000", {"--rtu-baud", "1000"}},
    {"modbusd_framing", Which::modbusd, "rtu-framing = \"9N1\"", {"--rtu-framing", "9N1"}},
    {"modbusd_interface",
     Which::modbusd,
     "rtu-interface = \"rs485\"",
     {"--rtu-interface", "rs485"}},
    {"modbusd_units", Which::modbusd, "rtu-units = \"0-3\"", {"--rtu-units", "0-3"}},
    {"modbusd_max_wait", Which::modbusd, "rtu-max-wait = 5", {"--rtu-max-wait", "5"}},
    {"mqtt_port", Which::mqtt, "port = 0", {"--port", "0"}},
    {"mqtt_empty_host", Which::mqtt, "host = \"\"", {"--host", ""}},
    {"mqtt_id", Which::mqtt, "id = \"press 4\"", {"--id", "press 4"}},
    {"mqtt_prefix", Which::mqtt, "prefix = \"plant/#\"", {"--prefix", "plant/#"}},
    {"mqtt_hold", Which::mqtt, "hold-ms = 30", {"--hold-ms", "30"}},
    {"mqtt_period", Which::mqtt, "poll-interval = \"5h\"", {"--poll-interval", "5h"}},
    {"mqtt_offline_safe", Which::mqtt, "offline-safe = 0", {"--offline-safe", "0"}},
    {"mqtt_empty_pulse_file", Which::mqtt, "pulse-file = \"\"", {"--pulse-file", ""}},
};

INSTANTIATE_TEST_SUITE_P(Table, BadValues, testing::ValuesIn(kBadValues), CaseName());

struct BadFile {
    const char *name;
    Which which;
    std::string file;
    std::string path; // given to --config
    std::function<void(const std::string &dir)> prepare;
    std::string err;
};

void PrintTo(const BadFile &c, std::ostream *os) {
    *os << c.name;
}

class BadFiles : public testing::TestWithParam<BadFile> {};

TEST_P(BadFiles, AreNamed) {
    const BadFile &c = GetParam();
    expect_refused(run_server(c.which, c.file, {"--config", c.path}, "1111", c.prepare), c.err);
}

const BadFile kBadFiles[] = {
    {"missing",
     Which::modbusd,
     "",
     "@DIR@/lineio-modbusd.toml",
     {},
     "lineio-modbusd: --config '@DIR@/lineio-modbusd.toml': No such file or directory"},
    {"a_directory", Which::mqtt, "", "@DIR@", {}, "lineio-mqtt: --config '@DIR@': Is a directory"},
    {"a_fifo", Which::modbusd, "", "@DIR@/fifo",
     [](const std::string &dir) { mkfifo((dir + "/fifo").c_str(), 0600); },
     "lineio-modbusd: --config '@DIR@/fifo': not a regular file"},
    {"too_large",
     Which::mqtt,
     std::string(2 << 20, '#'),
     "@FILE@",
     {},
     "lineio-mqtt: --config '@FILE@': larger than 1 MiB"},
    {"not_toml",
     Which::modbusd,
     "port = 502\nlisten =\n",
     "@FILE@",
     {},
     "lineio-modbusd: @FILE@:2:9: not TOML: Error while parsing key-value pair: expected "
     "value, saw '\\n'"},
    {"a_key_twice",
     Which::mqtt,
     "host = \"a.lan\"\nport = 1884\nhost = \"b.lan\"\n",
     "@FILE@",
     {},
     "lineio-mqtt: @FILE@:3:8: not TOML: Error while parsing key-value pair: cannot redefine "
     "existing string 'host'"},
    {"binary",
     Which::modbusd,
     std::string("\x7f"
                 "ELF\x02\x01\x01\0\0",
                 9),
     "@FILE@",
     {},
     "lineio-modbusd: @FILE@:1:1: not TOML: Error while parsing root table: expected keys, "
     "tables, whitespace or comments, saw '\\u007F'"},
    // The parser recurses once per level: refused before it can run out of stack.
    {"a_key_nested_deeply",
     Which::mqtt,
     [] {
         std::string deep = "port = 1884\na";
         for (int level = 0; level < 150000; ++level) {
             deep += ".a";
         }
         return deep + " = 1\n";
     }(),
     "@FILE@",
     {},
     "lineio-mqtt: @FILE@:2: not TOML as a configuration: a key nested too deeply"},
};

INSTANTIATE_TEST_SUITE_P(Table, BadFiles, testing::ValuesIn(kBadFiles), CaseName());

// Refused as root too, where the permissions would not stop it: the file is
// read as nobody, who cannot enter the state directory.
TEST(ServerConfig, AnUnreadableFileIsNamed) {
    for (const Which which : {Which::modbusd, Which::mqtt}) {
        const SimDir dir;
        const std::string path = dir.path() + "/config.toml";
        dir.set("config.toml", "port = 1884\n");
        ASSERT_EQ(chmod(path.c_str(), 0), 0);
        const RunResult refused =
            geteuid() == 0 ? run_program("/usr/bin/setpriv",
                                         {"--reuid=65534", "--regid=65534", "--clear-groups",
                                          binary_of(which), "--config", path})
                           : run_program(binary_of(which), {"--config", path});
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.err, std::string(program_of(which)) + ": --config '" + path +
                                   "': Permission denied\n");
    }
}

} // namespace
