// The Modbus server's request handling as a pure function, against a device
// of the test's own: every function code and exception, in the protocol's
// order of checks, and the framing.
#include "case_name.h"
#include "dio.h"
#include "protocol.h"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The device: levels in memory, a refusal switch, and every call recorded.
struct FakeDevice {
    std::array<int, 4> inputs{};
    std::array<int, 4> outputs{};
    int refuse_from = 99; // writes to this port and above fail
    bool refuse_reads = false;
    // Each entry ends in a space, so the expected strings in the tables do too: two calls read as
    // "set0=1 set1=0 ", and no call at all leaves it empty.
    std::string calls;
};
// Shared by the device functions below, which take no context argument. A test that calls answer()
// assigns a fresh FakeDevice first, or the calls and levels of the previous case would leak into
// its own.
FakeDevice fake;

// The call is recorded before the refusal is looked at, so a failed read still shows up in calls:
// "read_refused" expects "in1:2 " next to exception 4.
int read_levels(const char *kind, const std::array<int, 4> &from, int first, int count,
                int *levels) {
    fake.calls += kind + std::to_string(first) + ":" + std::to_string(count) + " ";
    if (fake.refuse_reads) {
        return DIO_ERR_DEVICE;
    }
    // Nothing here checks the range. first + count must stay within the four levels, so answer()
    // has to refuse a bad address before it calls the device; the rows that expect empty calls
    // hold it to that.
    std::copy_n(from.begin() + first, count, levels);
    return DIO_OK;
}

int read_inputs(int first, int count, int *levels) {
    return read_levels("in", fake.inputs, first, count, levels);
}

int read_outputs(int first, int count, int *levels) {
    return read_levels("out", fake.outputs, first, count, levels);
}

// Records the attempt first and stores the level only on success. With refuse_from at 2, writing
// port 2 leaves "set2=1 " in calls while outputs[2] keeps its old level.
int write_output(int port, int level) {
    fake.calls += "set" + std::to_string(port) + "=" + std::to_string(level) + " ";
    if (port >= fake.refuse_from) {
        return DIO_ERR_DEVICE;
    }
    fake.outputs[static_cast<std::size_t>(port)] = level;
    return DIO_OK;
}

const modbusd::Device kDevice{read_inputs, read_outputs, write_output};

// A whole frame: transaction 0x1234, protocol 0, the length, unit 7, the PDU.
Bytes frame(const Bytes &pdu, uint8_t unit = 7) {
    // Seven header bytes come before the PDU, and the length field counts the unit byte plus the
    // PDU: a PDU of 5 bytes gives a field of 6 and a frame of 12. The field's high byte is fixed
    // at 0, so the PDU may have at most 254 bytes.
    Bytes bytes(7 + pdu.size());
    const uint8_t header[7] = {0x12, 0x34, 0, 0, 0, static_cast<uint8_t>(pdu.size() + 1), unit};
    std::copy(std::begin(header), std::end(header), bytes.begin());
    std::copy(pdu.begin(), pdu.end(), bytes.begin() + 7);
    return bytes;
}

struct Case {
    const char *name;
    bool writable;
    // The requests go to unit 7. The rows with -1 are answered all the same, 7 matches, and 8
    // leaves the request without an answer.
    int unit_id;
    Bytes request; // the PDU, unit 7
    Bytes reply;   // the PDU; empty: no answer
    std::string calls;
    std::array<int, 4> outputs_after;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class ModbusAnswer : public testing::TestWithParam<Case> {};

// Takes the request through the same two steps as a connection would: frame_status() finds its
// length, then answer() handles that many bytes. The reply alone is not enough, so the device
// calls and the final outputs are compared as well; a refused request must not have touched a
// port.
TEST_P(ModbusAnswer, AnswersInTheProtocolsOrder) {
    const Case &c = GetParam();
    fake = FakeDevice{};
    fake.inputs = {1, 0, 1, 1};
    fake.outputs = {0, 1, 0, 0};
    // The row's name selects the device's behaviour here and in the next two conditions, so
    // renaming a row can change what it tests. The value 99 lies beyond the four ports and refuses
    // nothing. Wrapping one side in std::string compares the text, not the pointers.
    fake.refuse_from = c.name == std::string("write_many_stops_at_failure") ? 2 : 99;
    // Any row with "refused" in its name gets a device that fails its reads.
    fake.refuse_reads = std::string(c.name).find("refused") != std::string::npos;
    // A level that is neither 0 nor 1 cannot be packed as a bit; the row expects exception 4, as
    // for a failed device.
    if (c.name == std::string("read_odd_level")) {
        fake.inputs[2] = 7;
    }
    const Bytes request = frame(c.request);
    std::size_t length = 0;
    // Fatal on failure, because length is handed to answer() below.
    ASSERT_EQ(modbusd::frame_status(request.data(), request.size(), &length),
              modbusd::Frame::complete);
    ASSERT_EQ(length, request.size());
    uint8_t out[modbusd::kMaxFrameSize];
    const modbusd::Policy policy{c.writable, c.unit_id};
    const std::size_t size = modbusd::answer(request.data(), length, policy, kDevice, out);
    // An empty reply in the table means a size of 0, not a header with nothing behind it.
    EXPECT_EQ(Bytes(out, out + size), c.reply.empty() ? Bytes{} : frame(c.reply));
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(fake.outputs, c.outputs_after);
}

// Must equal the outputs that the test sets before each request, as it stands for "no port was
// written".
const std::array<int, 4> kUnchanged{0, 1, 0, 0};

// Read requests are function, address and count, two bytes each for the last two. Bits are packed
// lowest port first: inputs 1, 0, 1, 1 become 0b1101, and coils 1 to 3 of 0, 1, 0, 0 become 0b001.
// A refusal is the function with 0x80 added and a code: 1 for the function, 3 for count, value or
// size, 2 for the address, 4 for the device. A write of many ports goes in port order and stops at
// the first failure, with the earlier ports left changed.
const Case kCases[] = {
    {"read_inputs", false, -1, {2, 0, 0, 0, 4}, {2, 1, 0b1101}, "in0:4 ", kUnchanged},
    {"read_inputs_from_2", false, -1, {2, 0, 2, 0, 2}, {2, 1, 0b11}, "in2:2 ", kUnchanged},
    {"read_coils", false, -1, {1, 0, 1, 0, 3}, {1, 1, 0b001}, "out1:3 ", kUnchanged},
    {"read_count_0", false, -1, {2, 0, 0, 0, 0}, {0x82, 3}, "", kUnchanged},
    {"read_count_2001", false, -1, {2, 0, 0, 0x07, 0xd1}, {0x82, 3}, "", kUnchanged},
    // Quantity comes before address: 2000 bits is a legal count, but not here.
    {"read_count_2000", false, -1, {2, 0, 0, 0x07, 0xd0}, {0x82, 2}, "", kUnchanged},
    {"read_past_the_table", false, -1, {2, 0, 3, 0, 2}, {0x82, 2}, "", kUnchanged},
    {"read_far_address", false, -1, {1, 0xff, 0xff, 0, 1}, {0x81, 2}, "", kUnchanged},
    {"read_short_pdu", false, -1, {2, 0, 0, 0}, {0x82, 3}, "", kUnchanged},
    {"read_long_pdu", false, -1, {2, 0, 0, 0, 1, 9}, {0x82, 3}, "", kUnchanged},
    {"read_refused", false, -1, {2, 0, 1, 0, 2}, {0x82, 4}, "in1:2 ", kUnchanged},
    {"read_odd_level", false, -1, {2, 0, 0, 0, 4}, {0x82, 4}, "in0:4 ", kUnchanged},
    {"unsupported_function", false, -1, {3, 0, 0, 0, 1}, {0x83, 1}, "", kUnchanged},
    {"function_0x80", true, -1, {0x80}, {0x80, 1}, "", kUnchanged},
    {"write_one_read_only", false, -1, {5, 0, 0, 0xff, 0}, {0x85, 1}, "", kUnchanged},
    {"write_many_read_only", false, -1, {15, 0, 0, 0, 1, 1, 1}, {0x8f, 1}, "", kUnchanged},
    // Read-only refuses before anything else is looked at.
    {"write_bad_value_read_only", false, -1, {5, 0, 9, 0x12, 0x34}, {0x85, 1}, "", kUnchanged},
    {"write_one_on", true, -1, {5, 0, 2, 0xff, 0}, {5, 0, 2, 0xff, 0}, "set2=1 ", {0, 1, 1, 0}},
    {"write_one_off", true, -1, {5, 0, 1, 0, 0}, {5, 0, 1, 0, 0}, "set1=0 ", {0, 0, 0, 0}},
    {"write_one_bad_value", true, -1, {5, 0, 9, 0x00, 0x01}, {0x85, 3}, "", kUnchanged},
    {"write_one_address_4", true, -1, {5, 0, 4, 0xff, 0}, {0x85, 2}, "", kUnchanged},
    {"write_one_short", true, -1, {5, 0, 4, 0xff}, {0x85, 3}, "", kUnchanged},
    {"write_many",
     true,
     -1,
     {15, 0, 0, 0, 4, 1, 0b1001},
     {15, 0, 0, 0, 4},
     "set0=1 set1=0 set2=0 set3=1 ",
     {1, 0, 0, 1}},
    {"write_many_count_0", true, -1, {15, 0, 0, 0, 0, 0}, {0x8f, 3}, "", kUnchanged},
    {"write_many_byte_count_wrong", true, -1, {15, 0, 0, 0, 4, 2, 1, 0}, {0x8f, 3}, "", kUnchanged},
    {"write_many_data_missing", true, -1, {15, 0, 0, 0, 4, 1}, {0x8f, 3}, "", kUnchanged},
    {"write_many_past_the_table", true, -1, {15, 0, 2, 0, 3, 1, 7}, {0x8f, 2}, "", kUnchanged},
    {"write_many_stops_at_failure",
     true,
     -1,
     {15, 0, 0, 0, 4, 1, 0b1111},
     {0x8f, 4},
     "set0=1 set1=1 set2=1 ",
     {1, 1, 0, 0}},
    {"unit_matches", false, 7, {2, 0, 0, 0, 1}, {2, 1, 1}, "in0:1 ", kUnchanged},
    {"other_unit_no_answer", true, 8, {5, 0, 0, 0xff, 0}, {}, "", kUnchanged},
};

INSTANTIATE_TEST_SUITE_P(Table, ModbusAnswer, testing::ValuesIn(kCases), CaseName());

struct Framing {
    const char *name;
    Bytes bytes;
    modbusd::Frame status;
    // Compared only in the complete rows; the others carry 0 as a filler.
    std::size_t length;
};

void PrintTo(const Framing &c, std::ostream *os) {
    *os << c.name;
}

class ModbusFraming : public testing::TestWithParam<Framing> {};

TEST_P(ModbusFraming, FindsTheFirstFrame) {
    const Framing &c = GetParam();
    // A marker that no row expects as a length: unless the frame is complete, frame_status() must
    // leave the caller's variable alone, and 999 must still be there.
    std::size_t length = 999;
    EXPECT_EQ(modbusd::frame_status(c.bytes.data(), c.bytes.size(), &length), c.status);
    EXPECT_EQ(length, c.status == modbusd::Frame::complete ? c.length : 999U);
}

// A whole frame is 6 bytes plus its length field: a field of 6 makes 12, and a field of 2 makes 8
// even when 10 bytes have come in. The field must be 2 to 254, so the largest frame is 260 bytes.
// A wrong protocol is broken after four bytes already, without waiting for the rest of the header.
const Framing kFramings[] = {
    {"empty", {}, modbusd::Frame::incomplete, 0},
    {"half_header", {0, 1, 0}, modbusd::Frame::incomplete, 0},
    {"header_only", {0, 1, 0, 0, 0, 6, 1}, modbusd::Frame::incomplete, 0},
    {"whole", {0, 1, 0, 0, 0, 6, 1, 2, 0, 0, 0, 4}, modbusd::Frame::complete, 12},
    {"whole_and_more", {0, 1, 0, 0, 0, 2, 1, 2, 0, 1}, modbusd::Frame::complete, 8},
    {"protocol_not_0", {0, 1, 0, 1}, modbusd::Frame::broken, 0},
    {"length_0", {0, 1, 0, 0, 0, 0, 1}, modbusd::Frame::broken, 0},
    {"length_1", {0, 1, 0, 0, 0, 1, 1}, modbusd::Frame::broken, 0},
    {"length_255", {0, 1, 0, 0, 0, 255, 1}, modbusd::Frame::broken, 0},
    {"length_65535", {0, 1, 0, 0, 0xff, 0xff, 1}, modbusd::Frame::broken, 0},
    {"length_254_is_the_largest", {0, 1, 0, 0, 0, 254, 1}, modbusd::Frame::incomplete, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, ModbusFraming, testing::ValuesIn(kFramings), CaseName());

// The watchdog's side of a request: discrete input 8 reads the trip bit,
// without a device call, and a write that succeeded says so.
struct WatchCase {
    const char *name;
    bool tripped;
    Bytes request; // the PDU, unit 7, writable
    Bytes reply;
    std::string calls;
    // Whether the request counts as a sign of life for the watchdog.
    bool fed;
};

void PrintTo(const WatchCase &c, std::ostream *os) {
    *os << c.name;
}

class ModbusWatch : public testing::TestWithParam<WatchCase> {};

TEST_P(ModbusWatch, ReadsTheTripBitAndReportsWrites) {
    const WatchCase &c = GetParam();
    fake = FakeDevice{};
    // Ports 0 and 1 accept writes, 2 and 3 fail, so one setting serves full, partial and refused
    // writes.
    fake.refuse_from = 2;
    const Bytes request = frame(c.request);
    uint8_t out[modbusd::kMaxFrameSize];
    const modbusd::Policy policy{true, -1};
    modbusd::Watch watch{c.tripped};
    const std::size_t size =
        modbusd::answer(request.data(), request.size(), policy, kDevice, out, &watch);
    EXPECT_EQ(Bytes(out, out + size), frame(c.reply));
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(watch.fed, c.fed);
}

// Input 8 can be read only by itself: a range that reaches it from 3, or runs on to 9, gets
// exception 2, and coil 8 does not exist. Feeding takes a write that succeeded as a whole. In
// "partial_write_does_not" port 1 is set and port 2 fails, so the answer is exception 4 and fed
// stays false.
const WatchCase kWatchCases[] = {
    {"trip_bit_set", true, {2, 0, 8, 0, 1}, {2, 1, 1}, "", false},
    {"trip_bit_clear", false, {2, 0, 8, 0, 1}, {2, 1, 0}, "", false},
    {"trip_bit_and_9", true, {2, 0, 8, 0, 2}, {0x82, 2}, "", false},
    {"trip_bit_count_0", true, {2, 0, 8, 0, 0}, {0x82, 3}, "", false},
    {"inputs_into_4_to_8", true, {2, 0, 3, 0, 6}, {0x82, 2}, "", false},
    {"input_4", true, {2, 0, 4, 0, 1}, {0x82, 2}, "", false},
    {"input_7", true, {2, 0, 7, 0, 1}, {0x82, 2}, "", false},
    {"input_9", true, {2, 0, 9, 0, 1}, {0x82, 2}, "", false},
    {"coil_8", true, {1, 0, 8, 0, 1}, {0x81, 2}, "", false},
    {"write_coil_8", true, {5, 0, 8, 0xff, 0}, {0x85, 2}, "", false},
    {"write_one_feeds", true, {5, 0, 0, 0xff, 0}, {5, 0, 0, 0xff, 0}, "set0=1 ", true},
    {"write_many_feeds", true, {15, 0, 0, 0, 2, 1, 1}, {15, 0, 0, 0, 2}, "set0=1 set1=0 ", true},
    {"refused_write_does_not", true, {5, 0, 2, 0xff, 0}, {0x85, 4}, "set2=1 ", false},
    {"partial_write_does_not", true, {15, 0, 1, 0, 2, 1, 3}, {0x8f, 4}, "set1=1 set2=1 ", false},
    {"bad_write_does_not", true, {5, 0, 0, 0, 1}, {0x85, 3}, "", false},
    {"read_does_not", false, {1, 0, 0, 0, 4}, {1, 1, 0}, "out0:4 ", false},
};

INSTANTIATE_TEST_SUITE_P(Table, ModbusWatch, testing::ValuesIn(kWatchCases), CaseName());

// Leaves out the watch argument. The address stays valid and reads as 0, the same answer as an
// untripped watchdog gives, where inputs 4 to 7 would get exception 2.
TEST(ModbusWatch, WithoutAWatchdogInput8ReadsZero) {
    fake = FakeDevice{};
    const Bytes request = frame({2, 0, 8, 0, 1});
    uint8_t out[modbusd::kMaxFrameSize];
    const std::size_t size =
        modbusd::answer(request.data(), request.size(), modbusd::Policy{}, kDevice, out);
    EXPECT_EQ(Bytes(out, out + size), frame({2, 1, 0}));
    EXPECT_EQ(fake.calls, "");
}

} // namespace
