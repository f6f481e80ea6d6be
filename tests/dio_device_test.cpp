// The device calls against the simulator linked into this test.
#include "case_name.h"
#include "dio.h"
#include "iosim.h"
#include "sim_dir.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

// Calls the dio functions in this process and compares what they return, store and log with rows
// of expected values. The table-driven tests share one shape: make a SimDir, point the in-process
// simulator at it, write the row's state files, and only then call. Levels start at a marker
// value, so a store that should not happen shows up. The single and batch suites also compare the
// whole log, which fixes the order of open, requests and close, while the errno suite looks at the
// reason left behind by a failure. The last test leaves the simulator and asks the real system.
enum class Call { write, read_output, read_input };

struct Case {
    const char *name;
    Call call;
    int port;
    int level; // the write's level; ignored for reads
    Files state;
    int result;
    int read_level; // what *level holds afterwards; kUntouched when left alone
    std::string log;
};

// No row reports this number as a level, so finding it afterwards means the call stored nothing. 0
// or 1 could not show that.
constexpr int kUntouched = -12345;

// Only the two reads receive the level pointer, so a write row expects kUntouched even when the
// write succeeds.
int invoke(const Case &c, int *level) {
    switch (c.call) {
    case Call::write:
        return dio_write_output(c.port, c.level);
    case Call::read_output:
        return dio_read_output(c.port, level);
    case Call::read_input:
        return dio_read_input(c.port, level);
    }
    // Each enumerator returns inside the switch, so only a value outside the enum gets here.
    return 1;
}

// Rows print as their names in test listings.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class DioDevice : public testing::TestWithParam<Case> {};

TEST_P(DioDevice, ChecksOpensRequestsAndCloses) {
    const Case &c = GetParam();
    const SimDir sim;
    sim.use_in_process();
    sim.set(c.state);
    int level = kUntouched;
    EXPECT_EQ(invoke(c, &level), c.result);
    EXPECT_EQ(level, c.read_level);
    EXPECT_EQ(sim.log(), c.log);
    // Checked on failing rows too: a refused request must still give its descriptor back.
    EXPECT_EQ(iosim_open_count(), 0);
}

// These two frame the log of a call whose open succeeded. A call refused for its arguments logs
// nothing, and a failed open logs its one line with no close. They stand above the tables because
// the rows build strings from them during static initialization, which runs in order of definition
// within a file.
const std::string kOpen = "open /dev/dio O_RDWR\n";
const std::string kClose = "close /dev/dio\n";

// Rows with a bad port or level expect an empty log, so arguments are checked before the device is
// opened. Port 7 with level 2 is wrong twice and must give DIO_ERR_PORT. In the log, request 15
// writes an output, 16 reads an output and 17 reads an input. The row read_input_3_low sets output
// 3 high and expects 0, which a read of the wrong bank would fail.
const Case kCases[] = {
    {"write_port_4", Call::write, 4, 1, {}, DIO_ERR_PORT, kUntouched, ""},
    {"write_port_minus_1", Call::write, -1, 0, {}, DIO_ERR_PORT, kUntouched, ""},
    {"port_checked_before_level", Call::write, 7, 2, {}, DIO_ERR_PORT, kUntouched, ""},
    {"write_level_2", Call::write, 0, 2, {}, DIO_ERR_ARG, kUntouched, ""},
    {"write_level_minus_1", Call::write, 3, -1, {}, DIO_ERR_ARG, kUntouched, ""},
    {"read_input_port_4", Call::read_input, 4, 0, {}, DIO_ERR_PORT, kUntouched, ""},
    {"read_output_port_minus_1", Call::read_output, -1, 0, {}, DIO_ERR_PORT, kUntouched, ""},
    {"write_missing",
     Call::write,
     0,
     1,
     {{"dio.missing", ""}},
     DIO_ERR_DEVICE,
     kUntouched,
     "open /dev/dio O_RDWR -> ENOENT\n"},
    {"read_output_missing",
     Call::read_output,
     0,
     0,
     {{"dio.missing", ""}},
     DIO_ERR_DEVICE,
     kUntouched,
     "open /dev/dio O_RDWR -> ENOENT\n"},
    {"read_input_missing",
     Call::read_input,
     0,
     0,
     {{"dio.missing", ""}},
     DIO_ERR_DEVICE,
     kUntouched,
     "open /dev/dio O_RDWR -> ENOENT\n"},
    {"read_input_denied",
     Call::read_input,
     1,
     0,
     {{"dio.denied", ""}},
     DIO_ERR_DEVICE,
     kUntouched,
     "open /dev/dio O_RDWR -> EACCES\n"},
    {"write_refused",
     Call::write,
     1,
     0,
     {{"dio.refuse", ""}},
     DIO_ERR_DEVICE,
     kUntouched,
     kOpen + "ioctl /dev/dio 15 port=1 -> EIO\n" + kClose},
    {"read_input_refused",
     Call::read_input,
     2,
     0,
     {{"dio.refuse", ""}, {"dio.in2", "1"}},
     DIO_ERR_DEVICE,
     kUntouched,
     kOpen + "ioctl /dev/dio 17 port=2 -> EIO\n" + kClose},
    {"read_output_refused",
     Call::read_output,
     3,
     0,
     {{"dio.refuse", ""}},
     DIO_ERR_DEVICE,
     kUntouched,
     kOpen + "ioctl /dev/dio 16 port=3 -> EIO\n" + kClose},
    {"read_input_0",
     Call::read_input,
     0,
     0,
     {{"dio.in0", "1"}},
     DIO_OK,
     1,
     kOpen + "ioctl /dev/dio 17 port=0 -> 0 level=1\n" + kClose},
    {"read_input_3_low",
     Call::read_input,
     3,
     0,
     {{"dio.out3", "1"}},
     DIO_OK,
     0,
     kOpen + "ioctl /dev/dio 17 port=3 -> 0 level=0\n" + kClose},
    {"read_output_2",
     Call::read_output,
     2,
     0,
     {{"dio.out2", "1"}},
     DIO_OK,
     1,
     kOpen + "ioctl /dev/dio 16 port=2 -> 0 level=1\n" + kClose},
    // Reads pass on whatever the driver reports; judging it is the caller's job.
    {"read_odd_level",
     Call::read_input,
     1,
     0,
     {{"dio.odd", "7"}},
     DIO_OK,
     7,
     kOpen + "ioctl /dev/dio 17 port=1 -> 0 level=7\n" + kClose},
    {"write_high",
     Call::write,
     2,
     1,
     {},
     DIO_OK,
     kUntouched,
     kOpen + "ioctl /dev/dio 15 port=2 level=1 -> 0\n" + kClose},
};

// The last argument names each row's test. Names within a suite must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, DioDevice, testing::ValuesIn(kCases), CaseName());

TEST(DioDeviceState, WriteThenReadBack) {
    const SimDir sim;
    sim.use_in_process();
    // An assertion, since the reads below mean nothing if the write failed. Each call opens and
    // closes the device by itself, so the level has to survive in the simulator's files.
    ASSERT_EQ(dio_write_output(1, 1), DIO_OK);
    EXPECT_EQ(sim.get("dio.out1"), "1\n");
    int level = -1;
    ASSERT_EQ(dio_read_output(1, &level), DIO_OK);
    EXPECT_EQ(level, 1);
    // The variable still holds 1 from the read above, so the 0 expected next proves that this call
    // stored a level.
    ASSERT_EQ(dio_read_input(1, &level), DIO_OK); // inputs are separate lines
    EXPECT_EQ(level, 0);
}

// Several ports in one call: one open, a request per port, one close.
struct BatchCase {
    const char *name;
    bool inputs; // else outputs
    // The ports asked for are first to first + count - 1, and all must lie in 0 to 3: first 3 with
    // count 2 would reach port 4 and is refused.
    int first;
    int count;
    Files state;
    int result;
    // Filled from index 0 whatever the first port is: outputs 1 and 2 land in elements 0 and 1,
    // and the other two keep the marker.
    std::array<int, 4> levels; // afterwards; kUntouched where left alone
    std::string log;
};

void PrintTo(const BatchCase &c, std::ostream *os) {
    *os << c.name;
}

class DioDeviceBatch : public testing::TestWithParam<BatchCase> {};

TEST_P(DioDeviceBatch, OpensOnceRequestsEachPortAndCloses) {
    const BatchCase &c = GetParam();
    const SimDir sim;
    sim.use_in_process();
    sim.set(c.state);
    // Always four long, even for a shorter request, so that a store past the count changes an
    // element the row expects untouched.
    std::array<int, 4> levels{kUntouched, kUntouched, kUntouched, kUntouched};
    EXPECT_EQ(c.inputs ? dio_read_inputs(c.first, c.count, levels.data())
                       : dio_read_outputs(c.first, c.count, levels.data()),
              c.result);
    EXPECT_EQ(levels, c.levels);
    EXPECT_EQ(sim.log(), c.log);
    EXPECT_EQ(iosim_open_count(), 0);
}

constexpr int kU = kUntouched;
const std::array<int, 4> kNone{kU, kU, kU, kU};

// Builds the log of a batch in which each request succeeds. With request 16 and the pairs {1, 0}
// and {2, 1} it gives the open, a line for port 1 with level 0, a line for port 2 with level 1,
// and the close.
std::string reads(int request, const std::vector<std::pair<int, int>> &ports) {
    std::string log = kOpen;
    for (const auto &[port, level] : ports) {
        log += "ioctl /dev/dio " + std::to_string(request) + " port=" + std::to_string(port) +
               " -> 0 level=" + std::to_string(level) + "\n";
    }
    return log + kClose;
}

// Several rows also set a line of the other bank high: all_inputs sets output 1, yet expects 0 for
// input 1. The range errors expect an empty log, so the whole range is checked before the open.
const BatchCase kBatchCases[] = {
    {"all_inputs",
     true,
     0,
     4,
     {{"dio.in0", "1"}, {"dio.in2", "1"}, {"dio.out1", "1"}},
     DIO_OK,
     {1, 0, 1, 0},
     reads(17, {{0, 1}, {1, 0}, {2, 1}, {3, 0}})},
    {"outputs_1_and_2",
     false,
     1,
     2,
     {{"dio.out2", "1"}, {"dio.in1", "1"}},
     DIO_OK,
     {0, 1, kU, kU},
     reads(16, {{1, 0}, {2, 1}})},
    {"last_input_alone",
     true,
     3,
     1,
     {{"dio.in3", "1"}},
     DIO_OK,
     {1, kU, kU, kU},
     reads(17, {{3, 1}})},
    {"odd_levels_as_reported",
     true,
     0,
     2,
     {{"dio.odd", "7"}},
     DIO_OK,
     {7, 7, kU, kU},
     reads(17, {{0, 7}, {1, 7}})},
    {"count_0", true, 0, 0, {}, DIO_ERR_PORT, kNone, ""},
    {"first_minus_1", false, -1, 2, {}, DIO_ERR_PORT, kNone, ""},
    {"past_port_3", true, 3, 2, {}, DIO_ERR_PORT, kNone, ""},
    {"missing",
     true,
     0,
     4,
     {{"dio.missing", ""}},
     DIO_ERR_DEVICE,
     kNone,
     "open /dev/dio O_RDWR -> ENOENT\n"},
    // The first refusal ends the call, and no level is stored.
    {"refused",
     false,
     0,
     4,
     {{"dio.refuse", ""}},
     DIO_ERR_DEVICE,
     kNone,
     kOpen + "ioctl /dev/dio 16 port=0 -> EIO\n" + kClose},
};

INSTANTIATE_TEST_SUITE_P(Table, DioDeviceBatch, testing::ValuesIn(kBatchCases), CaseName());

// After DIO_ERR_DEVICE errno tells why: a caller can tell a missing node, a
// denied open and a refused request apart, whatever the close did after them.
struct ErrnoCase {
    const char *name;
    Files state;
    // The same errno is expected from all five calls, single and batch, reads and write.
    int error;
};

void PrintTo(const ErrnoCase &c, std::ostream *os) {
    *os << c.name;
}

class DioDeviceErrno : public testing::TestWithParam<ErrnoCase> {};

TEST_P(DioDeviceErrno, TellsWhyEachCallFailed) {
    const ErrnoCase &c = GetParam();
    const SimDir sim;
    sim.use_in_process();
    sim.set(c.state);
    int level = kUntouched;
    // Cleared before each call, so that a value left by the previous one cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(dio_read_input(0, &level), DIO_ERR_DEVICE);
    EXPECT_EQ(errno, c.error);
    errno = 0;
    EXPECT_EQ(dio_read_output(1, &level), DIO_ERR_DEVICE);
    EXPECT_EQ(errno, c.error);
    errno = 0;
    EXPECT_EQ(dio_write_output(2, 1), DIO_ERR_DEVICE);
    EXPECT_EQ(errno, c.error);
    // Both single reads were given this variable, so one check after them covers the two.
    EXPECT_EQ(level, kUntouched);
    int levels[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
    errno = 0;
    EXPECT_EQ(dio_read_inputs(0, 4, levels), DIO_ERR_DEVICE);
    EXPECT_EQ(errno, c.error);
    errno = 0;
    EXPECT_EQ(dio_read_outputs(1, 3, levels), DIO_ERR_DEVICE);
    EXPECT_EQ(errno, c.error);
    // Both batch reads store from index 0, whatever their first port, so this element would show a
    // level stored by either.
    EXPECT_EQ(levels[0], kUntouched);
    EXPECT_EQ(iosim_open_count(), 0);
}

const ErrnoCase kErrnoCases[] = {
    {"missing_node", {{"dio.missing", ""}}, ENOENT},
    {"denied_open", {{"dio.denied", ""}}, EACCES},
    {"refused_request", {{"dio.refuse", ""}}, EIO},
};

INSTANTIATE_TEST_SUITE_P(Table, DioDeviceErrno, testing::ValuesIn(kErrnoCases), CaseName());

// The kernel's answer on this machine, which has no such node.
TEST(DioDeviceErrnoReal, AMissingNodeIsENOENT) {
    // The tests that need the simulator call use_in_process themselves, so the variable is not put
    // back here.
    unsetenv("IOSIM_DIR");
    int level = kUntouched;
    errno = 0;
    ASSERT_EQ(dio_read_input(0, &level), DIO_ERR_DEVICE);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
