// pinwatch's argument handling and line formats, in-process, as tables.
#include "case_name.h"
#include "format.h"
#include "options.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using pinwatch::Decision;

// The words must outlive the result, which points into them.
pinwatch::Parsed parse(std::vector<std::string> &words) {
    words.insert(words.begin(), "pinwatch");
    std::vector<char *> argv;
    for (auto &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return pinwatch::parse_options(static_cast<int>(words.size()), argv.data());
}

struct Refusal {
    const char *name;
    std::vector<std::string> args;
    std::string message;
};

void PrintTo(const Refusal &c, std::ostream *os) {
    *os << c.name;
}

class PinwatchUsage : public testing::TestWithParam<Refusal> {};

TEST_P(PinwatchUsage, NamesTheArgumentAndTheRule) {
    const Refusal &c = GetParam();
    std::vector<std::string> words = c.args;
    const pinwatch::Parsed parsed = parse(words);
    EXPECT_EQ(parsed.decision, Decision::usage_error);
    EXPECT_EQ(std::string(parsed.message), c.message);
}

const Refusal kRefusals[] = {
    {"no_input", {}, "pinwatch: no input given: name inputs 1 to 4"},
    {"options_but_no_input", {"-q"}, "pinwatch: no input given: name inputs 1 to 4"},
    {"input_0", {"0"}, "pinwatch: input '0': must be 1 to 4"},
    {"input_5", {"1", "5"}, "pinwatch: input '5': must be 1 to 4"},
    {"input_word", {"one"}, "pinwatch: input 'one': must be 1 to 4"},
    {"input_signed", {"+1"}, "pinwatch: input '+1': must be 1 to 4"},
    {"input_twice", {"2", "3", "2"}, "pinwatch: input 2 given twice"},
    {"hold_step",
     {"-H", "50", "1"},
     "pinwatch: hold time '50': must be 0, or 40 to 3600000 ms in steps of 20"},
    {"hold_low",
     {"--hold=20", "1"},
     "pinwatch: hold time '20': must be 0, or 40 to 3600000 ms in steps of 20"},
    {"hold_high",
     {"-H", "3600020", "1"},
     "pinwatch: hold time '3600020': must be 0, or 40 to 3600000 ms in steps of 20"},
    {"hold_negative",
     {"-H", "-40", "1"},
     "pinwatch: hold time '-40': must be 0, or 40 to 3600000 ms in steps of 20"},
    {"hold_overflow",
     {"-H", "18446744073709551656", "1"},
     "pinwatch: hold time '18446744073709551656': must be 0, or 40 to 3600000 ms in steps of 20"},
    {"edges", {"-e", "up", "1"}, "pinwatch: edges 'up': must be rising, falling or both"},
    {"clock", {"-E", "boot", "1"}, "pinwatch: event clock 'boot': must be monotonic or realtime"},
    {"count_word",
     {"-n", "ten", "1"},
     "pinwatch: number of events 'ten': must be a whole number from 1"},
    {"count_zero",
     {"-n", "0", "1"},
     "pinwatch: number of events '0': must be a whole number from 1"},
    {"count_empty",
     {"-n", "", "1"},
     "pinwatch: number of events '': must be a whole number from 1"},
    {"idle_fraction",
     {"-i", "1.5", "1"},
     "pinwatch: idle time-out (ms) '1.5': must be a whole number from 1"},
    {"format_unknown",
     {"-F", "%p %x", "1"},
     "pinwatch: format '%p %x': unknown specifier '%x' (known: %p %l %e %s %n %%)"},
    {"format_trailing_percent",
     {"-F", "%p%", "1"},
     "pinwatch: format '%p%': unknown specifier '%' (known: %p %l %e %s %n %%)"},
    {"format_and_json",
     {"-F", "%p", "-j", "1"},
     "pinwatch: --format and --json cannot be used together"},
    {"unknown_short", {"-qz", "1"}, "pinwatch: unknown option '-z'"},
    {"unknown_long", {"--colour", "1"}, "pinwatch: unknown option '--colour'"},
    {"missing_argument", {"1", "-n"}, "pinwatch: option '-n' needs an argument"},
    {"missing_long_argument", {"1", "--exec"}, "pinwatch: option '--exec' needs an argument"},
};

INSTANTIATE_TEST_SUITE_P(Table, PinwatchUsage, testing::ValuesIn(kRefusals), CaseName());

TEST(PinwatchOptions, EveryOptionLandsInTheConfiguration) {
    std::vector<std::string> words{
        "-e",       "falling", "--hold", "3600000", "-n", "18446744073709551615",
        "-i",       "250",     "-I",     "-F",      "%p", "-E",
        "realtime", "-x",      "true",   "-q",      "4",  "1"};
    const pinwatch::Parsed parsed = parse(words);
    ASSERT_EQ(parsed.decision, Decision::run) << parsed.message;
    const pinwatch::Config &config = parsed.config;
    EXPECT_EQ(config.input_count, 2);
    EXPECT_EQ(config.inputs[0], 4);
    EXPECT_EQ(config.inputs[1], 1);
    EXPECT_EQ(config.edges, pinwatch::Edges::falling);
    EXPECT_EQ(config.hold_ms, 3600000UL);
    EXPECT_EQ(config.num_events, UINT64_MAX);
    EXPECT_EQ(config.idle_ms, 250U);
    EXPECT_TRUE(config.initial_state);
    EXPECT_STREQ(config.format, "%p");
    EXPECT_TRUE(config.realtime);
    EXPECT_STREQ(config.exec, "true");
    EXPECT_TRUE(config.quiet);
    std::vector<std::string> json{"--json", "--edges=rising", "2"};
    EXPECT_EQ(parse(json).config.json, true);
    std::vector<std::string> help{"-h", "--bogus"};
    EXPECT_EQ(parse(help).decision, Decision::help);
    std::vector<std::string> version{"--version"};
    EXPECT_EQ(parse(version).decision, Decision::version);
}

struct Format {
    const char *name;
    std::vector<std::string> options;
    pinwatch::Line line;
    std::string text;
};

void PrintTo(const Format &c, std::ostream *os) {
    *os << c.name;
}

class PinwatchFormat : public testing::TestWithParam<Format> {};

TEST_P(PinwatchFormat, MakesTheExactLine) {
    const Format &c = GetParam();
    std::vector<std::string> args = c.options;
    args.emplace_back("1");
    const pinwatch::Parsed parsed = parse(args);
    ASSERT_EQ(parsed.decision, Decision::run) << parsed.message;
    char out[80];
    const std::size_t size = pinwatch::format_line(parsed.config, c.line, out, sizeof out);
    EXPECT_EQ(std::string(out, size), c.text);
}

using pinwatch::EdgeName;

const Format kFormats[] = {
    {"default", {}, {2, 1, EdgeName::rising, 2051004718233U}, "2051.004718233\trising\t2\n"},
    {"default_small_time", {}, {4, 0, EdgeName::falling, 5}, "0.000000005\tfalling\t4\n"},
    {"default_initial", {}, {1, 0, EdgeName::initial, 1000000000}, "1.000000000\tinitial\t1\n"},
    {"every_specifier",
     {"-F", "%p|%l|%e|%s|%n|%%"},
     {3, 0, EdgeName::falling, 12000000007U},
     "3|0|falling|12|000000007|%\n"},
    {"plain_text", {"-F", "door open"}, {1, 1, EdgeName::rising, 0}, "door open\n"},
    {"empty_format", {"-F", ""}, {1, 1, EdgeName::rising, 0}, "\n"},
    {"json",
     {"-j", "-H", "40"},
     {2, 1, EdgeName::rising, 77},
     "{\"input\":2,\"level\":1,\"edge\":\"rising\",\"hold_ms\":40,\"time_ns\":77}\n"},
    {"too_long_is_cut_and_still_ends_a_line",
     {"-F", "%p "
            "01234567890123456789012345678901234567890123456789012345678901234567890123456789012345"
            "67890123456789"},
     {1, 1, EdgeName::rising, 0},
     "1 0123456789012345678901234567890123456789012345678901234567890123456789012345\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, PinwatchFormat, testing::ValuesIn(kFormats), CaseName());

} // namespace
