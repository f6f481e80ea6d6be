// The safe outputs and the watchdog in-process: the pattern, driving it, the
// watchdog's states, the options, and the server's use of them on a device
// and a clock of the test's own.
#include "case_name.h"
#include "common/safe_outputs.h"
#include "dio.h"
#include "options.h"
#include "safe_outputs_server.h"
#include "watchdog.h"

#include <array>
#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The device: the outputs' levels, a refusal switch, and every write recorded.
struct FakeOutputs {
    std::array<int, 4> levels{};
    int refuse_port = -1; // writes to this port fail with EIO; 4: every port
    // Refused attempts are recorded too, in order and each with a trailing space, so a test can
    // tell an output that was tried and failed from one that was skipped.
    std::string calls;
};
// Shared by all the tests, because write_output takes no context argument to carry the state. A
// test resets it before use, or levels and refusals from the test before would leak in.
FakeOutputs fake;

// Records first and refuses second. A refusal leaves the level as it was and sets errno, which the
// expected outcomes below repeat as EIO.
int write_output(int port, int level) {
    fake.calls += "set" + std::to_string(port) + "=" + std::to_string(level) + " ";
    if (port == fake.refuse_port || fake.refuse_port == 4) {
        errno = EIO;
        return DIO_ERR_DEVICE;
    }
    fake.levels[static_cast<std::size_t>(port)] = level;
    return DIO_OK;
}

// Fails without filling in levels, so a test here that came to depend on a read would get an
// error, not invented levels.
int no_read(int /*first*/, int /*count*/, int * /*levels*/) {
    return DIO_ERR_DEVICE;
}

const modbusd::Device kDevice{no_read, no_read, write_output};

struct PatternCase {
    const char *name;
    const char *text;
    bool valid;
    std::array<int, 4> levels;
};

// GoogleTest finds this by the argument's type and prints the case's name in a failure instead of
// the struct's raw bytes.
void PrintTo(const PatternCase &c, std::ostream *os) {
    *os << c.name;
}

class SafePattern : public testing::TestWithParam<PatternCase> {};

TEST_P(SafePattern, ParsesFourMarksOrNothing) {
    const PatternCase &c = GetParam();
    modbusd::Pattern pattern;
    pattern.levels[0] = 7; // untouched by a refusal
    EXPECT_EQ(modbusd::parse_pattern(c.text, &pattern), c.valid);
    EXPECT_EQ(pattern.levels, c.levels);
    EXPECT_EQ(std::string(pattern.text), c.valid ? c.text : "");
}

constexpr int L = modbusd::kLeaveAlone;
// What a refused parse must leave: the test's own 7, then the values of a fresh Pattern. A parser
// that stored marks as it read them would fail on "000", having already put 0 over the 7.
const std::array<int, 4> kUntouched{7, L, L, L};

// The refused texts cover wrong lengths and wrong characters at the right length: "0x00" and "000
// " both have four characters, so counting alone would let them through.
const PatternCase kPatterns[] = {
    {"all_low", "0000", true, {0, 0, 0, 0}}, {"all_high", "1111", true, {1, 1, 1, 1}},
    {"mixed", "01-1", true, {0, 1, L, 1}},   {"none_set", "----", true, {L, L, L, L}},
    {"empty", "", false, kUntouched},        {"three", "000", false, kUntouched},
    {"five", "00000", false, kUntouched},    {"two", "2000", false, kUntouched},
    {"letter", "0x00", false, kUntouched},   {"space", "000 ", false, kUntouched},
    {"plus", "+000", false, kUntouched},
};

INSTANTIATE_TEST_SUITE_P(Table, SafePattern, testing::ValuesIn(kPatterns), CaseName());

struct ApplyCase {
    const char *name;
    const char *pattern;
    int refuse_port;
    std::string calls;
    std::array<int, 4> levels_after; // from 1, 0, 1, 0
    modbusd::Outcome outcome;
};

void PrintTo(const ApplyCase &c, std::ostream *os) {
    *os << c.name;
}

class SafeApply : public testing::TestWithParam<ApplyCase> {};

TEST_P(SafeApply, DrivesEverySetOutputPastAFailure) {
    const ApplyCase &c = GetParam();
    // The mixed start 1, 0, 1, 0 makes an output left alone distinguishable from one driven,
    // whichever way the pattern drives it.
    fake = FakeOutputs{{1, 0, 1, 0}, c.refuse_port, ""};
    modbusd::Pattern pattern;
    // An assertion, not an expectation: after a failed parse the checks below would be about the
    // wrong pattern.
    ASSERT_TRUE(modbusd::parse_pattern(c.pattern, &pattern));
    EXPECT_EQ(modbusd::apply_pattern(pattern, write_output), c.outcome);
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(fake.levels, c.levels_after);
}

// A default Outcome stands for no failure. A failed one holds the port, counted from 0, and the
// errno of the first refusal.
const modbusd::Outcome kOk{};

// In "second_refused" the levels end as all 0 even though port 1 refused, since it was already 0;
// only the outcome shows the failure. With every port refusing, all four are still tried and port
// 0 is the one reported. In "refused_one_left_alone" the refusing port has a dash, is never
// written, and so causes no failure.
const ApplyCase kApplies[] = {
    {"all_low", "0000", -1, "set0=0 set1=0 set2=0 set3=0 ", {0, 0, 0, 0}, kOk},
    {"dashes_left_alone", "-1-1", -1, "set1=1 set3=1 ", {1, 1, 1, 1}, kOk},
    {"none_set", "----", -1, "", {1, 0, 1, 0}, kOk},
    {"second_refused", "0000", 1, "set0=0 set1=0 set2=0 set3=0 ", {0, 0, 0, 0}, {1, EIO}},
    {"first_failure_named", "0000", 4, "set0=0 set1=0 set2=0 set3=0 ", {1, 0, 1, 0}, {0, EIO}},
    {"refused_one_left_alone", "0-00", 1, "set0=0 set2=0 set3=0 ", {0, 0, 0, 0}, kOk},
};

INSTANTIATE_TEST_SUITE_P(Table, SafeApply, testing::ValuesIn(kApplies), CaseName());

struct WatchdogCase {
    const char *name;
    int timeout_ms;
    std::vector<long long> feeds;
    long long check_at;
    bool trips;
    // In the same milliseconds as the feeds; -1 when no deadline is pending.
    long long deadline_after;
};

void PrintTo(const WatchdogCase &c, std::ostream *os) {
    *os << c.name;
}

class WatchdogStates : public testing::TestWithParam<WatchdogCase> {};

TEST_P(WatchdogStates, TripsOnlyWhenAWriteIsOverdue) {
    const WatchdogCase &c = GetParam();
    modbusd::Watchdog watchdog(c.timeout_ms);
    for (const long long at : c.feeds) {
        watchdog.feed(at);
    }
    // This must come before the two checks below, because check() changes the state: fed at 5000,
    // a check at 6000 trips and takes the deadline from 6000 to -1.
    EXPECT_EQ(watchdog.check(c.check_at), c.trips);
    EXPECT_EQ(watchdog.tripped(), c.trips);
    EXPECT_EQ(watchdog.next_deadline(), c.deadline_after);
}

// The deadline itself counts as overdue: 5999 passes and 6000 trips. Only the last feed matters,
// so 0, 800 and 1600 give 1600 + 1000 = 2600, and 2500 is still in time. A time-out of 0 keeps the
// watchdog off even after a feed.
const WatchdogCase kWatchdogs[] = {
    {"not_running_before_a_write", 1000, {}, 1000000, false, -1},
    {"just_before_the_deadline", 1000, {5000}, 5999, false, 6000},
    {"at_the_deadline", 1000, {5000}, 6000, true, -1},
    {"long_after", 1000, {5000}, 90000, true, -1},
    {"each_write_moves_it", 1000, {0, 800, 1600}, 2500, false, 2600},
    {"off", 0, {0}, 1000000, false, -1},
};

INSTANTIATE_TEST_SUITE_P(Table, WatchdogStates, testing::ValuesIn(kWatchdogs), CaseName());

// check() answers true once per trip, so its caller acts once, while tripped() stays true until
// the next feed. That feed also starts a new period: 60000 + 1000 = 61000.
TEST(WatchdogStates, TripsOnceAndTheNextWriteClearsIt) {
    modbusd::Watchdog watchdog(1000);
    watchdog.feed(0);
    EXPECT_TRUE(watchdog.check(1000));
    EXPECT_FALSE(watchdog.check(1001));
    EXPECT_FALSE(watchdog.check(50000));
    EXPECT_TRUE(watchdog.tripped());
    watchdog.feed(60000);
    EXPECT_FALSE(watchdog.tripped());
    EXPECT_EQ(watchdog.next_deadline(), 61000);
    EXPECT_TRUE(watchdog.check(61000));
}

modbusd::Parsed parse(std::vector<std::string> words) {
    // The program name goes in before any pointer is taken, since inserting moves the strings and
    // would leave earlier pointers dangling.
    words.insert(words.begin(), "lineio-modbusd");
    std::vector<char *> argv;
    // By reference, so that argv points into the strings in words and not into a loop copy that is
    // gone after each turn.
    for (auto &word : words) {
        argv.push_back(word.data());
    }
    // Ends the array as main's argv ends; the count passed below leaves it out.
    argv.push_back(nullptr);
    // The pattern's text is copied, so the words may go.
    return modbusd::parse_options(static_cast<int>(words.size()), argv.data());
}

struct OptionCase {
    const char *name;
    std::vector<std::string> args;
    modbusd::Decision decision;
    std::string message; // for a usage error
    const char *pattern;
    int watchdog_ms;
};

void PrintTo(const OptionCase &c, std::ostream *os) {
    *os << c.name;
}

class SafeOptions : public testing::TestWithParam<OptionCase> {};

TEST_P(SafeOptions, DecideOrNameTheRule) {
    const OptionCase &c = GetParam();
    const modbusd::Parsed parsed = parse(c.args);
    EXPECT_EQ(parsed.decision, c.decision);
    EXPECT_EQ(std::string(parsed.message), c.message);
    // After a usage error the configuration is not compared, so the pattern and watchdog columns
    // of those rows are only fillers.
    if (parsed.decision != modbusd::Decision::usage_error) {
        EXPECT_EQ(std::string(parsed.config.safe_outputs.text), c.pattern);
        EXPECT_EQ(parsed.config.watchdog_ms, c.watchdog_ms);
    }
}

using D = modbusd::Decision;
// Starts with the closing quote because each row puts the rejected text just before it.
const std::string kPatternRule =
    "': must be four characters, one per output 1 to 4, each 0, 1 or - (leave alone)";

// Both watchdog limits are accepted, 100 and 3600000, and 99 and 3600001 are refused. The rows
// also fix the order of the checks: --help wins before the out-of-range 5 is judged, and a bad
// watchdog value is reported even when --writable and --safe-outputs are missing too.
const OptionCase kOptions[] = {
    {"none_by_default", {}, D::run, "", "", 0},
    {"safe_outputs_alone", {"--safe-outputs", "01--"}, D::run, "", "01--", 0},
    {"read_only_with_safe_outputs", {"--safe-outputs=0000"}, D::run, "", "0000", 0},
    {"watchdog",
     {"--writable", "--watchdog", "1000", "--safe-outputs", "0000"},
     D::run,
     "",
     "0000",
     1000},
    {"watchdog_shortest",
     {"--watchdog", "100", "--writable", "--safe-outputs", "----"},
     D::run,
     "",
     "----",
     100},
    {"watchdog_longest",
     {"--watchdog", "3600000", "--writable", "--safe-outputs", "1111"},
     D::run,
     "",
     "1111",
     3600000},
    {"apply_only", {"--apply-safe-outputs", "-0-1"}, D::apply_safe_outputs, "", "-0-1", 0},
    {"help_first", {"--help", "--watchdog", "5"}, D::help, "", "", 0},
    {"pattern_short",
     {"--safe-outputs", "000"},
     D::usage_error,
     "lineio-modbusd: --safe-outputs '000" + kPatternRule,
     "",
     0},
    {"pattern_word",
     {"--safe-outputs", "off"},
     D::usage_error,
     "lineio-modbusd: --safe-outputs 'off" + kPatternRule,
     "",
     0},
    {"apply_pattern_bad",
     {"--apply-safe-outputs", "0000 "},
     D::usage_error,
     "lineio-modbusd: --apply-safe-outputs '0000 " + kPatternRule,
     "",
     0},
    {"watchdog_99",
     {"--watchdog", "99", "--writable", "--safe-outputs", "0000"},
     D::usage_error,
     "lineio-modbusd: --watchdog '99': must be 100 to 3600000 milliseconds",
     "",
     0},
    {"watchdog_too_long",
     {"--watchdog", "3600001"},
     D::usage_error,
     "lineio-modbusd: --watchdog '3600001': too large: must be 100 to 3600000 milliseconds",
     "",
     0},
    {"watchdog_seconds",
     {"--watchdog", "1s"},
     D::usage_error,
     "lineio-modbusd: --watchdog '1s': must be 100 to 3600000 milliseconds",
     "",
     0},
    {"watchdog_read_only",
     {"--watchdog", "1000", "--safe-outputs", "0000"},
     D::usage_error,
     "lineio-modbusd: --watchdog needs --writable",
     "",
     0},
    {"watchdog_without_pattern",
     {"--writable", "--watchdog", "1000"},
     D::usage_error,
     "lineio-modbusd: --watchdog needs --safe-outputs",
     "",
     0},
    {"apply_with_serving_options",
     {"--apply-safe-outputs", "0000", "--port", "5020"},
     D::usage_error,
     "lineio-modbusd: --apply-safe-outputs takes no other option",
     "",
     0},
    {"serving_options_then_apply",
     {"--writable", "--apply-safe-outputs", "0000"},
     D::usage_error,
     "lineio-modbusd: --apply-safe-outputs takes no other option",
     "",
     0},
    {"watchdog_missing_argument",
     {"--watchdog"},
     D::usage_error,
     "lineio-modbusd: option '--watchdog' needs an argument",
     "",
     0},
};

INSTANTIATE_TEST_SUITE_P(Table, SafeOptions, testing::ValuesIn(kOptions), CaseName());

// The server's use of both, on the test's clock.
class SafetyOnAClock : public testing::Test {
  protected:
    // All outputs start high, so each one the pattern drives low shows.
    void SetUp() override { fake = FakeOutputs{{1, 1, 1, 1}, -1, ""}; }
    // The outputs set, as "0110".
    static std::string levels() {
        std::string text;
        for (const int level : fake.levels) {
            text += std::to_string(level);
        }
        return text;
    }
    // The pattern drives ports 0, 1 and 3 low and leaves port 2 alone, so applying it to "1111"
    // gives "0010", the result the tests look for.
    modbusd::Config config_ = [] {
        modbusd::Config config;
        config.policy.writable = true;
        config.watchdog_ms = 1000;
        modbusd::parse_pattern("00-0", &config.safe_outputs);
        return config;
    }();
};

TEST_F(SafetyOnAClock, StartTripAndStopApplyThePattern) {
    modbusd::Safety safety(config_, kDevice);
    safety.start(0);
    EXPECT_EQ(levels(), "0010");
    // The second argument is the caller's own limit, -1 for none. The answer is the nearer of that
    // and the next thing due: written at 10000, due at 11000, so at 10400 it is 600, or 50 if the
    // caller wants 50.
    EXPECT_EQ(safety.timeout_ms(0, -1), -1); // not running before a write
    EXPECT_EQ(safety.timeout_ms(0, 70), 70);
    // Set high again by hand, so that the next application of the pattern can be seen.
    fake.levels = {1, 1, 1, 1};
    safety.written(10000);
    EXPECT_EQ(safety.timeout_ms(10400, -1), 600);
    EXPECT_EQ(safety.timeout_ms(10400, 50), 50);
    safety.turn(10999);
    EXPECT_EQ(levels(), "1111");
    EXPECT_FALSE(safety.tripped());
    safety.turn(11000);
    EXPECT_EQ(levels(), "0010");
    EXPECT_TRUE(safety.tripped());
    EXPECT_EQ(safety.timeout_ms(11000, -1), -1);
    fake.levels = {1, 1, 1, 1};
    safety.written(20000);
    EXPECT_FALSE(safety.tripped());
    EXPECT_EQ(levels(), "1111"); // the controller's next write sets them, not the server
    EXPECT_TRUE(safety.stop());
    EXPECT_EQ(levels(), "0010");
}

TEST_F(SafetyOnAClock, AFailureIsRetriedUntilItSucceeds) {
    fake.refuse_port = 4;
    modbusd::Safety safety(config_, kDevice);
    safety.start(0);
    // The failed start has scheduled a retry 100 ms later; the watchdog has no deadline yet.
    EXPECT_EQ(safety.timeout_ms(0, -1), 100);
    fake.calls.clear();
    safety.turn(99);
    EXPECT_EQ(fake.calls, "");
    safety.turn(100);
    // A retry goes through the whole pattern again, and the next one is counted from it: due at
    // 200, so 50 ms remain at 150.
    EXPECT_EQ(fake.calls, "set0=0 set1=0 set3=0 ");
    EXPECT_EQ(safety.timeout_ms(150, 500), 50);
    fake.refuse_port = 1;
    safety.turn(200);
    // Ports 0 and 3 went low and port 1 refused. One refusal is enough to keep the retries going.
    EXPECT_EQ(levels(), "0110");
    fake.refuse_port = -1;
    safety.turn(300);
    EXPECT_EQ(levels(), "0010");
    EXPECT_EQ(safety.timeout_ms(300, -1), -1);
    fake.calls.clear();
    // Success ended the retries, and with no write the watchdog never started, so nothing is due.
    safety.turn(1000);
    EXPECT_EQ(fake.calls, "");
}

TEST_F(SafetyOnAClock, AWriteEndsTheRetriesItWouldUndo) {
    fake.refuse_port = 4;
    modbusd::Safety safety(config_, kDevice);
    // Starts the watchdog without start(), so the first attempt to apply the pattern is the trip
    // at 1000. It fails, which puts a retry at 1100.
    safety.written(0);
    safety.turn(1000);
    EXPECT_TRUE(safety.tripped());
    EXPECT_EQ(safety.timeout_ms(1000, -1), 100);
    // The device works again, so a retry that survived the write would succeed and show in the
    // calls at 1200, after its time of 1100.
    fake.refuse_port = -1;
    safety.written(1050);
    EXPECT_FALSE(safety.tripped());
    EXPECT_EQ(safety.timeout_ms(1050, -1), 1000); // the watchdog's, no retry
    fake.calls.clear();
    safety.turn(1200);
    EXPECT_EQ(fake.calls, "");
    EXPECT_EQ(levels(), "1111");
}

TEST_F(SafetyOnAClock, StopSaysWhenTheDeviceRefused) {
    fake.refuse_port = 2;
    modbusd::Safety safety(config_, kDevice);
    EXPECT_TRUE(safety.stop()); // output 3 is left alone
    // Port 3 is set by the pattern, so this refusal counts and stop() returns false.
    fake.refuse_port = 3;
    EXPECT_FALSE(safety.stop());
    // A fresh Pattern leaves every output alone: start and stop write nothing, and stop still
    // reports success.
    config_.safe_outputs = modbusd::Pattern{};
    modbusd::Safety without(config_, kDevice);
    fake.calls.clear();
    without.start(0);
    EXPECT_TRUE(without.stop());
    EXPECT_EQ(fake.calls, "");
}

} // namespace
