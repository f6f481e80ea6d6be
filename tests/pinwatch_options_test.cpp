// pinwatch's argument handling and line formats, in-process, as tables.
#include "build_path.h"
#include "case_name.h"
#include "format.h"
#include "options.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using pinwatch::Decision;

// The words must outlive the result, which points into them.
pinwatch::Parsed parse(std::vector<std::string> &words) {
    // The program's name goes in front of the caller's own vector, which stays changed afterwards.
    // Each vector can therefore be parsed only once: a second call would leave the first
    // "pinwatch" among the arguments, to be read as an input.
    words.insert(words.begin(), "pinwatch");
    std::vector<char *> argv;
    for (auto &word : words) {
        // Pointers are taken only after the insert above. That insert moves the strings, and a
        // short string keeps its characters inside the object, so an earlier pointer could be left
        // dangling.
        argv.push_back(word.data());
    }
    // As in main, argv[argc] is a null pointer. The count passed below comes from words, so it
    // leaves this entry out.
    argv.push_back(nullptr);
    return pinwatch::parse_options(static_cast<int>(words.size()), argv.data());
}

// One command line that must be refused. The arguments leave out the program's name, which parse
// adds, and the message is the whole expected text, compared exactly.
struct Refusal {
    const char *name;
    std::vector<std::string> args;
    std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// type. Failures and test listings then show the row's name instead of a dump of its bytes.
void PrintTo(const Refusal &c, std::ostream *os) {
    *os << c.name;
}

class PinwatchUsage : public testing::TestWithParam<Refusal> {};

TEST_P(PinwatchUsage, NamesTheArgumentAndTheRule) {
    const Refusal &c = GetParam();
    // The parameter is const and parse inserts into what it is given, so the test works on a copy.
    std::vector<std::string> words = c.args;
    const pinwatch::Parsed parsed = parse(words);
    EXPECT_EQ(parsed.decision, Decision::usage_error);
    EXPECT_EQ(std::string(parsed.message), c.message);
}

// Most rows about an option also name input 1, so that the missing input cannot be what is
// refused. Ranges are probed just outside their ends, such as 20 and 3600020 for the hold time.
// 18446744073709551656 is 2^64 + 40: if it wrapped round in 64 bits it would pass as a valid hold
// of 40. In long_cut_before_a_character, 63 letters precede a character of two bytes in UTF-8, and
// the message drops that character whole instead of keeping half of it.
const Refusal kRefusals[] = {
    {"no_input", {}, "pinwatch: no input given: name inputs 1 to 4"},
    {"options_but_no_input", {"-q"}, "pinwatch: no input given: name inputs 1 to 4"},
    {"input_0", {"0"}, "pinwatch: input '0': must be 1 to 4"},
    {"input_5", {"1", "5"}, "pinwatch: input '5': too large: must be 1 to 4"},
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
     "pinwatch: hold time '3600020': too large: must be 0, or 40 to 3600000 ms in steps of 20"},
    {"hold_negative",
     {"-H", "-40", "1"},
     "pinwatch: hold time '-40': must be 0, or 40 to 3600000 ms in steps of 20"},
    {"hold_overflow",
     {"-H", "18446744073709551656", "1"},
     "pinwatch: hold time '18446744073709551656': too large: must be 0, or 40 to 3600000 ms in "
     "steps of 20"},
    {"edges", {"-e", "up", "1"}, "pinwatch: edges 'up': must be rising, falling or both"},
    {"clock", {"-E", "boot", "1"}, "pinwatch: event clock 'boot': must be monotonic or realtime"},
    {"count_word",
     {"-n", "ten", "1"},
     "pinwatch: number of events 'ten': must be 1 to 18446744073709551615"},
    {"count_zero",
     {"-n", "0", "1"},
     "pinwatch: number of events '0': must be 1 to 18446744073709551615"},
    {"count_empty",
     {"-n", "", "1"},
     "pinwatch: number of events '': must be 1 to 18446744073709551615"},
    {"idle_fraction",
     {"-i", "1.5", "1"},
     "pinwatch: idle time-out (ms) '1.5': must be 1 to 2147483647"},
    {"idle_zero", {"-i", "0", "1"}, "pinwatch: idle time-out (ms) '0': must be 1 to 2147483647"},
    {"idle_beyond_the_limit",
     {"-i", "2147483648", "1"},
     "pinwatch: idle time-out (ms) '2147483648': too large: must be 1 to 2147483647"},
    {"idle_too_long_to_keep",
     {"--idle-timeout=18446744073709", "1"},
     "pinwatch: idle time-out (ms) '18446744073709': too large: must be 1 to 2147483647"},
    {"format_unknown",
     {"-F", "%p %x", "1"},
     "pinwatch: format '%p %x': unknown specifier '%x' (known: %p %l %e %s %n %%)"},
    {"format_trailing_percent",
     {"-F", "%p%", "1"},
     "pinwatch: format '%p%': unknown specifier '%' (known: %p %l %e %s %n %%)"},
    // A long argument is cut in the message, never the rule that refused it.
    {"format_long_unknown",
     {"-F", std::string(300, 'a') + "%z", "1"},
     "pinwatch: format 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...': "
     "unknown specifier '%z' (known: "
     "%p %l %e %s %n %%)"},
    {"edges_long",
     {"-e", std::string(300, 'a'), "1"},
     "pinwatch: edges 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...': must "
     "be rising, falling or both"},
    {"count_long",
     {"-n", std::string(300, '9'), "1"},
     "pinwatch: number of events "
     "'9999999999999999999999999999999999999999999999999999999999999999...': too large: must "
     "be 1 to 18446744073709551615"},
    {"long_cut_before_a_character",
     {"-E", std::string(63, 'a') + "\u00e9", "1"},
     "pinwatch: event clock 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...': "
     "must be monotonic or "
     "realtime"},
    {"format_unknown_character",
     {"-F", "%\u00e9", "1"},
     "pinwatch: format '%\u00e9': unknown specifier '%\u00e9' (known: %p %l %e %s %n %%)"},
    {"format_and_json",
     {"-F", "%p", "-j", "1"},
     "pinwatch: --format and --json cannot be used together"},
    {"unknown_short", {"-qz", "1"}, "pinwatch: unknown option '-z'"},
    {"unknown_long", {"--colour", "1"}, "pinwatch: unknown option '--colour'"},
    {"missing_argument", {"1", "-n"}, "pinwatch: option '-n' needs an argument"},
    {"missing_long_argument", {"1", "--exec"}, "pinwatch: option '--exec' needs an argument"},
    {"missing_poll_interval", {"1", "-P"}, "pinwatch: option '-P' needs an argument"},
};

// A row added to the table becomes a test of its own with no other change. GoogleTest needs the
// names within one instantiation to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, PinwatchUsage, testing::ValuesIn(kRefusals), CaseName());

// Poll intervals: a whole number with us, ms or s, milliseconds without a
// unit, within the library's 100us to 1s.
struct Period {
    const char *name;
    const char *text;
    // Zero can serve as the mark of a refusal because an interval of 0 is itself refused, so no
    // accepted row needs it.
    unsigned long microseconds; // 0: refused
    // This is pasted directly in front of "must be", so a text given here needs its own trailing
    // space. Rows that leave it out expect the rule alone.
    const char *why = "";       // for a refusal: "too large: " above the range
};

void PrintTo(const Period &c, std::ostream *os) {
    *os << c.name;
}

class PinwatchPollInterval : public testing::TestWithParam<Period> {};

TEST_P(PinwatchPollInterval, IsTakenOrRefusedWithTheRule) {
    const Period &c = GetParam();
    std::vector<std::string> words{"-P", c.text, "1"};
    const pinwatch::Parsed parsed = parse(words);
    if (c.microseconds == 0) {
        EXPECT_EQ(parsed.decision, Decision::usage_error);
        EXPECT_EQ(std::string(parsed.message),
                  std::string("pinwatch: poll interval '") + c.text + "': " + c.why +
                      "must be 100us to 1s, a whole number with us, ms or s (ms without)");
    } else {
        // The assertion ends the test here on a refusal, so the configuration is read only after a
        // successful parse, and the failure shows the parser's own message.
        ASSERT_EQ(parsed.decision, Decision::run) << parsed.message;
        EXPECT_EQ(parsed.config.poll_interval_us, c.microseconds);
    }
}

// A bare 1 means 1 ms and gives 1000, while 0100us gives 100, so leading zeros do not make a
// number octal. The two overflow rows fail at different points: 18446744073709551615 still fits in
// 64 bits and overflows only when scaled from seconds to microseconds, whereas the 23-digit number
// does not fit at all. Both must be called too large and not wrap round into the range.
const Period kPeriods[] = {
    {"shortest_in_us", "100us", 100},
    {"bare_number_is_ms", "1", 1000},
    {"ms", "1ms", 1000},
    {"ten_ms", "10ms", 10000},
    {"leading_zeros", "0100us", 100},
    {"longest_in_us", "1000000us", 1000000},
    {"longest_in_ms", "1000ms", 1000000},
    {"longest_in_bare_ms", "1000", 1000000},
    {"longest_in_s", "1s", 1000000},
    {"below_the_range", "99us", 0},
    {"zero", "0", 0},
    {"zero_s", "0s", 0},
    {"above_the_range_in_us", "1000001us", 0, "too large: "},
    {"above_the_range_in_ms", "1001ms", 0, "too large: "},
    {"above_the_range_in_s", "2s", 0, "too large: "},
    {"fraction", "1.5ms", 0},
    {"unit_alone", "ms", 0},
    {"empty", "", 0},
    {"blank_before_the_unit", "10 ms", 0},
    {"upper_case_unit", "10MS", 0},
    {"unknown_unit", "10m", 0},
    {"nanoseconds", "500000ns", 0},
    {"trailing_text", "10msx", 0},
    {"signed", "+10ms", 0},
    {"negative", "-10ms", 0},
    {"overflow_in_the_unit", "18446744073709551615s", 0, "too large: "},
    {"overflow_in_the_digits", "99999999999999999999999us", 0, "too large: "},
};

INSTANTIATE_TEST_SUITE_P(Table, PinwatchPollInterval, testing::ValuesIn(kPeriods), CaseName());

TEST(PinwatchPollInterval, DefaultsToTheLibrarysOwnAndTakesTheLongForm) {
    std::vector<std::string> none{"1"};
    // An interval that was not given stays 0. It cannot be confused with a given one, since the
    // table above has "0" refused.
    EXPECT_EQ(parse(none).config.poll_interval_us, 0UL);
    std::vector<std::string> long_form{"--poll-interval=250us", "1"};
    EXPECT_EQ(parse(long_form).config.poll_interval_us, 250UL);
}

TEST(PinwatchOptions, EveryOptionLandsInTheConfiguration) {
    // Options that take no value, such as -I and -q, stand between those that do, so a parser that
    // took one word too many or too few would upset what follows. The hold time and the event
    // count are the largest accepted.
    std::vector<std::string> words{
        "-e",       "falling", "--hold", "3600000", "-n", "18446744073709551615",
        "-i",       "250",     "-I",     "-F",      "%p", "-E",
        "realtime", "-x",      "true",   "-q",      "-P", "5ms",
        "4",        "1"};
    const pinwatch::Parsed parsed = parse(words);
    ASSERT_EQ(parsed.decision, Decision::run) << parsed.message;
    const pinwatch::Config &config = parsed.config;
    EXPECT_EQ(config.input_count, 2);
    // Inputs keep the order in which they were typed: 4 comes before 1 and is not sorted behind
    // it.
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
    EXPECT_EQ(config.poll_interval_us, 5000UL);
    // JSON needs a command line of its own, because the one above has -F and the two are refused
    // together.
    std::vector<std::string> json{"--json", "--edges=rising", "2"};
    EXPECT_EQ(parse(json).config.json, true);
    // Help is the decision even though no input is named and an unknown option follows.
    std::vector<std::string> help{"-h", "--bogus"};
    EXPECT_EQ(parse(help).decision, Decision::help);
    std::vector<std::string> version{"--version"};
    EXPECT_EQ(parse(version).decision, Decision::version);
}

// The words of a unit's command line: split at blanks, "..." kept whole.
std::vector<std::string> unit_words(const std::string &line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    // Kept apart from word being empty, so that "" yields an empty word while a run of blanks
    // yields none.
    bool in_word = false;
    for (const char c : line) {
        // The quote itself is dropped and does not end the word: -x "a b" gives the words -x and a
        // b, and a"b c"d gives the single word ab cd.
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if (c == ' ' && !quoted) {
            if (in_word) {
                words.push_back(word);
            }
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    // The last word has no blank after it to end it, so it is added here.
    if (in_word) {
        words.push_back(word);
    }
    return words;
}

TEST(PinwatchOptions, ThePoweroffUnitsCommandLineIsOnePinwatchTakes) {
    std::ifstream unit(POWEROFF_UNIT);
    std::string line;
    // With a start position of 0, rfind can match only at the beginning of the line, which makes
    // it a prefix test. The loop stops at the first such line. If the file cannot be opened or has
    // none, the assertion below fails and shows the path.
    while (std::getline(unit, line) && line.rfind("ExecStart=", 0) != 0) {
    }
    ASSERT_EQ(line.rfind("ExecStart=", 0), 0U) << POWEROFF_UNIT;
    std::vector<std::string> words = unit_words(line.substr(std::string("ExecStart=").size()));
    // Erasing the first element of an empty vector is undefined, so this has to be checked first.
    ASSERT_FALSE(words.empty());
    // parse puts in a name of its own, and the unit's program path would otherwise be read as an
    // input.
    words.erase(words.begin()); // the program
    const pinwatch::Parsed parsed = parse(words);
    ASSERT_EQ(parsed.decision, Decision::run) << parsed.message;
    // These three values are those written in the unit, so a change there has to be made here too.
    // The command is one argument of two words, which is why unit_words must honour quotes.
    EXPECT_EQ(parsed.config.poll_interval_us, 10000UL);
    EXPECT_EQ(parsed.config.hold_ms, 3000UL);
    EXPECT_STREQ(parsed.config.exec, "systemctl poweroff");
}

struct Format {
    const char *name;
    std::vector<std::string> options;
    // In the rows below its values are the input, the level, the edge and the time in nanoseconds.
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
    // The parser refuses a command line without an input. This one has no effect on the text,
    // which takes its input from the row's line: the json row prints 2. args must live until
    // format_line has run, since the parsed format points into it.
    args.emplace_back("1");
    const pinwatch::Parsed parsed = parse(args);
    ASSERT_EQ(parsed.decision, Decision::run) << parsed.message;
    // The size matters to the last row of the table, whose text is cut to fit: its 79 characters,
    // newline included, are one fewer than the buffer holds.
    char out[80];
    const std::size_t size = pinwatch::format_line(parsed.config, c.line, out, sizeof out);
    EXPECT_EQ(std::string(out, size), c.text);
}

using pinwatch::EdgeName;

// Times split into whole seconds and nine padded digits: 2051004718233 becomes 2051.004718233, and
// 5 becomes 0.000000005. The newline is added by the formatter, so an empty format still gives a
// line. In the json row hold_ms comes from the -H option, not from the line.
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
