// wiremode as a black box: the real binary under the preloaded simulator,
// and against real kernel devices where they can show a behaviour.
#include "case_name.h"
#include "child.h"
#include "sim_dir.h"

#include <gtest/gtest.h>
#include <regex>

namespace {

// Must match print_help() byte for byte, tabs and the blank after interface-no included, since
// stdout is compared whole.
const std::string kHelp = "Usage: wiremode device-node [interface-no]\n"
                          "\tdevice-node\t- /dev/ttyQ0 ~ /dev/ttyQ3\n"
                          "\tinterface-no \t- following:\n"
                          "\tnone - to view now setting\n"
                          "\t0 - set to RS232 interface\n"
                          "\t1 - set to RS485-2WIRES interface\n"
                          "\t2 - set to RS422 interface\n"
                          "\t3 - set to RS485-4WIRES interface\n";

// run() opens the node once without O_NONBLOCK and holds that descriptor until the command ends,
// so this line starts the log whenever the node opens.
const std::string kHeldOpen = "open /dev/ttyQ1 O_RDWR\n";
// serial_if_read() and serial_if_write() open the node again, non-blocking, for their ioctls; once
// this open succeeds, two closes must follow.
const std::string kOwnOpen = "open /dev/ttyQ1 O_RDWR|O_NONBLOCK\n";
const std::string kClose = "close /dev/ttyQ1\n";
// Ends each expected log in which an open succeeded. A run that only prints help, or whose first
// open fails, is expected to log no such line.
const std::string kExit = "exit open=0\n";

// Unsigned so that view_huge_code's 4294967295 is spelled out in full, not as -1.
std::string get_line(unsigned code) {
    return "ioctl /dev/ttyQ1 TIOCGSERIAL -> 0 port=" + std::to_string(code) + "\n";
}

// The log of a whole successful set from `from` to `to`.
std::string set_log(unsigned from, unsigned to) {
    // A set reads before it writes: set_log(1, 2) expects port=1 from the get, then port=2 in the
    // set. rest=same pins that serial_if_write() sends the other fields back as it read them.
    return kHeldOpen + kOwnOpen + get_line(from) +
           "ioctl /dev/ttyQ1 TIOCSSERIAL port=" + std::to_string(to) + " rest=same -> 0\n" +
           kClose + kClose + kExit;
}

std::string view_log(unsigned code) {
    return kHeldOpen + kOwnOpen + get_line(code) + kClose + kClose + kExit;
}

// One run of the binary and everything it must leave behind. The table fills the fields by
// position, so their order matters to each row.
struct Case {
    const char *name;
    std::vector<std::string> args;
    Files state;
    std::string out;
    std::string err;
    int status;
    std::string log;
    std::string code_after; // the ttyQ1 state file afterwards
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Case's namespace; without
// it a failing case prints as raw bytes.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class WiremodeCli : public testing::TestWithParam<Case> {};

TEST_P(WiremodeCli, PrintsExitsAndTouchesTheDeviceExactly) {
    const Case &c = GetParam();
    const SimDir sim;
    sim.set("ttyQ1", "1\n");
    // Applied after the default above, so a case's own ttyQ1 entry replaces it. Other entries,
    // such as ttyQ1.refuse-get, make a simulated call fail.
    sim.set(c.state);
    const RunResult run = run_simulated(WIREMODE_BIN, c.args, sim.path());
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(sim.log(), c.log);
    // Compared as raw text: view_none starts from "4" without a newline and must still find "4",
    // while a set to 2 leaves "2\n".
    EXPECT_EQ(sim.get("ttyQ1"), c.code_after);
}

const std::string kBadNumber = "Error interface.\n" + kHelp;
// The number is checked between the two opens, so a refused one logs the held open and its close,
// with no second open and no ioctl.
const std::string kRefusedLog = kHeldOpen + kClose + kExit;
// perror() builds this from the device path. The status is 201 as for a failed first open, but no
// help is printed.
const std::string kDeniedNonblock = "/dev/ttyQ1: Permission denied\n";
// The failed open yields no descriptor, so one close follows instead of two.
const std::string kDeniedNonblockLog =
    kHeldOpen + "open /dev/ttyQ1 O_RDWR|O_NONBLOCK -> EACCES\n" + kClose + kExit;
const std::string kGetRefused = "Cannot get serial info: Input/output error\n";
// Shared by the view and the set rows: a set whose read fails stops before TIOCSSERIAL.
const std::string kGetRefusedLog =
    kHeldOpen + kOwnOpen + "ioctl /dev/ttyQ1 TIOCGSERIAL -> EIO\n" + kClose + kClose + kExit;

// The strings are built at startup in definition order, so each constant a row uses must be
// defined above the array. The number rows follow parse_int(): "0x3" stops at x and gives 0, "3rd"
// gives 3, and -1 parses but becomes 4294967295 as unsigned, above 3. 4294967298 is 2^32 + 2 and
// would wrap to 2, RS422, if it were not refused.
const Case kCases[] = {
    {"help_alone", {}, {}, kHelp, "", 0, "", "1\n"},
    {"view_rs485_2w",
     {"/dev/ttyQ1"},
     {},
     "Now setting is RS485-2WIRES interface.\n",
     "",
     0,
     view_log(1),
     "1\n"},
    {"view_none",
     {"/dev/ttyQ1"},
     {{"ttyQ1", "4"}},
     "Now does not set to any type interface.\n",
     "",
     0,
     view_log(4),
     "4"},
    {"view_unknown",
     {"/dev/ttyQ1"},
     {{"ttyQ1", "7"}},
     "Unknow interface is set.\n",
     "",
     0,
     view_log(7),
     "7"},
    {"view_huge_code",
     {"/dev/ttyQ1"},
     {{"ttyQ1", "4294967295"}},
     "Unknow interface is set.\n",
     "",
     0,
     view_log(4294967295U),
     "4294967295"},
    {"set_rs422",
     {"/dev/ttyQ1", "2"},
     {},
     "Now setting is RS422 interface.\n",
     "",
     0,
     set_log(1, 2),
     "2\n"},
    {"set_rs232",
     {"/dev/ttyQ1", "0"},
     {},
     "Now setting is RS232 interface.\n",
     "",
     0,
     set_log(1, 0),
     "0\n"},
    {"set_rs485_4w",
     {"/dev/ttyQ1", "3"},
     {},
     "Now setting is RS485-4WIRES interface.\n",
     "",
     0,
     set_log(1, 3),
     "3\n"},
    {"trailing_text_ignored",
     {"/dev/ttyQ1", "3rd"},
     {},
     "Now setting is RS485-4WIRES interface.\n",
     "",
     0,
     set_log(1, 3),
     "3\n"},
    {"hex_stops_at_x",
     {"/dev/ttyQ1", "0x3"},
     {},
     "Now setting is RS232 interface.\n",
     "",
     0,
     set_log(1, 0),
     "0\n"},
    {"blanks_and_sign",
     {"/dev/ttyQ1", "  +2"},
     {},
     "Now setting is RS422 interface.\n",
     "",
     0,
     set_log(1, 2),
     "2\n"},
    {"extra_argument_ignored",
     {"/dev/ttyQ1", "1", "extra"},
     {{"ttyQ1", "0"}},
     "Now setting is RS485-2WIRES interface.\n",
     "",
     0,
     set_log(0, 1),
     "1\n"},
    {"number_4_refused", {"/dev/ttyQ1", "4"}, {}, kBadNumber, "", 2, kRefusedLog, "1\n"},
    {"negative_refused", {"/dev/ttyQ1", "-1"}, {}, kBadNumber, "", 2, kRefusedLog, "1\n"},
    {"no_number_refused", {"/dev/ttyQ1", "two"}, {}, kBadNumber, "", 2, kRefusedLog, "1\n"},
    {"empty_number_refused", {"/dev/ttyQ1", ""}, {}, kBadNumber, "", 2, kRefusedLog, "1\n"},
    {"sign_only_refused", {"/dev/ttyQ1", "-"}, {}, kBadNumber, "", 2, kRefusedLog, "1\n"},
    // Beyond 32 bits, a wrapped number could land on 0..3; it is refused instead.
    {"wrapping_number_refused",
     {"/dev/ttyQ1", "4294967298"},
     {},
     kBadNumber,
     "",
     2,
     kRefusedLog,
     "1\n"},
    {"int_min_minus_one_refused",
     {"/dev/ttyQ1", "-2147483649"},
     {},
     kBadNumber,
     "",
     2,
     kRefusedLog,
     "1\n"},
    {"node_missing",
     {"/dev/ttyQ1"},
     {{"ttyQ1.missing", ""}},
     "Open device node /dev/ttyQ1 fail !\n" + kHelp,
     "",
     201,
     "open /dev/ttyQ1 O_RDWR -> ENOENT\n",
     "1\n"},
    {"node_missing_beats_bad_number",
     {"/dev/ttyQ1", "9"},
     {{"ttyQ1.denied", ""}},
     "Open device node /dev/ttyQ1 fail !\n" + kHelp,
     "",
     201,
     "open /dev/ttyQ1 O_RDWR -> EACCES\n",
     "1\n"},
    {"view_second_open_denied",
     {"/dev/ttyQ1"},
     {{"ttyQ1.denied-nonblock", ""}},
     "",
     kDeniedNonblock,
     201,
     kDeniedNonblockLog,
     "1\n"},
    {"set_second_open_denied",
     {"/dev/ttyQ1", "2"},
     {{"ttyQ1.denied-nonblock", ""}},
     "",
     kDeniedNonblock,
     201,
     kDeniedNonblockLog,
     "1\n"},
    {"view_get_refused",
     {"/dev/ttyQ1"},
     {{"ttyQ1.refuse-get", ""}},
     "",
     kGetRefused,
     1,
     kGetRefusedLog,
     "1\n"},
    {"set_get_refused",
     {"/dev/ttyQ1", "2"},
     {{"ttyQ1.refuse-get", ""}},
     "",
     kGetRefused,
     1,
     kGetRefusedLog,
     "1\n"},
    {"set_refused",
     {"/dev/ttyQ1", "2"},
     {{"ttyQ1.refuse-set", ""}},
     "",
     "Cannot set serial info: Input/output error\n",
     1,
     kHeldOpen + kOwnOpen + get_line(1) + "ioctl /dev/ttyQ1 TIOCSSERIAL port=2 rest=same -> EIO\n" +
         kClose + kClose + kExit,
     "1\n"},
};

// GoogleTest needs the generated names to be unique in the suite and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Table, WiremodeCli, testing::ValuesIn(kCases), CaseName());

TEST(WiremodeCliState, EachPortKeepsItsOwnSetting) {
    // The runs are separate processes sharing this one directory, so a setting has to outlive the
    // process that made it.
    const SimDir sim;
    EXPECT_EQ(run_simulated(WIREMODE_BIN, {"/dev/ttyQ0", "3"}, sim.path()).status, 0);
    EXPECT_EQ(run_simulated(WIREMODE_BIN, {"/dev/ttyQ3", "2"}, sim.path()).status, 0);
    EXPECT_EQ(run_simulated(WIREMODE_BIN, {"/dev/ttyQ0"}, sim.path()).out,
              "Now setting is RS485-4WIRES interface.\n");
    EXPECT_EQ(run_simulated(WIREMODE_BIN, {"/dev/ttyQ3"}, sim.path()).out,
              "Now setting is RS422 interface.\n");
    EXPECT_EQ(run_simulated(WIREMODE_BIN, {"/dev/ttyQ2"}, sim.path()).out,
              "Now setting is RS232 interface.\n");
}

// A report that cannot be written is a failure, and the node never takes the
// place of a closed standard stream: nothing meant for a stream reaches the port.
struct StreamCase {
    const char *name;
    std::vector<std::string> args;
    Files state;
    // Standard output first, then standard error: {kFull, kPiped} loses the report but still
    // captures the error line.
    Streams streams;
    std::string out;
    std::string err;
    int status;
    std::string code_after;
};

void PrintTo(const StreamCase &c, std::ostream *os) {
    *os << c.name;
}

class WiremodeStreams : public testing::TestWithParam<StreamCase> {};

TEST_P(WiremodeStreams, FailsWhenTheReportIsLostAndNeverWritesIntoThePort) {
    const StreamCase &c = GetParam();
    const SimDir sim;
    sim.set("ttyQ1", "1\n");
    sim.set(c.state);
    const RunResult run = run_simulated(WIREMODE_BIN, c.args, sim.path(), c.streams);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(sim.get("ttyQ1"), c.code_after);
    // With stdout closed, open() could hand out descriptor 1, the lowest free number, and the
    // report would be written to the port. Descriptor moves the node above the standard streams to
    // prevent it.
    EXPECT_EQ(sim.get("ttyQ1.tx"), "");
    // Only a non-zero count fails, since help and a failed first open leave no exit line to match.
    EXPECT_FALSE(std::regex_search(sim.log(), std::regex("exit open=[1-9]"))) << sim.log();
}

// /dev/full accepts the open and fails writes with ENOSPC, the source of the text in kFullError.
const Stream kFull{Stream::to_file, "/dev/full"};
const Stream kClosed{Stream::closed, ""};
const Stream kPiped{Stream::piped, ""};
const std::string kFullError = "wiremode: write error: No space left on device\n";

// The statuses show main()'s rule: a lost report turns 0 into 1, but 2 and 201 stay. set_into_full
// still ends with code 2 because the ioctl comes before the report. With stderr closed, a refusal
// message is lost without changing the status.
const StreamCase kStreamCases[] = {
    {"view_into_full", {"/dev/ttyQ1"}, {}, {kFull, kPiped}, "", kFullError, 1, "1\n"},
    {"view_stdout_closed",
     {"/dev/ttyQ1"},
     {},
     {kClosed, kPiped},
     "",
     "wiremode: write error: Bad file descriptor\n",
     1,
     "1\n"},
    // The switch stands; only its report is lost.
    {"set_into_full", {"/dev/ttyQ1", "2"}, {}, {kFull, kPiped}, "", kFullError, 1, "2\n"},
    {"help_into_full", {}, {}, {kFull, kPiped}, "", kFullError, 1, "1\n"},
    {"bad_number_keeps_its_status",
     {"/dev/ttyQ1", "7"},
     {},
     {kFull, kPiped},
     "",
     kFullError,
     2,
     "1\n"},
    {"open_failure_keeps_its_status",
     {"/dev/ttyQ1"},
     {{"ttyQ1.missing", ""}},
     {kFull, kPiped},
     "",
     kFullError,
     201,
     "1\n"},
    {"refused_get_stderr_closed",
     {"/dev/ttyQ1"},
     {{"ttyQ1.refuse-get", ""}},
     {kPiped, kClosed},
     "",
     "",
     1,
     "1\n"},
    {"refused_set_stderr_closed",
     {"/dev/ttyQ1", "3"},
     {{"ttyQ1.refuse-set", ""}},
     {kPiped, kClosed},
     "",
     "",
     1,
     "1\n"},
    {"set_stderr_closed",
     {"/dev/ttyQ1", "3"},
     {},
     {kPiped, kClosed},
     "Now setting is RS485-4WIRES interface.\n",
     "",
     0,
     "3\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, WiremodeStreams, testing::ValuesIn(kStreamCases), CaseName());

// Real kernel devices, no simulator. Never a set against a real serial port.
struct RealCase {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    Streams streams;
};

void PrintTo(const RealCase &c, std::ostream *os) {
    *os << c.name;
}

class WiremodeRealDevice : public testing::TestWithParam<RealCase> {};

TEST_P(WiremodeRealDevice, Reports) {
    const RealCase &c = GetParam();
    const RunResult run = run_program(WIREMODE_BIN, c.args, {}, c.streams);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
}

// /dev/null opens but answers TIOCGSERIAL with ENOTTY, so null_set ends at the read and never
// sends a set. null_bad_number gets the number error instead, because the number is checked before
// any ioctl.
const RealCase kRealCases[] = {
    {"missing_path",
     {"/nonexistent/ttyQ9"},
     "Open device node /nonexistent/ttyQ9 fail !\n" + kHelp,
     "",
     201,
     {}},
    {"null_view",
     {"/dev/null"},
     "",
     "Cannot get serial info: Inappropriate ioctl for device\n",
     1,
     {}},
    {"null_set",
     {"/dev/null", "2"},
     "",
     "Cannot get serial info: Inappropriate ioctl for device\n",
     1,
     {}},
    {"null_bad_number", {"/dev/null", "5"}, kBadNumber, "", 2, {}},
    {"help_into_full", {}, "", kFullError, 1, {kFull, kPiped}},
    {"help_stdout_closed",
     {},
     "",
     "wiremode: write error: Bad file descriptor\n",
     1,
     {kClosed, kPiped}},
};

INSTANTIATE_TEST_SUITE_P(Table, WiremodeRealDevice, testing::ValuesIn(kRealCases), CaseName());

} // namespace
