// The one reading of numbers and periods every program shares, and the one
// wording of its refusals, as a table.
#include "case_name.h"

#include "common/number.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Selects the parser a row goes through: lineio_take_number or lineio_take_period.
enum class Kind { number, period };

// One row of the table: a text, the range it is read against, and either the value or the refusal
// expected.
struct Reading {
    const char *name;
    Kind kind;
    const char *text;
    lineio_range range;
    // In period rows this is in microseconds, so "1ms" expects 1000. Refused rows put 0 here,
    // which is not compared.
    uint64_t value;      // when taken
    // Holds only the words after the quoted text; the test builds the prefix itself.
    std::string refusal; // empty: taken
};

// GoogleTest finds this by argument type and prints the row's name in a failure instead of its raw
// bytes.
void PrintTo(const Reading &c, std::ostream *os) {
    *os << c.name;
}

class SharedParsers : public testing::TestWithParam<Reading> {};

TEST_P(SharedParsers, TakeOrRefuseInTheSharedWords) {
    const Reading &c = GetParam();
    // Both start with marks that show whether the parser wrote to them. No taken row expects 7, so
    // a parser that returned true without storing a value would fail.
    uint64_t value = 7;
    char message[256] = "untouched";
    const bool taken =
        c.kind == Kind::number
            ? lineio_take_number("prog", "what", c.text, c.range, &value, message, sizeof message)
            : lineio_take_period("prog", "what", c.text, c.range, &value, message, sizeof message);
    if (c.refusal.empty()) {
        EXPECT_TRUE(taken) << message;
        EXPECT_EQ(value, c.value);
        EXPECT_STREQ(message, "untouched");
    } else {
        EXPECT_FALSE(taken);
        EXPECT_EQ(value, 7U); // written only when taken
        // The refused text is quoted exactly as given: "http" against kPort yields "prog: what
        // 'http': must be 0 to 65535".
        EXPECT_EQ(std::string(message), "prog: what '" + std::string(c.text) + "': " + c.refusal);
    }
}

// Both bounds are inclusive, as the rows for 0 and 65535 show. The third member is the unit word
// that ends the refusal, or null for none.
constexpr lineio_range kPort{0, 65535, nullptr};
constexpr lineio_range kSeconds{1, 3600, "seconds"};
// With the top at UINT64_MAX, a number can be too large only by not fitting in 64 bits.
constexpr lineio_range kAny{1, UINT64_MAX, nullptr};
// Bounds in microseconds, which the refusal words as 100us to 1s.
constexpr lineio_range kPoll{100, 1000000, nullptr};
// These strings must stay above kReadings: objects in one file are initialised in order, and the
// rows copy them.
const std::string kPortRule = "must be 0 to 65535";
const std::string kPollRule = "must be 100us to 1s, a whole number with us, ms or s (ms without)";

// "too large: " is expected only for well-formed text above the range; malformed text and values
// below it get the bare rule. Overflow counts as too large at either stage: 18446744073709551615s
// fits in 64 bits until it is scaled to microseconds, while the row of 23 nines overflows in its
// digits alone.
const Reading kReadings[] = {
    {"lowest", Kind::number, "0", kPort, 0, ""},
    {"highest", Kind::number, "65535", kPort, 65535, ""},
    {"leading_zeros", Kind::number, "000080", kPort, 80, ""},
    {"largest_number", Kind::number, "18446744073709551615", kAny, UINT64_MAX, ""},
    {"largest_with_zeros", Kind::number, "0018446744073709551615", kAny, UINT64_MAX, ""},
    {"empty", Kind::number, "", kPort, 0, kPortRule},
    {"word", Kind::number, "http", kPort, 0, kPortRule},
    {"sign", Kind::number, "+1", kPort, 0, kPortRule},
    {"negative", Kind::number, "-1", kPort, 0, kPortRule},
    {"blank", Kind::number, " 1", kPort, 0, kPortRule},
    {"trailing_blank", Kind::number, "1 ", kPort, 0, kPortRule},
    {"fraction", Kind::number, "1.5", kPort, 0, kPortRule},
    {"hex", Kind::number, "0x10", kPort, 0, kPortRule},
    {"below", Kind::number, "0", kSeconds, 0, "must be 1 to 3600 seconds"},
    {"above", Kind::number, "65536", kPort, 0, "too large: " + kPortRule},
    {"above_with_unit", Kind::number, "3601", kSeconds, 0, "too large: must be 1 to 3600 seconds"},
    {"beyond_64_bits", Kind::number, "18446744073709551616", kAny, 0,
     "too large: must be 1 to 18446744073709551615"},
    {"twenty_nines", Kind::number, "99999999999999999999", kAny, 0,
     "too large: must be 1 to 18446744073709551615"},
    {"period_us", Kind::period, "100us", kPoll, 100, ""},
    {"period_ms", Kind::period, "1ms", kPoll, 1000, ""},
    {"period_bare_is_ms", Kind::period, "10", kPoll, 10000, ""},
    {"period_s", Kind::period, "1s", kPoll, 1000000, ""},
    {"period_zeros", Kind::period, "00000100us", kPoll, 100, ""},
    {"period_longest_us", Kind::period, "1000000us", kPoll, 1000000, ""},
    {"period_zero", Kind::period, "0", kPoll, 0, kPollRule},
    {"period_below", Kind::period, "99us", kPoll, 0, kPollRule},
    {"period_above", Kind::period, "2s", kPoll, 0, "too large: " + kPollRule},
    {"period_above_bare", Kind::period, "1001", kPoll, 0, "too large: " + kPollRule},
    {"period_overflow_unit", Kind::period, "18446744073709551615s", kPoll, 0,
     "too large: " + kPollRule},
    {"period_overflow_digits", Kind::period, "99999999999999999999999us", kPoll, 0,
     "too large: " + kPollRule},
    {"period_unit_alone", Kind::period, "ms", kPoll, 0, kPollRule},
    {"period_empty", Kind::period, "", kPoll, 0, kPollRule},
    {"period_blank", Kind::period, "1 s", kPoll, 0, kPollRule},
    {"period_trailing_blank", Kind::period, "1us ", kPoll, 0, kPollRule},
    {"period_negative", Kind::period, "-1ms", kPoll, 0, kPollRule},
    {"period_fraction", Kind::period, "1.5ms", kPoll, 0, kPollRule},
    {"period_upper_case", Kind::period, "10MS", kPoll, 0, kPollRule},
    {"period_minutes", Kind::period, "5m", kPoll, 0, kPollRule},
    {"period_hours", Kind::period, "1h", kPoll, 0, kPollRule},
    {"period_ns", Kind::period, "500000ns", kPoll, 0, kPollRule},
};

// Each row runs as a test of its own, so one failing row does not stop the rest, and a new case
// needs only a new row.
INSTANTIATE_TEST_SUITE_P(Table, SharedParsers, testing::ValuesIn(kReadings), CaseName());

} // namespace
