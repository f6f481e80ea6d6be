// lineio-mqtt's command line, period syntax and credentials file, in-process,
// as tables.
#include "case_name.h"
#include "credentials.h"
#include "options.h"
#include "sim_dir.h"

#include <array>
#include <deque>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The configuration points into the words: they live as long as the test.
mqtt::Parsed parse(std::vector<std::string> given, const char *host = "plc-7.plant.example") {
    // A deque that grows at its end leaves the elements it already holds where they are, and
    // static storage outlives the call. A test can therefore parse twice, as the safe-outputs one
    // does, and still rely on the strings behind the first result.
    static std::deque<std::vector<std::string>> kept;
    std::vector<std::string> &words = kept.emplace_back(std::move(given));
    // The program name goes in before pointers are taken: an insert at the front shifts the other
    // strings, and a short string may keep its characters inside the object that moves.
    words.insert(words.begin(), "lineio-mqtt");
    std::vector<char *> argv;
    // By reference, because a copy would die at the end of each turn and leave its pointer
    // dangling.
    for (auto &word : words) {
        argv.push_back(word.data());
    }
    // A C argv ends in a null pointer that argc does not count, so the count comes from the words:
    // parse({}) passes argc 1 and two pointers. The pointer array dies on return; only the strings
    // stay.
    argv.push_back(nullptr);
    return mqtt::parse_options(static_cast<int>(words.size()), argv.data(), host);
}

// The default host name plc-7.plant.example is cut at its first dot to give the id plc-7, and the
// prefix is lineio/ followed by that id. The port is the one for plain connections because neither
// --cafile nor --capath is given.
TEST(MqttOptions, DefaultsAreReadOnlyWithDiscoveryUnderTheHostName) {
    const mqtt::Parsed parsed = parse({});
    // An ASSERT, so that a refused line ends the test here with the parser's own message instead
    // of a failure for each field below.
    ASSERT_EQ(parsed.decision, mqtt::Decision::run) << parsed.message;
    const mqtt::Config &config = parsed.config;
    EXPECT_STREQ(config.host, "localhost");
    EXPECT_EQ(config.port, 1883);
    EXPECT_STREQ(config.id, "plc-7");
    EXPECT_STREQ(config.prefix, "lineio/plc-7");
    // A null pointer stands for a file option that was not given. An empty argument cannot be
    // mistaken for that: the table below has --key '' and --pulse-file '' refused.
    EXPECT_EQ(config.credentials, nullptr);
    EXPECT_EQ(config.cafile, nullptr);
    EXPECT_EQ(config.cert, nullptr);
    EXPECT_EQ(config.key, nullptr);
    EXPECT_FALSE(config.writable);
    EXPECT_TRUE(config.discovery);
    EXPECT_STREQ(config.discovery_prefix, "homeassistant");
    EXPECT_EQ(config.hold_ms, 0UL);
    // Zero lies below 100us, the shortest period the option accepts, so it can only mean that no
    // period was given. For --hold-ms, in contrast, 0 is also a legal argument.
    EXPECT_EQ(config.poll_interval_us, 0UL);
}

TEST(MqttOptions, EveryOptionLands) {
    // The values differ from the defaults, so an option that is parsed but not stored shows up.
    // They also have to satisfy the rules between options: --cert and --key come together and with
    // an authority, and --offline-safe comes with --safe-outputs. The prefix holds a space, a
    // slash and a two-byte UTF-8 letter, which its rule allows. Port 8884 is neither of the two
    // default ports. --apply-safe-outputs is absent because it refuses to stand beside bridging
    // options.
    const mqtt::Parsed parsed = parse({"--host",
                                       "broker.lan",
                                       "--port",
                                       "8884",
                                       "--id",
                                       "Line_2-a",
                                       "--prefix",
                                       "site/hall 1/\xc3\xa9",
                                       "--credentials",
                                       "/etc/c",
                                       "--cafile",
                                       "/etc/ca.pem",
                                       "--capath",
                                       "/etc/ssl/certs",
                                       "--cert",
                                       "/etc/bridge.pem",
                                       "--key",
                                       "/etc/bridge.key",
                                       "--writable",
                                       "--no-discovery",
                                       "--discovery-prefix",
                                       "ha",
                                       "--hold-ms",
                                       "60",
                                       "--poll-interval",
                                       "5ms",
                                       "--safe-outputs",
                                       "0-1-",
                                       "--offline-safe",
                                       "86400",
                                       "--pulse-file",
                                       "/run/p"});
    ASSERT_EQ(parsed.decision, mqtt::Decision::run) << parsed.message;
    const mqtt::Config &config = parsed.config;
    EXPECT_STREQ(config.host, "broker.lan");
    EXPECT_EQ(config.port, 8884);
    EXPECT_STREQ(config.id, "Line_2-a");
    EXPECT_STREQ(config.prefix, "site/hall 1/\xc3\xa9");
    EXPECT_STREQ(config.credentials, "/etc/c");
    EXPECT_STREQ(config.cafile, "/etc/ca.pem");
    EXPECT_STREQ(config.capath, "/etc/ssl/certs");
    EXPECT_STREQ(config.cert, "/etc/bridge.pem");
    EXPECT_STREQ(config.key, "/etc/bridge.key");
    EXPECT_TRUE(config.writable);
    EXPECT_FALSE(config.discovery);
    EXPECT_STREQ(config.discovery_prefix, "ha");
    EXPECT_EQ(config.hold_ms, 60UL);
    // Periods are kept in microseconds whatever unit was typed: 5ms becomes 5 * 1000.
    EXPECT_EQ(config.poll_interval_us, 5000UL);
    EXPECT_STREQ(config.safe_outputs.text, "0-1-");
    // One entry per output, in order: '0' gives 0, '1' gives 1 and '-' gives -1. So 0-1- drives
    // output 1 low and output 3 high, and leaves 2 and 4 alone.
    EXPECT_EQ(config.safe_outputs.levels, (std::array<int, 4>{0, -1, 1, -1}));
    // The longest delay accepted; one second more is refused in the table below.
    EXPECT_EQ(config.offline_safe_s, 86400);
    EXPECT_STREQ(config.pulse_file, "/run/p");
}

// --apply-safe-outputs stores its pattern in the same field as --safe-outputs and differs in the
// decision, which tells the caller to drive the outputs instead of bridging. The one companion it
// accepts may stand before it, as in the second line.
TEST(MqttOptions, ApplyingTheSafeOutputsTakesOnlyThePulseFile) {
    const mqtt::Parsed alone = parse({"--apply-safe-outputs", "1-0-"});
    ASSERT_EQ(alone.decision, mqtt::Decision::apply_safe_outputs) << alone.message;
    EXPECT_STREQ(alone.config.safe_outputs.text, "1-0-");
    EXPECT_EQ(alone.config.pulse_file, nullptr);
    // No host name is needed to drive the outputs.
    const mqtt::Parsed with_file =
        parse({"--pulse-file", "/run/p", "--apply-safe-outputs", "----"}, "");
    // The same empty host name makes a bridging line fail, as the no_host_name row shows, so the
    // id must not be checked in this mode. A pattern of four dashes is valid too, although it
    // leaves each output alone.
    ASSERT_EQ(with_file.decision, mqtt::Decision::apply_safe_outputs) << with_file.message;
    EXPECT_STREQ(with_file.config.pulse_file, "/run/p");
    EXPECT_FALSE(parse({}).config.safe_outputs.given());
    // The option accepts 1 to 86400 seconds, which leaves 0 free to mean that it was not given.
    EXPECT_EQ(parse({}).config.offline_safe_s, 0);
}

// Either authority option alone changes the default port from 1883 to 8883, and a client
// certificate beside it changes nothing more. A --port on the line wins over that default, even
// when it names the plain port, 1883.
TEST(MqttOptions, TlsMovesTheDefaultPortAndTheIdMovesThePrefix) {
    EXPECT_EQ(parse({"--cafile", "/ca.pem"}).config.port, 8883);
    EXPECT_EQ(parse({"--capath", "/certs"}).config.port, 8883);
    EXPECT_EQ(parse({"--capath", "/certs", "--port", "1883"}).config.port, 1883);
    EXPECT_EQ(parse({"--cafile", "/ca.pem", "--cert", "/c.pem", "--key", "/c.key"}).config.port,
              8883);
    EXPECT_STREQ(parse({"--id", "x"}).config.prefix, "lineio/x");
    // A host name without a dot is taken whole.
    EXPECT_STREQ(parse({}, "plain").config.id, "plain");
}

// One refused command line with the complete message expected for it, program name included.
struct Refusal {
    const char *name;
    std::vector<std::string> args;
    std::string message;
    // Rows that stop before this field get a host name that is a valid id, so their refusal comes
    // from the arguments alone. Only the two rows about the host name itself set it.
    const char *host = "plc-7";
};

// googletest finds this overload through the namespace of the row type, so it has to stay beside
// the struct. Without it a failure would print the row as raw bytes.
void PrintTo(const Refusal &c, std::ostream *os) {
    *os << c.name;
}

class MqttUsage : public testing::TestWithParam<Refusal> {};

// The whole message is compared, so a change of wording in the parser has to be made in the table
// as well. Both sides are strings, which makes this a comparison of text and not of addresses.
TEST_P(MqttUsage, NamesTheArgumentAndTheRule) {
    const Refusal &c = GetParam();
    const mqtt::Parsed parsed = parse(c.args, c.host);
    EXPECT_EQ(parsed.decision, mqtt::Decision::usage_error);
    EXPECT_EQ(std::string(parsed.message), c.message);
}

// These rules begin with the quote that closes the offending value, and a row supplies the text up
// to it: --id 'a.b plus this rule reads --id 'a.b': must be 1 to 64 letters and so on. They stand
// above the table because namespace-scope objects in one source file are initialized in order of
// definition, and the table copies their text.
const std::string kIdRule = "': must be 1 to 64 letters, digits, '-' or '_'";
// The limit counts bytes, not characters, so a two-byte letter uses up two of the 128.
// --discovery-prefix shares this rule.
const std::string kPrefixRule =
    "': must be 1 to 128 bytes of UTF-8 without '+', '#', control characters, a leading '$' or "
    "a final '/'";
const std::string kPatternRule =
    "': must be four characters, one per output 1 to 4, each 0, 1 or - (leave alone)";
const std::string kPeriodRule =
    "': must be 100us to 1s, a whole number with us, ms or s (ms without)";
// For periods above the upper end, while those below the lower end get the plain rule. 1001 has no
// unit and counts as milliseconds, so it is 1.001s and too large; 99us is merely refused. A number
// with very many digits also lands here.
const std::string kPeriodTooLarge =
    "': too large: must be 100us to 1s, a whole number with us, ms or s (ms without)";
// 50 fails because it is no multiple of 20, and 20 because it is under 40. 3600020 is the first
// step past the top; its row puts "too large" between the value and the rule, so it writes the
// closing quote itself and drops this one with substr(1).
const std::string kHoldRule = "': must be 0, or 40 to 3600000 in steps of 20";

// Limits are probed one step outside: port 0 and 65536, an id of 65 letters, a prefix of 129
// bytes, 86401 seconds. Rules between options are tried from both sides: --cert without --key and
// the reverse, and a bridging option before as well as after --apply-safe-outputs, so the order on
// the line must not matter. An unknown option is reported by name only: the row for --password
// expects a message without the value that follows it.
const Refusal kRefusals[] = {
    {"port_0", {"--port", "0"}, "lineio-mqtt: --port '0': must be 1 to 65535"},
    {"port_big", {"--port", "65536"}, "lineio-mqtt: --port '65536': too large: must be 1 to 65535"},
    {"port_word", {"--port", "mqtt"}, "lineio-mqtt: --port 'mqtt': must be 1 to 65535"},
    {"host_empty", {"--host", ""}, "lineio-mqtt: --host: must not be empty"},
    {"id_dot", {"--id", "a.b"}, "lineio-mqtt: --id 'a.b" + kIdRule},
    {"id_slash", {"--id", "a/b"}, "lineio-mqtt: --id 'a/b" + kIdRule},
    {"id_wildcard", {"--id", "a+"}, "lineio-mqtt: --id 'a+" + kIdRule},
    {"id_empty", {"--id", ""}, "lineio-mqtt: --id '" + kIdRule},
    {"id_long",
     {"--id", std::string(65, 'a')},
     "lineio-mqtt: --id '" + std::string(65, 'a') + kIdRule},
    {"host_name_not_an_id",
     {},
     "lineio-mqtt: the host name 'my host' is not an id: give one with "
     "--id (letters, digits, '-' and '_')",
     "my host"},
    {"no_host_name",
     {},
     "lineio-mqtt: the host name '' is not an id: give one with --id "
     "(letters, digits, '-' and '_')",
     ""},
    {"prefix_plus", {"--prefix", "a/+/b"}, "lineio-mqtt: --prefix 'a/+/b" + kPrefixRule},
    {"prefix_hash", {"--prefix", "a/#"}, "lineio-mqtt: --prefix 'a/#" + kPrefixRule},
    {"prefix_slash", {"--prefix", "a/"}, "lineio-mqtt: --prefix 'a/" + kPrefixRule},
    {"prefix_empty", {"--prefix", ""}, "lineio-mqtt: --prefix '" + kPrefixRule},
    {"prefix_long",
     {"--prefix", std::string(129, 'p')},
     "lineio-mqtt: --prefix '" + std::string(129, 'p') + kPrefixRule},
    // The broker takes no topic that is not UTF-8 or holds a control character.
    {"prefix_not_utf8", {"--prefix", "a\xff"}, "lineio-mqtt: --prefix 'a\xff" + kPrefixRule},
    {"prefix_control", {"--prefix", "a\x01"}, "lineio-mqtt: --prefix 'a\x01" + kPrefixRule},
    {"discovery_not_utf8",
     {"--discovery-prefix", "h\xc3"},
     "lineio-mqtt: --discovery-prefix 'h\xc3" + kPrefixRule},
    {"discovery_control",
     {"--discovery-prefix", "h\x7f"},
     "lineio-mqtt: --discovery-prefix 'h\x7f" + kPrefixRule},
    {"discovery_hash",
     {"--discovery-prefix", "#"},
     "lineio-mqtt: --discovery-prefix '#" + kPrefixRule},
    {"hold_step", {"--hold-ms", "50"}, "lineio-mqtt: --hold-ms '50" + kHoldRule},
    {"hold_short", {"--hold-ms", "20"}, "lineio-mqtt: --hold-ms '20" + kHoldRule},
    {"hold_long",
     {"--hold-ms", "3600020"},
     "lineio-mqtt: --hold-ms '3600020': too large" + kHoldRule.substr(1)},
    {"poll_short", {"--poll-interval", "99us"}, "lineio-mqtt: --poll-interval '99us" + kPeriodRule},
    {"poll_long", {"--poll-interval", "2s"}, "lineio-mqtt: --poll-interval '2s" + kPeriodTooLarge},
    {"poll_long_ms",
     {"--poll-interval", "1001"},
     "lineio-mqtt: --poll-interval '1001" + kPeriodTooLarge},
    {"poll_unit", {"--poll-interval", "5m"}, "lineio-mqtt: --poll-interval '5m" + kPeriodRule},
    {"poll_fraction",
     {"--poll-interval", "1.5ms"},
     "lineio-mqtt: --poll-interval '1.5ms" + kPeriodRule},
    {"poll_space", {"--poll-interval", "5 ms"}, "lineio-mqtt: --poll-interval '5 ms" + kPeriodRule},
    {"poll_digits",
     {"--poll-interval", "99999999999999us"},
     "lineio-mqtt: --poll-interval '99999999999999us" + kPeriodTooLarge},
    // The broker keeps '$' topics to itself and drops what clients publish there.
    {"prefix_dollar", {"--prefix", "$SYS/x"}, "lineio-mqtt: --prefix '$SYS/x" + kPrefixRule},
    {"discovery_dollar",
     {"--discovery-prefix", "$ha"},
     "lineio-mqtt: --discovery-prefix '$ha" + kPrefixRule},
    {"safe_short", {"--safe-outputs", "000"}, "lineio-mqtt: --safe-outputs '000" + kPatternRule},
    {"safe_long", {"--safe-outputs", "00000"}, "lineio-mqtt: --safe-outputs '00000" + kPatternRule},
    {"safe_word", {"--safe-outputs", "off"}, "lineio-mqtt: --safe-outputs 'off" + kPatternRule},
    {"apply_bad",
     {"--apply-safe-outputs", "0 00"},
     "lineio-mqtt: --apply-safe-outputs '0 00" + kPatternRule},
    {"apply_with_bridging",
     {"--apply-safe-outputs", "0000", "--writable"},
     "lineio-mqtt: --apply-safe-outputs takes no other option but --pulse-file"},
    {"apply_after_bridging",
     {"--host", "b", "--apply-safe-outputs", "0000"},
     "lineio-mqtt: --apply-safe-outputs takes no other option but --pulse-file"},
    {"offline_without_pattern",
     {"--offline-safe", "10"},
     "lineio-mqtt: --offline-safe needs --safe-outputs"},
    {"offline_0",
     {"--safe-outputs", "0000", "--offline-safe", "0"},
     "lineio-mqtt: --offline-safe '0': must be 1 to 86400 seconds"},
    {"offline_long",
     {"--safe-outputs", "0000", "--offline-safe", "86401"},
     "lineio-mqtt: --offline-safe '86401': too large: must be 1 to 86400 seconds"},
    {"offline_unit",
     {"--safe-outputs", "0000", "--offline-safe", "5s"},
     "lineio-mqtt: --offline-safe '5s': must be 1 to 86400 seconds"},
    {"pulse_file_empty", {"--pulse-file", ""}, "lineio-mqtt: --pulse-file: must not be empty"},
    {"key_empty", {"--key", ""}, "lineio-mqtt: --key: must not be empty"},
    {"cert_without_key",
     {"--cafile", "/ca.pem", "--cert", "/c.pem"},
     "lineio-mqtt: --cert needs --key"},
    {"key_without_cert",
     {"--capath", "/certs", "--key", "/c.key"},
     "lineio-mqtt: --key needs --cert"},
    // The certificate would go nowhere: TLS needs an authority to trust.
    {"cert_without_tls",
     {"--cert", "/c.pem", "--key", "/c.key"},
     "lineio-mqtt: --cert and --key need --cafile or --capath"},
    {"apply_with_cert",
     {"--apply-safe-outputs", "0000", "--key", "/c.key"},
     "lineio-mqtt: --apply-safe-outputs takes no other option but --pulse-file"},
    {"unknown", {"--retain"}, "lineio-mqtt: unknown option '--retain'"},
    {"password_on_the_line", {"--password", "x"}, "lineio-mqtt: unknown option '--password'"},
    {"missing_argument", {"--host"}, "lineio-mqtt: option '--host' needs an argument"},
    {"operand", {"extra"}, "lineio-mqtt: unexpected argument 'extra'"},
};

// googletest accepts only unique test names made of letters, digits and underscores, so the name
// of a new row has to keep to that.
INSTANTIATE_TEST_SUITE_P(Table, MqttUsage, testing::ValuesIn(kRefusals), CaseName());

// The first line would be a normal run without its last word, so --help has to override options
// already accepted before it.
TEST(MqttOptions, HelpAndVersionWin) {
    EXPECT_EQ(parse({"--port", "1", "--help"}).decision, mqtt::Decision::help);
    EXPECT_EQ(parse({"-V"}).decision, mqtt::Decision::version);
}

// One credentials file, written with exactly this content and mode, and what reading it must give.
// Refused rows leave user and password empty, accepted rows leave the message empty.
struct CredentialFile {
    const char *name;
    std::string content;
    mode_t mode;
    bool accepted;
    std::string user;
    std::string password;
    std::string message; // after the path
};

void PrintTo(const CredentialFile &c, std::ostream *os) {
    *os << c.name;
}

class MqttCredentials : public testing::TestWithParam<CredentialFile> {};

const std::string kTwoLines =
    "': must hold two lines: the user name, then the password (256 characters at most each)";

// Each row gets its own directory, so the path is known only at run time and the expected message
// is put together around it.
TEST_P(MqttCredentials, OwnerOnlyTwoLines) {
    const CredentialFile &c = GetParam();
    const SimDir dir;
    const std::string path = dir.path() + "/credentials";
    dir.set("credentials", c.content);
    // The mode is set after the file is written, because chmod is not subject to the umask, which
    // could otherwise strip the very group and world bits these rows are about.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    mqtt::Credentials credentials;
    // Starts out empty, so an accepted file may leave it untouched and still match. It has to hold
    // the path and the longest rule, since the full text is compared.
    char message[512] = {};
    EXPECT_EQ(mqtt::read_credentials(path.c_str(), &credentials, message, sizeof message),
              c.accepted);
    // Checked for refused files too: the expected strings are empty there, so nothing read before
    // the refusal may remain in the result.
    EXPECT_EQ(std::string(credentials.user), c.user);
    EXPECT_EQ(std::string(credentials.password), c.password);
    EXPECT_EQ(std::string(message),
              c.message.empty() ? "" : "lineio-mqtt: --credentials '" + path + c.message);
}

// The second line may be empty but must exist: "bridge\n\n" is accepted with an empty password,
// "bridge\n" is refused. A carriage return before the newline is dropped, while a blank inside the
// password stays. The nul row gives its length, 14, because a string built from the bare literal
// would stop at the zero byte and become the valid file "bridge\ns3"; 14 leaves out only the last
// newline, which is optional anyway. 257 characters is one over the limit.
const CredentialFile kCredentialFiles[] = {
    {"two_lines", "bridge\ns3cret\n", 0600, true, "bridge", "s3cret", ""},
    {"no_final_newline", "bridge\ns3cret", 0400, true, "bridge", "s3cret", ""},
    {"carriage_returns", "bridge\r\ns3 cret\r\n", 0600, true, "bridge", "s3 cret", ""},
    {"empty_password", "bridge\n\n", 0600, true, "bridge", "", ""},
    {"group_readable", "bridge\ns3cret\n", 0640, false, "", "",
     "': readable by its group or others (mode 640): make it readable by its owner only (chmod "
     "600)"},
    {"world_readable", "bridge\ns3cret\n", 0604, false, "", "",
     "': readable by its group or others (mode 604): make it readable by its owner only (chmod "
     "600)"},
    {"group_writable", "bridge\ns3cret\n", 0620, false, "", "",
     "': writable by others (mode 620): make it writable by its owner only (chmod 600)"},
    {"world_writable", "bridge\ns3cret\n", 0602, false, "", "",
     "': writable by others (mode 602): make it writable by its owner only (chmod 600)"},
    {"one_line", "bridge\n", 0600, false, "", "", kTwoLines},
    {"three_lines", "bridge\ns3cret\nmore\n", 0600, false, "", "", kTwoLines},
    {"empty", "", 0600, false, "", "", kTwoLines},
    {"no_user", "\ns3cret\n", 0600, false, "", "", kTwoLines},
    {"nul", std::string("bridge\ns3\0cret\n", 14), 0600, false, "", "", kTwoLines},
    {"too_long", "bridge\n" + std::string(257, 'p') + "\n", 0600, false, "", "", kTwoLines},
    {"much_too_long", std::string(5000, 'u'), 0600, false, "", "", kTwoLines},
};

INSTANTIATE_TEST_SUITE_P(Table, MqttCredentials, testing::ValuesIn(kCredentialFiles), CaseName());

// This plain test can share its suite name with the table because the table's tests are registered
// as Table/MqttCredentials. The message buffer is used twice, so the second refusal must replace
// the first text completely. Opening a directory for reading can succeed, hence a refusal of its
// own for what is not a regular file.
TEST(MqttCredentials, MissingFilesAndDirectoriesAreRefused) {
    const SimDir dir;
    mqtt::Credentials credentials;
    char message[512] = {};
    const std::string missing = dir.path() + "/none";
    EXPECT_FALSE(mqtt::read_credentials(missing.c_str(), &credentials, message, sizeof message));
    EXPECT_EQ(std::string(message),
              "lineio-mqtt: --credentials '" + missing + "': No such file or directory");
    EXPECT_FALSE(mqtt::read_credentials(dir.path().c_str(), &credentials, message, sizeof message));
    EXPECT_EQ(std::string(message),
              "lineio-mqtt: --credentials '" + dir.path() + "': not a regular file");
}

} // namespace
