// The gateway's pure side, in-process: the line's CRC and times, the reading
// of a device's reply, and where a TCP request goes.
#include "case_name.h"
#include "rtu/route.h"
#include "options.h"
#include "rtu/frame.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes sealed(Bytes frame) {
    frame.resize(frame.size() + 2);
    frame.resize(modbusd::rtu_seal(frame.data(), frame.size() - 2));
    return frame;
}

TEST(RtuFrame, TheCrcOfTheStandardsExamples) {
    EXPECT_EQ(sealed({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}),
              (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
    EXPECT_EQ(sealed({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}),
              (Bytes{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}));
}

TEST(RtuFrame, CharacterAndSilenceTimesFollowTheRateAndFraming) {
    modbusd::Rtu rtu;
    rtu.baud = 19200; // 8E1: 11 bits
    EXPECT_EQ(modbusd::line_times(rtu).char_ns, 572917);
    EXPECT_EQ(modbusd::line_times(rtu).silence_ns, 2005209); // 3.5 characters
    rtu.baud = 9600;
    rtu.parity = 'N'; // 8N1: 10 bits
    EXPECT_EQ(modbusd::line_times(rtu).char_ns, 1041667);
    EXPECT_EQ(modbusd::line_times(rtu).silence_ns, 3645834);
    EXPECT_EQ(modbusd::line_times(rtu).frame_ns(8), 8 * 1041667);
    rtu.baud = 38400; // above 19200: fixed
    EXPECT_EQ(modbusd::line_times(rtu).silence_ns, 1750000);
    rtu.baud = 921600;
    rtu.stop_bits = 2;
    EXPECT_EQ(modbusd::line_times(rtu).char_ns, 11936);
    EXPECT_EQ(modbusd::line_times(rtu).silence_ns, 1750000);
}

struct ReplyCase {
    const char *name;
    Bytes request; // sealed here
    Bytes reply;   // as received
    modbusd::Reply kind;
    std::size_t length;
};

void PrintTo(const ReplyCase &c, std::ostream *os) {
    *os << c.name;
}

class RtuReplies : public testing::TestWithParam<ReplyCase> {};

TEST_P(RtuReplies, AreReadAgainstTheirRequest) {
    const ReplyCase &c = GetParam();
    const Bytes request = sealed(c.request);
    const modbusd::Scan scan =
        modbusd::scan_reply(request.data(), request.size(), c.reply.data(), c.reply.size());
    EXPECT_EQ(scan.reply, c.kind);
    EXPECT_EQ(scan.length, c.length);
}

const Bytes kRead{1, 3, 0, 0, 0, 2};
const Bytes kWrite{1, 6, 0, 4, 0x12, 0x34};
const Bytes kTwoRegisters = sealed({1, 3, 4, 0, 1, 0, 2});

Bytes with_tail(Bytes bytes, const Bytes &tail) {
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

Bytes flipped_last(Bytes bytes) {
    bytes.back() ^= 1U;
    return bytes;
}

const ReplyCase kReplies[] = {
    {"nothing_yet", kRead, {}, modbusd::Reply::incomplete, 0},
    {"unit_only", kRead, {1}, modbusd::Reply::incomplete, 0},
    {"count_not_yet", kRead, {1, 3}, modbusd::Reply::incomplete, 0},
    {"half", kRead, {1, 3, 4, 0, 1}, modbusd::Reply::incomplete, 0},
    {"whole", kRead, kTwoRegisters, modbusd::Reply::matched, 9},
    {"whole_and_more", kRead, with_tail(kTwoRegisters, {7, 7}), modbusd::Reply::matched, 9},
    {"bad_crc", kRead, flipped_last(kTwoRegisters), modbusd::Reply::bad, 9},
    {"count_not_asked", kRead, sealed({1, 3, 2, 0, 1}), modbusd::Reply::bad, 7},
    {"exception", kRead, sealed({1, 0x83, 2}), modbusd::Reply::matched, 5},
    {"exception_bad_crc", kRead, flipped_last(sealed({1, 0x83, 2})), modbusd::Reply::bad, 5},
    {"another_unit", kRead, sealed({2, 3, 4, 0, 1, 0, 2}), modbusd::Reply::foreign, 9},
    {"another_function", kRead, sealed({1, 4, 4, 0, 1, 0, 2}), modbusd::Reply::foreign, 9},
    {"another_functions_exception", kRead, sealed({1, 0x84, 2}), modbusd::Reply::foreign, 5},
    {"no_function_known", kRead, {1, 7, 0, 0, 0}, modbusd::Reply::garbage, 5},
    {"longer_than_a_frame", kRead, {1, 3, 255}, modbusd::Reply::garbage, 3},
    {"echo", kWrite, sealed(kWrite), modbusd::Reply::matched, 8},
    {"echo_of_another_value", kWrite, sealed({1, 6, 0, 4, 0x12, 0x35}), modbusd::Reply::bad, 8},
};

INSTANTIATE_TEST_SUITE_P(Table, RtuReplies, testing::ValuesIn(kReplies), CaseName());

class GatewayRoute : public testing::Test {
  protected:
    GatewayRoute() {
        rtu_.device = "/dev/ttyQ1";
        rtu_.units[3] = true;
        policy_.unit_id = 255;
        policy_.writable = true;
    }
    modbusd::Routed route(const Bytes &frame) {
        return modbusd::route_request(frame.data(), frame.size(), policy_, rtu_, out_, rtu_frame_);
    }
    Bytes out(std::size_t size) const { return Bytes(out_, out_ + size); }
    Bytes rtu_frame(std::size_t size) const { return Bytes(rtu_frame_, rtu_frame_ + size); }

    modbusd::Rtu rtu_;
    modbusd::Policy policy_;
    uint8_t out_[modbusd::kMaxFrameSize] = {};
    uint8_t rtu_frame_[modbusd::kMaxRtuFrame] = {};
};

TEST_F(GatewayRoute, BusUnitsAreFramedForTheLineAndTheRestStaysHere) {
    const modbusd::Routed forward = route({0, 7, 0, 0, 0, 6, 3, 3, 0, 1, 0, 2});
    EXPECT_EQ(forward.route, modbusd::Route::forward);
    EXPECT_EQ(rtu_frame(forward.size), sealed({3, 3, 0, 1, 0, 2}));
    const modbusd::Routed broadcast = route({0, 8, 0, 0, 0, 6, 0, 6, 0, 1, 0, 2});
    EXPECT_EQ(broadcast.route, modbusd::Route::broadcast);
    EXPECT_EQ(rtu_frame(broadcast.size), sealed({0, 6, 0, 1, 0, 2}));
    EXPECT_EQ(route({0, 9, 0, 0, 0, 6, 255, 2, 0, 0, 0, 4}).route, modbusd::Route::local);
    const modbusd::Routed no_path = route({0, 9, 0, 0, 0, 6, 4, 2, 0, 0, 0, 4});
    EXPECT_EQ(no_path.route, modbusd::Route::answered);
    EXPECT_EQ(out(no_path.size), (Bytes{0, 9, 0, 0, 0, 3, 4, 0x82, 0x0A}));
    rtu_.device = nullptr; // no bus: everything is the server's own
    EXPECT_EQ(route({0, 9, 0, 0, 0, 6, 3, 2, 0, 0, 0, 4}).route, modbusd::Route::local);
}

TEST_F(GatewayRoute, AnswersCarryTheRequestsHeaderAndTheDevicesPdu) {
    const Bytes head{0x12, 0x34, 0, 0, 0, 6, 3, 3};
    const Bytes reply = sealed({3, 3, 2, 0xAB, 0xCD});
    uint8_t answer[modbusd::kMaxFrameSize];
    EXPECT_EQ(Bytes(answer, answer + modbusd::gateway_reply(head.data(), reply.data(), reply.size(),
                                                            answer)),
              (Bytes{0x12, 0x34, 0, 0, 0, 5, 3, 3, 2, 0xAB, 0xCD}));
    EXPECT_EQ(Bytes(answer, answer + modbusd::gateway_exception(head.data(), 0x0B, answer)),
              (Bytes{0x12, 0x34, 0, 0, 0, 3, 3, 0x83, 0x0B}));
}

} // namespace
