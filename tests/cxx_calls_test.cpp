// The C++ API's device calls, serial interface calls and poll interval
// against the simulator linked into this test: results, the exception each
// failure throws with its errno and text, and what reached the device.
#include "case_name.h"
#include "iosim.h"
#include "sim_dir.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <lineio/dio.hpp>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Checks the one-shot calls by table: a DeviceCase row holds a callable, the simulator files to
// set first, the expected outcome and the exact device log. One parameterised body runs the three
// tables; it passes the callable through outcome_of, which turns a return or an exception into an
// Outcome, then compares that and the log. Results become strings so that one row type fits
// levels, arrays, interfaces and writes. Separate tests cover read-back, portable error
// conditions, the real kernel and the process-wide poll interval.
enum class Thrown { nothing, out_of_range, invalid_argument, device_error };

// What a call returned or threw, in one comparable form.
struct Outcome {
    std::string value; // "1", "0101", "rs422"; "" for a write
    Thrown thrown = Thrown::nothing;
    int error = 0; // device_error's code().value()
    std::string what;
};

Outcome ok(const std::string &value) {
    return {value, Thrown::nothing, 0, ""};
}

// An exception replaces the whole Outcome, so value is empty whenever thrown is set. The handlers
// for out_of_range and invalid_argument cannot take each other's exceptions, as both derive
// directly from std::logic_error. Any other type passes through and fails the test in GoogleTest.
template <typename Call> Outcome outcome_of(Call call) {
    Outcome out;
    try {
        out.value = call();
    } catch (const lineio::device_error &e) {
        out = {"", Thrown::device_error, e.code().value(), e.what()};
        // A number means an errno only together with its category, so the category is checked here
        // once for all rows that expect a device_error.
        EXPECT_EQ(e.code().category(), std::system_category());
    } catch (const std::out_of_range &e) {
        out = {"", Thrown::out_of_range, 0, e.what()};
    } catch (const std::invalid_argument &e) {
        out = {"", Thrown::invalid_argument, 0, e.what()};
    }
    return out;
}

// Port 0 comes first: {false, true, false, true} becomes "0101".
std::string bits(const std::array<bool, 4> &levels) {
    std::string out;
    for (const bool level : levels) {
        out += level ? '1' : '0';
    }
    return out;
}

// The log is compared as a whole, so an extra open, a missing close or a changed order of requests
// fails the row even when the result is right.
struct DeviceCase {
    const char *name;
    std::function<std::string()> call;
    Files state;
    Outcome expected;
    std::string log;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of the bytes of the struct.
void PrintTo(const DeviceCase &c, std::ostream *os) {
    *os << c.name;
}

// The instantiations carry a prefix, as in Table/CxxDeviceCalls, so the plain TESTs of the same
// name below form a separate suite and do not use this class.
class CxxDeviceCalls : public testing::TestWithParam<DeviceCase> {};

TEST_P(CxxDeviceCalls, ReturnOrThrowWithTheReason) {
    const DeviceCase &c = GetParam();
    const SimDir sim;
    sim.use_in_process();
    sim.set(c.state);
    const Outcome got = outcome_of(c.call);
    EXPECT_EQ(got.value, c.expected.value);
    EXPECT_EQ(got.thrown, c.expected.thrown);
    EXPECT_EQ(got.error, c.expected.error);
    EXPECT_EQ(got.what, c.expected.what);
    EXPECT_EQ(sim.log(), c.log);
    // Checked after a throw as well as after a return: a failure between open and close must not
    // leave the device open.
    EXPECT_EQ(iosim_open_count(), 0);
}

// A port out of range throws out of this helper and reaches outcome_of, so a row needs no special
// form for it.
std::string input(int port) {
    return lineio::read_input(port) ? "1" : "0";
}
std::string output(int port) {
    return lineio::read_output(port) ? "1" : "0";
}
// Nothing is written until the returned closure runs: write(4, true) can stand in a table without
// throwing while the table is built. Port and level are captured by copy because the arguments are
// gone by then.
std::function<std::string()> write(int port, bool level) {
    return [=] {
        lineio::write_output(port, level);
        return std::string();
    };
}

// The tables join these strings while the program starts. Objects like these are initialised in
// the order of their definition within a source file, so they must stay above the tables that use
// them.
const std::string kOpen = "open /dev/dio O_RDWR\n";
const std::string kClose = "close /dev/dio\n";
// request(17, 2, "0 level=1") gives "ioctl /dev/dio 17 port=2 -> 0 level=1" and a newline. A write
// that succeeds logs its level before the arrow, so those rows spell their line out; a refused
// write has no level and fits this helper.
std::string request(int command, int port, const std::string &answer) {
    return "ioctl /dev/dio " + std::to_string(command) + " port=" + std::to_string(port) + " -> " +
           answer + "\n";
}

// An empty log shows that a bad port was refused before the device was opened. The two failures of
// read_outputs differ: a refused request ends the pass after port 0, while an odd level of 2 lets
// all four ports be read before port 0 is named in the message. That odd level is reported as EIO
// although the request itself returned 0.
const DeviceCase kDeviceCases[] = {
    {"read_input_high",
     [] { return input(2); },
     {{"dio.in2", "1"}},
     ok("1"),
     kOpen + request(17, 2, "0 level=1") + kClose},
    {"read_input_low",
     [] { return input(0); },
     {},
     ok("0"),
     kOpen + request(17, 0, "0 level=0") + kClose},
    {"read_output_high",
     [] { return output(3); },
     {{"dio.out3", "1"}},
     ok("1"),
     kOpen + request(16, 3, "0 level=1") + kClose},
    {"write_output_high",
     write(1, true),
     {},
     ok(""),
     kOpen + "ioctl /dev/dio 15 port=1 level=1 -> 0\n" + kClose},
    {"write_output_low",
     write(0, false),
     {},
     ok(""),
     kOpen + "ioctl /dev/dio 15 port=0 level=0 -> 0\n" + kClose},
    {"read_inputs",
     [] { return bits(lineio::read_inputs()); },
     {{"dio.in1", "1"}, {"dio.in3", "1"}},
     ok("0101"),
     kOpen + request(17, 0, "0 level=0") + request(17, 1, "0 level=1") +
         request(17, 2, "0 level=0") + request(17, 3, "0 level=1") + kClose},
    {"read_outputs",
     [] { return bits(lineio::read_outputs()); },
     {{"dio.out0", "1"}},
     ok("1000"),
     kOpen + request(16, 0, "0 level=1") + request(16, 1, "0 level=0") +
         request(16, 2, "0 level=0") + request(16, 3, "0 level=0") + kClose},

    // Ports out of range: nothing opened.
    {"read_input_port_4",
     [] { return input(4); },
     {},
     {"", Thrown::out_of_range, 0, "input 4: port outside 0 to 3"},
     ""},
    {"read_output_port_minus_1",
     [] { return output(-1); },
     {},
     {"", Thrown::out_of_range, 0, "output -1: port outside 0 to 3"},
     ""},
    {"write_output_port_4",
     write(4, true),
     {},
     {"", Thrown::out_of_range, 0, "output 4: port outside 0 to 3"},
     ""},

    // The device's failures, each with the errno the C call kept.
    {"read_input_no_node",
     [] { return input(0); },
     {{"dio.missing", ""}},
     {"", Thrown::device_error, ENOENT, "input 0 of /dev/dio: No such file or directory"},
     "open /dev/dio O_RDWR -> ENOENT\n"},
    {"write_output_denied",
     write(1, true),
     {{"dio.denied", ""}},
     {"", Thrown::device_error, EACCES, "output 1 of /dev/dio: Permission denied"},
     "open /dev/dio O_RDWR -> EACCES\n"},
    {"read_output_refused",
     [] { return output(2); },
     {{"dio.refuse", ""}},
     {"", Thrown::device_error, EIO, "output 2 of /dev/dio: Input/output error"},
     kOpen + request(16, 2, "EIO") + kClose},
    {"write_output_refused",
     write(3, false),
     {{"dio.refuse", ""}},
     {"", Thrown::device_error, EIO, "output 3 of /dev/dio: Input/output error"},
     kOpen + request(15, 3, "EIO") + kClose},
    {"read_input_odd_level",
     [] { return input(2); },
     {{"dio.odd", "7"}},
     {"", Thrown::device_error, EIO, "input 2 of /dev/dio reported level 7: Input/output error"},
     kOpen + request(17, 2, "0 level=7") + kClose},
    {"read_inputs_no_node",
     [] { return bits(lineio::read_inputs()); },
     {{"dio.missing", ""}},
     {"", Thrown::device_error, ENOENT, "inputs 0 to 3 of /dev/dio: No such file or directory"},
     "open /dev/dio O_RDWR -> ENOENT\n"},
    {"read_outputs_refused",
     [] { return bits(lineio::read_outputs()); },
     {{"dio.refuse", ""}},
     {"", Thrown::device_error, EIO, "outputs 0 to 3 of /dev/dio: Input/output error"},
     kOpen + request(16, 0, "EIO") + kClose},
    {"read_outputs_odd_level",
     [] { return bits(lineio::read_outputs()); },
     {{"dio.odd", "2"}},
     {"", Thrown::device_error, EIO, "output 0 of /dev/dio reported level 2: Input/output error"},
     kOpen + request(16, 0, "0 level=2") + request(16, 1, "0 level=2") +
         request(16, 2, "0 level=2") + request(16, 3, "0 level=2") + kClose},
};

// Instantiations of one fixture need different prefixes, here Table, SerialInterface and
// Durations.
INSTANTIATE_TEST_SUITE_P(Table, CxxDeviceCalls, testing::ValuesIn(kDeviceCases), CaseName());

// Each call opens and closes the device for itself, as the logs in the table show, so the level
// read back has to come from the device and not from a handle kept open.
TEST(CxxDeviceCalls, WriteThenReadBack) {
    const SimDir sim;
    sim.use_in_process();
    lineio::write_output(2, true);
    EXPECT_TRUE(lineio::read_output(2));
    EXPECT_FALSE(lineio::read_input(2)); // inputs are separate lines
    lineio::write_output(2, false);
    EXPECT_FALSE(lineio::read_output(2));
}

// The errno also compares as a portable condition.
TEST(CxxDeviceCalls, TheCodeMatchesItsCondition) {
    const SimDir sim;
    sim.use_in_process();
    sim.set("dio.denied", "");
    try {
        lineio::read_input(0);
        FAIL() << "no exception";
    } catch (const std::system_error &e) {
        // The system category maps EACCES to the generic condition permission_denied, so callers
        // can compare without naming an errno. Catching std::system_error also shows that they
        // need not name device_error.
        EXPECT_EQ(e.code(), std::errc::permission_denied);
    }
}

// The real kernel: no simulator, a path with no node.
TEST(CxxDeviceCalls, AMissingRealNodeIsENOENT) {
    unsetenv("IOSIM_DIR");
    // Where the node exists the call would not end in ENOENT, so the test is skipped there.
    if (access(lineio::dio_node, F_OK) == 0) {
        GTEST_SKIP() << "this machine has " << lineio::dio_node;
    }
    // Port 1 is in range, so the call gets past the port check and on to the open that fails.
    const Outcome got = outcome_of([] { return input(1); });
    EXPECT_EQ(got.thrown, Thrown::device_error);
    EXPECT_EQ(got.error, ENOENT);
}

// The switch has no default, which lets a compiler warn when an enumerator is added and not
// handled. A value outside the enumerators becomes text such as "code 9", so a read that returned
// an unknown code instead of throwing would show it in the failed comparison.
std::string name_of(lineio::serial_interface interface) {
    switch (interface) {
    case lineio::serial_interface::rs232:
        return "rs232";
    case lineio::serial_interface::rs485_2w:
        return "rs485_2w";
    case lineio::serial_interface::rs422:
        return "rs422";
    case lineio::serial_interface::rs485_4w:
        return "rs485_4w";
    case lineio::serial_interface::none:
        return "none";
    }
    return "code " + std::to_string(static_cast<unsigned>(interface));
}

// The node is captured as a copy of the whole std::string: the temporary made for the table is
// gone when the closure runs, and a NUL inside the path has to survive until the API sees it.
std::function<std::string()> read_serial(const std::string &node) {
    return [=] { return name_of(lineio::read_serial_interface(node)); };
}
std::function<std::string()> write_serial(const std::string &node,
                                          lineio::serial_interface interface) {
    return [=] {
        lineio::write_serial_interface(node, interface);
        return std::string();
    };
}

// O_NOCTTY keeps the port from becoming the controlling terminal, and O_NONBLOCK keeps the open
// from waiting for a carrier. The flags are part of the expected line, so dropping one fails the
// rows that use it.
const std::string kOpenQ1 = "open /dev/ttyQ1 O_RDWR|O_NOCTTY|O_NONBLOCK|O_CLOEXEC\n";
const std::string kCloseQ1 = "close /dev/ttyQ1\n";
// get_q1(1) is the log line of a successful read that found code 1. The writes that reach the
// request to set the port expect this line first, since they read the current settings before
// changing them.
std::string get_q1(unsigned code) {
    return "ioctl /dev/ttyQ1 TIOCGSERIAL -> 0 port=" + std::to_string(code) + "\n";
}

// A write reads the settings, changes the port code and hands back the rest as it was, which the
// log shows as rest=same. Code 4, none, can be read but not set; it and code 7 are refused before
// the open. The rows for /nonexistent and /dev/null expect an empty log because the real kernel
// answers them. The path with a NUL is 10 characters, the NUL and 2 more, so its length of 13 is
// given; a plain literal would end at /dev/ttyQ1 and name another node.
const DeviceCase kSerialCases[] = {
    {"read_rs232", read_serial("/dev/ttyQ1"), {}, ok("rs232"), kOpenQ1 + get_q1(0) + kCloseQ1},
    {"read_rs485_2w",
     read_serial("/dev/ttyQ1"),
     {{"ttyQ1", "1"}},
     ok("rs485_2w"),
     kOpenQ1 + get_q1(1) + kCloseQ1},
    {"read_rs422",
     read_serial("/dev/ttyQ1"),
     {{"ttyQ1", "2"}},
     ok("rs422"),
     kOpenQ1 + get_q1(2) + kCloseQ1},
    {"read_rs485_4w",
     read_serial("/dev/ttyQ1"),
     {{"ttyQ1", "3"}},
     ok("rs485_4w"),
     kOpenQ1 + get_q1(3) + kCloseQ1},
    {"read_none",
     read_serial("/dev/ttyQ1"),
     {{"ttyQ1", "4"}},
     ok("none"),
     kOpenQ1 + get_q1(4) + kCloseQ1},
    {"read_unknown_code",
     read_serial("/dev/ttyQ1"),
     {{"ttyQ1", "9"}},
     {"", Thrown::device_error, EIO,
      "serial interface of /dev/ttyQ1 reported code 9: Input/output error"},
     kOpenQ1 + get_q1(9) + kCloseQ1},
    {"read_no_node",
     read_serial("/dev/ttyQ1"),
     {{"ttyQ1.missing", ""}},
     {"", Thrown::device_error, ENOENT,
      "serial interface of /dev/ttyQ1: No such file or directory"},
     "open /dev/ttyQ1 O_RDWR|O_NOCTTY|O_NONBLOCK|O_CLOEXEC -> ENOENT\n"},
    {"read_denied",
     read_serial("/dev/ttyQ1"),
     {{"ttyQ1.denied", ""}},
     {"", Thrown::device_error, EACCES, "serial interface of /dev/ttyQ1: Permission denied"},
     "open /dev/ttyQ1 O_RDWR|O_NOCTTY|O_NONBLOCK|O_CLOEXEC -> EACCES\n"},
    {"read_refused",
     read_serial("/dev/ttyQ1"),
     {{"ttyQ1.refuse-get", ""}},
     {"", Thrown::device_error, EIO, "serial interface of /dev/ttyQ1: Input/output error"},
     kOpenQ1 + "ioctl /dev/ttyQ1 TIOCGSERIAL -> EIO\n" + kCloseQ1},
    {"write_rs485_4w",
     write_serial("/dev/ttyQ1", lineio::serial_interface::rs485_4w),
     {{"ttyQ1", "1"}},
     ok(""),
     kOpenQ1 + get_q1(1) + "ioctl /dev/ttyQ1 TIOCSSERIAL port=3 rest=same -> 0\n" + kCloseQ1},
    {"write_none_refused_before_opening",
     write_serial("/dev/ttyQ1", lineio::serial_interface::none),
     {},
     {"", Thrown::invalid_argument, 0, "serial interface of /dev/ttyQ1: code 4 cannot be set"},
     ""},
    {"write_unknown_code_refused_before_opening",
     write_serial("/dev/ttyQ1", static_cast<lineio::serial_interface>(7)),
     {},
     {"", Thrown::invalid_argument, 0, "serial interface of /dev/ttyQ1: code 7 cannot be set"},
     ""},
    {"write_no_node",
     write_serial("/dev/ttyQ1", lineio::serial_interface::rs232),
     {{"ttyQ1.missing", ""}},
     {"", Thrown::device_error, ENOENT,
      "serial interface of /dev/ttyQ1: No such file or directory"},
     "open /dev/ttyQ1 O_RDWR|O_NOCTTY|O_NONBLOCK|O_CLOEXEC -> ENOENT\n"},
    {"write_get_refused",
     write_serial("/dev/ttyQ1", lineio::serial_interface::rs422),
     {{"ttyQ1.refuse-get", ""}},
     {"", Thrown::device_error, EIO, "serial interface of /dev/ttyQ1: Input/output error"},
     kOpenQ1 + "ioctl /dev/ttyQ1 TIOCGSERIAL -> EIO\n" + kCloseQ1},
    {"write_set_refused",
     write_serial("/dev/ttyQ1", lineio::serial_interface::rs422),
     {{"ttyQ1.refuse-set", ""}},
     {"", Thrown::device_error, EIO, "serial interface of /dev/ttyQ1: Input/output error"},
     kOpenQ1 + get_q1(0) + "ioctl /dev/ttyQ1 TIOCSSERIAL port=2 rest=same -> EIO\n" + kCloseQ1},
    // The real kernel: a path with no node, and a node that is no serial port.
    {"read_real_missing_path",
     read_serial("/nonexistent/ttyQ9"),
     {},
     {"", Thrown::device_error, ENOENT,
      "serial interface of /nonexistent/ttyQ9: No such file or directory"},
     ""},
    {"read_real_dev_null",
     read_serial("/dev/null"),
     {},
     {"", Thrown::device_error, ENOTTY,
      "serial interface of /dev/null: Inappropriate ioctl for device"},
     ""},
    {"write_real_dev_null",
     write_serial("/dev/null", lineio::serial_interface::rs232),
     {},
     {"", Thrown::device_error, ENOTTY,
      "serial interface of /dev/null: Inappropriate ioctl for device"},
     ""},
    // A path is passed whole or not at all.
    {"read_path_with_nul",
     read_serial(std::string("/dev/ttyQ1\0/x", 13)),
     {},
     {"", Thrown::invalid_argument, 0, "serial node path holds a NUL character"},
     ""},
};

INSTANTIATE_TEST_SUITE_P(SerialInterface, CxxDeviceCalls, testing::ValuesIn(kSerialCases),
                         CaseName());

// Fills the handler argument in rows where the constructor is expected to throw, so it has nothing
// to do.
void ignore(const lineio::event & /*unused*/) {}

// Takes hours so that the API gets the duration unconverted. For the wrapping row,
// 132381009206746185 hours times 3600000 is 25835 times 2^64 plus 640. In 64 bits that leaves 640
// ms, which lies between 40 and 3600000 and is a multiple of 20, so a check made after the
// conversion would accept it.
std::function<std::string()> watch_holding(std::chrono::hours hold) {
    return [=] {
        const lineio::watch watch(0, lineio::edge::both, ignore, hold);
        return std::string();
    };
}

// Hours whose milliseconds, counted in 64 bits, wrap around to 640.
constexpr std::chrono::hours kWrapsTo640ms(132381009206746185);

// Durations of any length are refused by their range before they are
// converted, so none overflows into another value, or into one in range.
const DeviceCase kDurationCases[] = {
    {"watch_hold_hours_max",
     watch_holding(std::chrono::hours::max()),
     {},
     {"", Thrown::out_of_range, 0, "watch on input 0: hold time neither 0 nor 40 ms to 3600000 ms"},
     ""},
    {"watch_hold_hours_min",
     watch_holding(std::chrono::hours::min()),
     {},
     {"", Thrown::out_of_range, 0, "watch on input 0: hold time neither 0 nor 40 ms to 3600000 ms"},
     ""},
    {"watch_hold_wrapping_into_range",
     watch_holding(kWrapsTo640ms),
     {},
     {"", Thrown::out_of_range, 0, "watch on input 0: hold time neither 0 nor 40 ms to 3600000 ms"},
     ""},
    {"queue_hold_hours_max",
     [] {
         // The queue must refuse the hold time just as the watch does, with its own prefix in the
         // message.
         const lineio::event_queue queue({1}, lineio::edge::both, std::chrono::hours::max());
         return std::string();
     },
     {},
     {"", Thrown::out_of_range, 0, "event queue: hold time neither 0 nor 40 ms to 3600000 ms"},
     ""},
    {"queue_interval_hours_max",
     [] {
         // The hold time of 0 and the capacity of 16 are valid, which leaves the interval as the
         // one argument to refuse. Its value does not fit 64-bit microseconds, so the message
         // gives a bound of 10^18 us in place of a converted number.
         const lineio::event_queue queue({1}, lineio::edge::both, 0ms, 16,
                                         std::chrono::hours::max());
         return std::string();
     },
     {},
     {"", Thrown::out_of_range, 0,
      "event queue: poll interval of more than 1000000000000000000 us neither 0 nor 100 us to "
      "1000000 us"},
     ""},
    {"poll_interval_hours_max",
     [] {
         lineio::set_poll_interval(std::chrono::hours::max());
         return std::string();
     },
     {},
     {"", Thrown::out_of_range, 0,
      "poll interval of more than 1000000000000000000 us outside 100 us to 1000000 us"},
     ""},
    {"poll_interval_minutes_min",
     [] {
         // The negative end needs its own row: the bound in the message changes sign and "more
         // than" becomes "less than".
         lineio::set_poll_interval(std::chrono::minutes::min());
         return std::string();
     },
     {},
     {"", Thrown::out_of_range, 0,
      "poll interval of less than -1000000000000000000 us outside 100 us to 1000000 us"},
     ""},
    {"poll_interval_in_seconds",
     [] {
         // 2 s converts without overflow, so the message shows the exact value, 2000000 us, twice
         // the upper limit.
         lineio::set_poll_interval(std::chrono::seconds(2));
         return std::string();
     },
     {},
     {"", Thrown::out_of_range, 0, "poll interval 2000000 us outside 100 us to 1000000 us"},
     ""},
};

INSTANTIATE_TEST_SUITE_P(Durations, CxxDeviceCalls, testing::ValuesIn(kDurationCases), CaseName());

TEST(CxxPollInterval, SetsWithinRangeAndRefusesOutside) {
    // The interval belongs to the process, not to an object, so each value set here stays until
    // the next call. Both limits, 100 us and 1 s, are themselves accepted.
    lineio::set_poll_interval(2ms);
    EXPECT_EQ(lineio::poll_interval(), 2000us);
    lineio::set_poll_interval(100us);
    EXPECT_EQ(lineio::poll_interval(), 100us);
    lineio::set_poll_interval(1s);
    EXPECT_EQ(lineio::poll_interval(), 1s);
    // One microsecond beyond either limit, then zero and a negative value. Zero is refused here,
    // although a queue accepts it for its own interval.
    for (const std::chrono::microseconds refused : {99us, 1000001us, 0us, -5us}) {
        EXPECT_THROW(lineio::set_poll_interval(refused), std::out_of_range) << refused.count();
        // A refused value must leave the former setting in force, here the 1 s set last.
        EXPECT_EQ(lineio::poll_interval(), 1s) << refused.count();
    }
    // Without this, tests that run later in the same process would go on with an interval of 1 s.
    lineio::set_poll_interval(100us);
}

} // namespace
