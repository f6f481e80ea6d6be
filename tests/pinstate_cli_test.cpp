// pinstate as a black box: the real binary under the preloaded simulator.
#include "case_name.h"
#include "child.h"
#include "sim_dir.h"

#include <gtest/gtest.h>

namespace {

// Compared byte for byte, tabs included, and expected on standard output even when the command
// line was wrong.
const std::string kHelp = "Ulvo DIO get/set utility.\n"
                          "Usage: pinstate [-g|-s] [0|1] -n #num\n"
                          "\t-g [0|1] Get DI/DO value\n"
                          "\t         0:DO\n"
                          "\t         1:DI\n"
                          "\t-s [0|1] Set DO value\n"
                          "\t         0:LOW\n"
                          "\t         1:HIGH\n"
                          "\t-n [#num] port number\n"
                          "\t         num: port number DI:1~4 DO:1~4\n"
                          "\n"
                          "Example:\n"
                          "\tGet port 2 DI value\n"
                          "\t         pinstate -g 1 -n 2\n"
                          "\tSet port 2 DO value to LOW\n"
                          "\t         pinstate -s 0 -n 2\n";

// The log of one successful request on a node that opened and closed cleanly.
std::string one_request(const std::string &ioctl_line) {
    // The argument comes without its newline. The result fits only runs where the node needs no
    // move to another descriptor; those that start with a standard stream closed log a dup and a
    // close first.
    return "open /dev/dio O_RDWR\n" + ioctl_line + "\nclose /dev/dio\nexit open=0\n";
}

// One command line, the simulated device it meets, and each effect that can be seen from outside.
struct Case {
    const char *name;
    std::vector<std::string> args;
    // Simulator files written before the run. They count ports from 0: dio.in1 is the level of
    // input 2, dio.out3 that of output 4.
    Files state;
    std::string out;
    bool err; // something on standard error
    int status;
    // An empty log means that the device was not even opened, which is how the rows with a wrong
    // command line show that they were refused in time.
    std::string log;
};

// Rows print as their names in test listings.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class PinstateCli : public testing::TestWithParam<Case> {};

// A new simulator directory for each row keeps levels and log lines from leaking into the next
// one. The log is compared as a whole, so an extra request or a missing close fails the row as
// surely as a wrong level.
TEST_P(PinstateCli, PrintsExitsAndTouchesTheDeviceExactly) {
    const Case &c = GetParam();
    const SimDir sim;
    sim.set(c.state);
    const RunResult run = run_simulated(PINSTATE_BIN, c.args, sim.path());
    EXPECT_EQ(run.out, c.out);
    // Only whether something was written counts here; the text is shown when the expectation
    // fails.
    EXPECT_EQ(!run.err.empty(), c.err) << run.err;
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(sim.log(), c.log);
}

// The port typed is 1 to 4 and the one sent to the device is one less: -n 2 gives port=1. Requests
// 17 and 16 read an input and an output, 15 sets an output. Selectors are read as leading numbers,
// so x counts as 0 and means output. 4294967298 is 2^32 + 2 and would wrap to port 2, hence the
// rows for saturation. A bad port or selector brings the help, a bad level only the library's
// error, both without opening the node. A level of 7 fails although its request succeeded.
const Case kCases[] = {
    {"read_input",
     {"-g", "1", "-n", "2"},
     {{"dio.in1", "1"}},
     "DIN(2):High \n",
     false,
     0,
     one_request("ioctl /dev/dio 17 port=1 -> 0 level=1")},
    {"read_input_low",
     {"-g", "1", "-n", "1"},
     {},
     "DIN(1):Low  \n",
     false,
     0,
     one_request("ioctl /dev/dio 17 port=0 -> 0 level=0")},
    {"read_output",
     {"-g", "0", "-n", "4"},
     {{"dio.out3", "1"}},
     "DOUT(4):High \n",
     false,
     0,
     one_request("ioctl /dev/dio 16 port=3 -> 0 level=1")},
    {"set_high",
     {"-s", "1", "-n", "2"},
     {},
     "",
     false,
     0,
     one_request("ioctl /dev/dio 15 port=1 level=1 -> 0")},
    {"set_low_last_port",
     {"-s", "0", "-n", "4"},
     {{"dio.out3", "1"}},
     "",
     false,
     0,
     one_request("ioctl /dev/dio 15 port=3 level=0 -> 0")},
    {"later_n_wins",
     {"-g", "1", "-n", "2", "-n", "3"},
     {},
     "DIN(3):Low  \n",
     false,
     0,
     one_request("ioctl /dev/dio 17 port=2 -> 0 level=0")},
    {"word_selector_is_output",
     {"-g", "x", "-n", "1"},
     {},
     "DOUT(1):Low  \n",
     false,
     0,
     one_request("ioctl /dev/dio 16 port=0 -> 0 level=0")},
    {"trailing_text_ignored",
     {"-g", "1", "-n", "2abc"},
     {},
     "DIN(2):Low  \n",
     false,
     0,
     one_request("ioctl /dev/dio 17 port=1 -> 0 level=0")},
    {"blanks_and_sign",
     {"-g", " +1", "-n", "\t2"},
     {},
     "DIN(2):Low  \n",
     false,
     0,
     one_request("ioctl /dev/dio 17 port=1 -> 0 level=0")},
    {"other_words_ignored",
     {"word", "-g", "1", "-n", "2", "more"},
     {},
     "DIN(2):Low  \n",
     false,
     0,
     one_request("ioctl /dev/dio 17 port=1 -> 0 level=0")},
    {"set_value_checked_by_library", {"-s", "2", "-n", "1"}, {}, "SET DO error\n", false, 255, ""},
    {"no_arguments", {}, {}, kHelp, false, 255, ""},
    {"selector_2", {"-g", "2", "-n", "1"}, {}, kHelp, false, 255, ""},
    {"input_5", {"-g", "1", "-n", "5"}, {}, kHelp, false, 255, ""},
    {"output_5", {"-g", "0", "-n", "5"}, {}, kHelp, false, 255, ""},
    {"set_port_5", {"-s", "1", "-n", "5"}, {}, kHelp, false, 255, ""},
    {"port_0", {"-g", "1", "-n", "0"}, {}, kHelp, false, 255, ""},
    {"no_action", {"-n", "1"}, {}, kHelp, false, 255, ""},
    {"no_port", {"-g", "1"}, {}, kHelp, false, 255, ""},
    {"two_actions", {"-g", "0", "-s", "1", "-n", "1"}, {}, kHelp, false, 255, ""},
    {"two_gets", {"-g", "0", "-g", "1", "-n", "1"}, {}, kHelp, false, 255, ""},
    {"unknown_option", {"-z"}, {}, kHelp, true, 255, ""},
    {"missing_argument", {"-n", "1", "-g"}, {}, kHelp, true, 255, ""},
    // Numbers beyond int saturate instead of wrapping onto a valid port or level.
    {"huge_port", {"-g", "1", "-n", "4294967298"}, {}, kHelp, false, 255, ""},
    {"huge_negative_port", {"-g", "1", "-n", "-4294967295"}, {}, kHelp, false, 255, ""},
    {"huge_level", {"-s", "4294967297", "-n", "1"}, {}, "SET DO error\n", false, 255, ""},
    // A get that reads nothing usable says so and fails.
    {"input_node_missing",
     {"-g", "1", "-n", "1"},
     {{"dio.missing", ""}},
     "GET DI error\n",
     false,
     255,
     "open /dev/dio O_RDWR -> ENOENT\n"},
    {"output_node_denied",
     {"-g", "0", "-n", "1"},
     {{"dio.denied", ""}},
     "GET DO error\n",
     false,
     255,
     "open /dev/dio O_RDWR -> EACCES\n"},
    {"input_refused",
     {"-g", "1", "-n", "3"},
     {{"dio.refuse", ""}},
     "GET DI error\n",
     false,
     255,
     one_request("ioctl /dev/dio 17 port=2 -> EIO")},
    {"output_refused",
     {"-g", "0", "-n", "3"},
     {{"dio.refuse", ""}},
     "GET DO error\n",
     false,
     255,
     one_request("ioctl /dev/dio 16 port=2 -> EIO")},
    {"odd_input_level",
     {"-g", "1", "-n", "1"},
     {{"dio.odd", "7"}},
     "GET DI error\n",
     false,
     255,
     one_request("ioctl /dev/dio 17 port=0 -> 0 level=7")},
    {"negative_output_level",
     {"-g", "0", "-n", "1"},
     {{"dio.odd", "-1"}},
     "GET DO error\n",
     false,
     255,
     one_request("ioctl /dev/dio 16 port=0 -> 0 level=-1")},
    {"set_node_missing",
     {"-s", "1", "-n", "1"},
     {{"dio.missing", ""}},
     "SET DO error\n",
     false,
     255,
     "open /dev/dio O_RDWR -> ENOENT\n"},
    {"set_refused",
     {"-s", "0", "-n", "1"},
     {{"dio.refuse", ""}},
     "SET DO error\n",
     false,
     255,
     one_request("ioctl /dev/dio 15 port=0 -> EIO")},
};

INSTANTIATE_TEST_SUITE_P(Table, PinstateCli, testing::ValuesIn(kCases), CaseName());

// A report that cannot be written is a failure, and a device never takes the
// place of a closed standard stream.
struct StreamCase {
    // Unlike the table above, these rows choose where the two output streams go and give the exact
    // text on standard error.
    const char *name;
    std::vector<std::string> args;
    Files state;
    // Standard output first, then standard error.
    Streams streams;
    std::string out;
    std::string err;
    int status;
    std::string log;
};

void PrintTo(const StreamCase &c, std::ostream *os) {
    *os << c.name;
}

class PinstateStreams : public testing::TestWithParam<StreamCase> {};

// The same check as for the plain table, with the streams replaced before the program starts. A
// stream that is not piped has nothing to collect, so its expected text is empty.
TEST_P(PinstateStreams, FailsWhenTheReportIsLostAndNeverWritesIntoTheDevice) {
    const StreamCase &c = GetParam();
    const SimDir sim;
    sim.set(c.state);
    const RunResult run = run_simulated(PINSTATE_BIN, c.args, sim.path(), c.streams);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(sim.log(), c.log);
    // If the node kept the number of a closed stream, a report printed to that stream would go
    // into the device. This catches such bytes even when output and status look right.
    EXPECT_EQ(sim.get("dio.tx"), "");
}

// On Linux, writes to /dev/full fail with "No space left on device", which stands in for a full
// disk.
const Stream kFull{Stream::to_file, "/dev/full"};
// A closed stream frees its number, and open returns the lowest free one, so the node would become
// descriptor 1 or 2. The dup and close in the log below come before the request: the node is moved
// away before it is used.
const Stream kClosed{Stream::closed, ""};
const Stream kPiped{Stream::piped, ""};
const std::string kFullError = "pinstate: write error: No space left on device\n";
const std::string kClosedError = "pinstate: write error: Bad file descriptor\n";
// The node took the closed stream's number and was moved above it at once.
const std::string kMovedRead = "open /dev/dio O_RDWR\ndup /dev/dio\nclose /dev/dio\n"
                               "ioctl /dev/dio 17 port=0 -> 0 level=1\nclose /dev/dio\n"
                               "exit open=0\n";

// A get whose report is lost exits with 255 although the device answered, and the reason goes to
// standard error. With only standard error closed the report still arrives, so the status stays 0.
// Help exits with 255 in either case; there the write error is what shows the loss.
const StreamCase kStreamCases[] = {
    {"get_into_full",
     {"-g", "1", "-n", "1"},
     {{"dio.in0", "1"}},
     {kFull, kPiped},
     "",
     kFullError,
     255,
     one_request("ioctl /dev/dio 17 port=0 -> 0 level=1")},
    {"get_stdout_closed",
     {"-g", "1", "-n", "1"},
     {{"dio.in0", "1"}},
     {kClosed, kPiped},
     "",
     kClosedError,
     255,
     kMovedRead},
    {"get_stderr_closed",
     {"-g", "1", "-n", "1"},
     {{"dio.in0", "1"}},
     {kPiped, kClosed},
     "DIN(1):High \n",
     "",
     0,
     kMovedRead},
    {"get_error_into_full",
     {"-g", "0", "-n", "1"},
     {{"dio.refuse", ""}},
     {kFull, kPiped},
     "",
     kFullError,
     255,
     one_request("ioctl /dev/dio 16 port=0 -> EIO")},
    // A set prints nothing, so nothing can be lost.
    {"set_into_full",
     {"-s", "1", "-n", "2"},
     {},
     {kFull, kPiped},
     "",
     "",
     0,
     one_request("ioctl /dev/dio 15 port=1 level=1 -> 0")},
    {"set_stdout_closed",
     {"-s", "1", "-n", "2"},
     {},
     {kClosed, kPiped},
     "",
     "",
     0,
     "open /dev/dio O_RDWR\ndup /dev/dio\nclose /dev/dio\n"
     "ioctl /dev/dio 15 port=1 level=1 -> 0\nclose /dev/dio\nexit open=0\n"},
    {"help_into_full", {"-n", "1"}, {}, {kFull, kPiped}, "", kFullError, 255, ""},
    {"help_stdout_closed", {}, {}, {kClosed, kPiped}, "", kClosedError, 255, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, PinstateStreams, testing::ValuesIn(kStreamCases), CaseName());

// Checks the device as well as the status: port 3 is stored as dio.out2, and the level must still
// be there after the program has ended.
TEST(PinstateStreams, ASetIntoAFullDiskStaysMade) {
    const SimDir sim;
    EXPECT_EQ(
        run_simulated(PINSTATE_BIN, {"-s", "1", "-n", "3"}, sim.path(), {kFull, kPiped}).status, 0);
    EXPECT_EQ(sim.get("dio.out2"), "1\n");
}

// The runs are separate processes that share one directory, so a level survives only in the
// simulator's files. Reading High first matters: outputs start low, and the later Low would prove
// nothing if the first set had been lost.
TEST(PinstateCliState, ASetIsReadBackByALaterRun) {
    const SimDir sim;
    EXPECT_EQ(run_simulated(PINSTATE_BIN, {"-s", "1", "-n", "2"}, sim.path()).status, 0);
    EXPECT_EQ(run_simulated(PINSTATE_BIN, {"-g", "0", "-n", "2"}, sim.path()).out,
              "DOUT(2):High \n");
    EXPECT_EQ(run_simulated(PINSTATE_BIN, {"-s", "0", "-n", "2"}, sim.path()).status, 0);
    EXPECT_EQ(run_simulated(PINSTATE_BIN, {"-g", "0", "-n", "2"}, sim.path()).out,
              "DOUT(2):Low  \n");
    // Output 1 was not set by these runs, so it must not have followed its neighbour.
    EXPECT_EQ(run_simulated(PINSTATE_BIN, {"-g", "0", "-n", "1"}, sim.path()).out,
              "DOUT(1):Low  \n");
}

// The counterpart of the input_node_missing row without the simulator. It reads an input and sets
// nothing, so a machine that did have the node would fail the test but keep its outputs as they
// were.
TEST(PinstateCliRealDevice, MissingNodeWithoutSimulator) {
    // No machine here has the node: the real C library reports it missing.
    const RunResult run = run_program(PINSTATE_BIN, {"-g", "1", "-n", "1"});
    EXPECT_EQ(run.out, "GET DI error\n");
    EXPECT_EQ(run.status, 255);
}

} // namespace
