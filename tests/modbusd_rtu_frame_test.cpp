// The gateway's pure side, in-process: the line's CRC and times, the reading
// of a device's reply, and where a TCP request goes.
#include "case_name.h"
#include "options.h"
#include "rtu/frame.h"
#include "rtu/route.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the CRC with the server's own rtu_seal(). The two bytes of room must be there before the
// call, as it writes through a bare pointer; it is told the length without them and returns the
// length with them, so 6 bytes become 8.
Bytes sealed(Bytes frame) {
    frame.resize(frame.size() + 2);
    frame.resize(modbusd::rtu_seal(frame.data(), frame.size() - 2));
    return frame;
}

// The expected bytes are written out here, CRC low byte first. Most other tests build their frames
// with sealed(), so a wrong CRC in rtu_seal() could agree with itself there; these two frames
// would still catch it.
TEST(RtuFrame, TheCrcOfTheStandardsExamples) {
    EXPECT_EQ(sealed({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}),
              (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
    EXPECT_EQ(sealed({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}),
              (Bytes{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}));
}

TEST(RtuFrame, CharacterAndSilenceTimesFollowTheRateAndFraming) {
    modbusd::Rtu rtu;
    rtu.baud = 19200; // 8E1: 11 bits
    // 11 bits at 19200 baud take 572916.7 ns, rounded up so that the wait is never shorter than
    // the character.
    EXPECT_EQ(modbusd::line_times(rtu).char_ns, 572917);
    // 3.5 times 11 bits is 2005208.3 ns, again not cut below the exact time.
    EXPECT_EQ(modbusd::line_times(rtu).silence_ns, 2005209); // 3.5 characters
    rtu.baud = 9600;
    rtu.parity = 'N'; // 8N1: 10 bits
    EXPECT_EQ(modbusd::line_times(rtu).char_ns, 1041667);
    EXPECT_EQ(modbusd::line_times(rtu).silence_ns, 3645834);
    // A frame's time is the rounded character time multiplied, not a new division.
    EXPECT_EQ(modbusd::line_times(rtu).frame_ns(8), 8 * 1041667);
    // With 10 bits, 3.5 characters would last only about 0.91 ms at this rate; the fixed 1.75 ms
    // applies instead.
    rtu.baud = 38400; // above 19200: fixed
    EXPECT_EQ(modbusd::line_times(rtu).silence_ns, 1750000);
    rtu.baud = 921600;
    // Parity is still 'N' from above, so the second stop bit brings the character back to 11 bits:
    // 11935.8 ns, rounded up.
    rtu.stop_bits = 2;
    EXPECT_EQ(modbusd::line_times(rtu).char_ns, 11936);
    EXPECT_EQ(modbusd::line_times(rtu).silence_ns, 1750000);
}

struct ReplyCase {
    const char *name;
    Bytes request; // sealed here
    Bytes reply;   // as received
    modbusd::Reply kind;
    // For an incomplete reply, the full length it will have, or 0 while the bytes so far do not
    // tell. For garbage, all the bytes received; otherwise the length of the frame, without what
    // follows it.
    std::size_t length;
};

void PrintTo(const ReplyCase &c, std::ostream *os) {
    *os << c.name;
}

class RtuReplies : public testing::TestWithParam<ReplyCase> {};

TEST_P(RtuReplies, AreReadAgainstTheirRequest) {
    const ReplyCase &c = GetParam();
    const Bytes request = sealed(c.request);
    // The request is passed along because it decides what counts as an answer, and for diagnostics
    // also how long the answer is. In the first row the reply is empty, so its pointer may be null
    // and must not be read.
    const modbusd::Scan scan =
        modbusd::scan_reply(request.data(), request.size(), c.reply.data(), c.reply.size());
    EXPECT_EQ(scan.reply, c.kind);
    EXPECT_EQ(scan.length, c.length);
}

// Two registers are asked for, so the right reply carries 4 data bytes: unit, function, count,
// data and CRC make 9. A reply of 2 data bytes is bad even with a correct CRC.
const Bytes kRead{1, 3, 0, 0, 0, 2};
const Bytes kWrite{1, 6, 0, 4, 0x12, 0x34};
// This constant and those below are built at start-up in the order they are written, so they must
// stay above kReplies, which copies them.
const Bytes kTwoRegisters = sealed({1, 3, 4, 0, 1, 0, 2});

Bytes with_tail(Bytes bytes, const Bytes &tail) {
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

// Changes one bit of the CRC's last byte and leaves the rest of a sealed frame as it was, so only
// the CRC check can reject it. The argument must not be empty.
Bytes flipped_last(Bytes bytes) {
    bytes.back() ^= 1U;
    return bytes;
}

const Bytes kQueryData{1, 8, 0, 0, 1, 2, 3}; // return query data, with an odd count
const Bytes kCounter{1, 8, 0, 0x0B, 0, 0};   // return bus message count
const Bytes kServerId{1, 17};
// The third byte counts what follows it: 3 bytes of data, so 3 + 3 + 2 makes a frame of 8.
const Bytes kServerIdReply = sealed({1, 17, 3, 0x42, 0xFF, 9});
const Bytes kIdentity{1, 43, 14, 1, 0};
// Basic identification, two objects: "ABC" and "XY".
const Bytes kIdentityReply =
    sealed({1, 43, 14, 1, 0x81, 0, 0, 2, 0, 3, 'A', 'B', 'C', 1, 2, 'X', 'Y'});

// Unit and function are judged before the CRC: "identity_of_another_unit" keeps the CRC of unit 1
// and is still foreign, not bad. A write's echo must repeat the value, while diagnostics must
// repeat only the sub-function. The identification reply has no total count, so its length is
// summed from the objects: 8 header bytes, 2 + 3 for "ABC", 2 + 2 for "XY" and 2 of CRC make 19.
// Until the last object's length byte is in, the length stays 0. Once the sum passes the 256 bytes
// of a frame, the reply is garbage.
const ReplyCase kReplies[] = {
    {"nothing_yet", kRead, {}, modbusd::Reply::incomplete, 0},
    {"unit_only", kRead, {1}, modbusd::Reply::incomplete, 0},
    {"count_not_yet", kRead, {1, 3}, modbusd::Reply::incomplete, 0},
    {"half", kRead, {1, 3, 4, 0, 1}, modbusd::Reply::incomplete, 9},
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
    // Diagnostics: as long as the request, with the sub-function asked.
    {"query_data_returned", kQueryData, sealed(kQueryData), modbusd::Reply::matched, 9},
    {"query_data_half", kQueryData, {1, 8, 0, 0, 1, 2, 3}, modbusd::Reply::incomplete, 9},
    // A device that returns other data answered all the same: the client
    // asked in order to compare.
    {"query_data_other_bytes", kQueryData, sealed({1, 8, 0, 0, 1, 2, 4}), modbusd::Reply::matched,
     9},
    {"counter_read", kCounter, sealed({1, 8, 0, 0x0B, 0x01, 0x2C}), modbusd::Reply::matched, 8},
    {"counter_of_another_kind", kCounter, sealed({1, 8, 0, 0x0C, 0, 0}), modbusd::Reply::bad, 8},
    {"diagnostics_exception", kCounter, sealed({1, 0x88, 1}), modbusd::Reply::matched, 5},
    {"diagnostics_when_a_read_was_asked",
     kRead,
     {1, 8, 0, 0, 0, 0, 0, 0},
     modbusd::Reply::garbage,
     8},
    // Report server id: counted like a read.
    {"server_id_count_not_yet", kServerId, {1, 17}, modbusd::Reply::incomplete, 0},
    {"server_id", kServerId, kServerIdReply, modbusd::Reply::matched, 8},
    {"server_id_bad_crc", kServerId, flipped_last(kServerIdReply), modbusd::Reply::bad, 8},
    // Device identification: its objects walked as they come in.
    {"identity_header_not_yet", kIdentity,
     Bytes(kIdentityReply.begin(), kIdentityReply.begin() + 7), modbusd::Reply::incomplete, 0},
    {"identity_object_length_not_yet", kIdentity,
     Bytes(kIdentityReply.begin(), kIdentityReply.begin() + 9), modbusd::Reply::incomplete, 0},
    {"identity_last_object_short", kIdentity,
     Bytes(kIdentityReply.begin(), kIdentityReply.begin() + 15), modbusd::Reply::incomplete, 19},
    {"identity_crc_not_yet", kIdentity, Bytes(kIdentityReply.begin(), kIdentityReply.end() - 1),
     modbusd::Reply::incomplete, 19},
    {"identity", kIdentity, kIdentityReply, modbusd::Reply::matched, 19},
    {"identity_and_more", kIdentity, with_tail(kIdentityReply, {1, 43}), modbusd::Reply::matched,
     19},
    {"identity_without_objects", kIdentity, sealed({1, 43, 14, 1, 0x81, 0, 0, 0}),
     modbusd::Reply::matched, 10},
    {"identity_bad_crc", kIdentity, flipped_last(kIdentityReply), modbusd::Reply::bad, 19},
    {"identity_of_another_unit", kIdentity,
     with_tail({2}, Bytes(kIdentityReply.begin() + 1, kIdentityReply.end())),
     modbusd::Reply::foreign, 19},
    {"identity_object_past_a_frame",
     kIdentity,
     {1, 43, 14, 1, 0x81, 0, 0, 1, 0, 255},
     modbusd::Reply::garbage,
     10},
    {"identity_objects_past_a_frame", kIdentity,
     with_tail({1, 43, 14, 1, 0x81, 0, 0, 2, 0, 250}, Bytes(250, 'x')), modbusd::Reply::garbage,
     260},
    {"another_mei_type", kIdentity, {1, 43, 13, 1, 0x81, 0, 0, 0}, modbusd::Reply::garbage, 8},
};

INSTANTIATE_TEST_SUITE_P(Table, RtuReplies, testing::ValuesIn(kReplies), CaseName());

class GatewayRoute : public testing::Test {
  protected:
    // The setting the route tests start from: unit 3 is on the bus, 255 is the server itself, and
    // any other unit but the broadcast has no path. Tests change policy_ and rtu_ directly before
    // they call route().
    GatewayRoute() {
        rtu_.device = "/dev/ttyQ1";
        rtu_.units[3] = true;
        policy_.unit_id = 255;
        policy_.writable = true;
    }
    // Which buffer the returned size belongs to depends on the route: rtu_frame_ for forward and
    // broadcast, out_ for answered. Reading the other one would compare leftover bytes.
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
    // The six bytes before the unit are dropped and a CRC is added: 12 bytes from TCP become 8 on
    // the line.
    const modbusd::Routed forward = route({0, 7, 0, 0, 0, 6, 3, 3, 0, 1, 0, 2});
    EXPECT_EQ(forward.route, modbusd::Route::forward);
    EXPECT_EQ(rtu_frame(forward.size), sealed({3, 3, 0, 1, 0, 2}));
    const modbusd::Routed broadcast = route({0, 8, 0, 0, 0, 6, 0, 6, 0, 1, 0, 2});
    EXPECT_EQ(broadcast.route, modbusd::Route::broadcast);
    EXPECT_EQ(rtu_frame(broadcast.size), sealed({0, 6, 0, 1, 0, 2}));
    EXPECT_EQ(route({0, 9, 0, 0, 0, 6, 255, 2, 0, 0, 0, 4}).route, modbusd::Route::local);
    // Unit 4 is neither the server's nor on the bus. The answer keeps transaction 0, 9 and the
    // unit, sets the function's high bit (2 becomes 0x82) and gives code 0x0A; its length field is
    // 3.
    const modbusd::Routed no_path = route({0, 9, 0, 0, 0, 6, 4, 2, 0, 0, 0, 4});
    EXPECT_EQ(no_path.route, modbusd::Route::answered);
    EXPECT_EQ(out(no_path.size), (Bytes{0, 9, 0, 0, 0, 3, 4, 0x82, 0x0A}));
    rtu_.device = nullptr; // no bus: everything is the server's own
    EXPECT_EQ(route({0, 9, 0, 0, 0, 6, 3, 2, 0, 0, 0, 4}).route, modbusd::Route::local);
}

TEST_F(GatewayRoute, AnswersCarryTheRequestsHeaderAndTheDevicesPdu) {
    // Only the header and the function code, without the rest of the request: both functions below
    // get no size for it, so they must not read past these eight bytes.
    const Bytes head{0x12, 0x34, 0, 0, 0, 6, 3, 3};
    const Bytes reply = sealed({3, 3, 2, 0xAB, 0xCD});
    uint8_t answer[modbusd::kMaxFrameSize];
    // The length field is made anew from the device's reply, not copied from the request's 6: 7
    // bytes on the line less 2 of CRC leave 5. The nested call fills answer before Bytes copies
    // it, since arguments are evaluated before the constructor runs.
    EXPECT_EQ(Bytes(answer, answer + modbusd::gateway_reply(head.data(), reply.data(), reply.size(),
                                                            answer)),
              (Bytes{0x12, 0x34, 0, 0, 0, 5, 3, 3, 2, 0xAB, 0xCD}));
    EXPECT_EQ(Bytes(answer, answer + modbusd::gateway_exception(head.data(), 0x0B, answer)),
              (Bytes{0x12, 0x34, 0, 0, 0, 3, 3, 0x83, 0x0B}));
}

// One request for a unit on the bus: forwarded as asked, or refused with
// an exception and nothing sent.
struct RouteCase {
    const char *name;
    uint8_t unit; // 3 is on the bus, 0 the broadcast
    Bytes pdu;
    bool writable;
    modbusd::Route route;
    // Compared only in the answered rows; the others carry 0.
    int exception; // for Route::answered
};

void PrintTo(const RouteCase &c, std::ostream *os) {
    *os << c.name;
}

class GatewayRoutes : public GatewayRoute, public testing::WithParamInterface<RouteCase> {};

// The length field counts the unit and the PDU, so a PDU of 5 bytes gives 6. Unlike the header,
// the CRC has no place here; sealed() adds it for the line's side.
Bytes tcp(uint8_t unit, const Bytes &pdu) {
    const std::size_t field = 1 + pdu.size();
    Bytes frame{0x12, 0x34, 0, 0, static_cast<uint8_t>(field >> 8U), static_cast<uint8_t>(field),
                unit};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
}

TEST_P(GatewayRoutes, ForwardOrRefuseBeforeTheBus) {
    const RouteCase &c = GetParam();
    // Must be set before route(), which reads the policy to tell a forwarded request from a
    // refused one.
    policy_.writable = c.writable;
    const modbusd::Routed routed = route(tcp(c.unit, c.pdu));
    // Fatal on failure, because the route decides which buffer routed.size measures.
    ASSERT_EQ(routed.route, c.route);
    if (c.route == modbusd::Route::answered) {
        // Needs a PDU with at least its function code, which the rows all have; 43 becomes 0xAB in
        // the answer.
        const auto function = static_cast<uint8_t>(c.pdu[0] | 0x80U);
        EXPECT_EQ(out(routed.size), (Bytes{0x12, 0x34, 0, 0, 0, 3, c.unit, function,
                                           static_cast<uint8_t>(c.exception)}));
        return;
    }
    // Holds for forward and broadcast alike: the unit and PDU go out unchanged, with nothing but
    // the CRC added.
    EXPECT_EQ(rtu_frame(routed.size), sealed(with_tail({c.unit}, c.pdu)));
}

// Return query data with as many bytes as a frame holds: 253 of PDU.
Bytes query_data_filling_a_frame() {
    // The three bytes taken off are the unit and the CRC, so the sealed frame is exactly 256 bytes
    // and must still be forwarded. One more would not fit.
    Bytes pdu(modbusd::kMaxRtuFrame - 3, 0x5A);
    pdu[0] = 8;
    pdu[1] = 0;
    pdu[2] = 0;
    return pdu;
}

using R = modbusd::Route;

// A read-only server passes on diagnostics that only read: sub-functions 0, 2 and the counters
// 0x0B to 0x12. Those that act, such as restart (1) or clear (0x0A), and the one past the
// counters, 0x13, get exception 1. Apart from query data, a sub-function needs exactly two data
// bytes, or the answer is 3. Identification takes codes 1 to 4. A broadcast must be a plain write:
// 22 goes out, but 23 is refused because it also reads, and nobody could reply.
const RouteCase kRoutes[] = {
    {"query_data", 3, {8, 0, 0, 0xA5, 0x37}, false, R::forward, 0},
    {"query_data_odd_count", 3, {8, 0, 0, 1, 2, 3}, false, R::forward, 0},
    {"query_data_empty", 3, {8, 0, 0}, false, R::forward, 0},
    {"query_data_filling_a_frame", 3, query_data_filling_a_frame(), false, R::forward, 0},
    {"diagnostic_register", 3, {8, 0, 2, 0, 0}, false, R::forward, 0},
    {"first_counter", 3, {8, 0, 0x0B, 0, 0}, false, R::forward, 0},
    {"last_counter", 3, {8, 0, 0x12, 0, 0}, false, R::forward, 0},
    {"restart_read_only", 3, {8, 0, 1, 0, 0}, false, R::answered, 1},
    {"restart_writable", 3, {8, 0, 1, 0xFF, 0}, true, R::forward, 0},
    {"listen_only_read_only", 3, {8, 0, 4, 0, 0}, false, R::answered, 1},
    {"clear_counters_read_only", 3, {8, 0, 0x0A, 0, 0}, false, R::answered, 1},
    {"past_the_counters_read_only", 3, {8, 0, 0x13, 0, 0}, false, R::answered, 1},
    {"clear_overrun_read_only", 3, {8, 0, 0x14, 0, 0}, false, R::answered, 1},
    {"clear_overrun_writable", 3, {8, 0, 0x14, 0, 0}, true, R::forward, 0},
    {"diagnostics_without_sub_function", 3, {8}, true, R::answered, 3},
    {"diagnostics_half_a_sub_function", 3, {8, 0}, true, R::answered, 3},
    {"counter_short", 3, {8, 0, 0x0B, 0}, false, R::answered, 3},
    {"counter_long", 3, {8, 0, 0x0B, 0, 0, 0}, false, R::answered, 3},
    {"restart_short", 3, {8, 0, 1}, true, R::answered, 3},
    {"query_data_broadcast", 0, {8, 0, 0, 1, 2}, true, R::answered, 1},
    {"restart_broadcast", 0, {8, 0, 1, 0, 0}, true, R::answered, 1},
    {"server_id", 3, {17}, false, R::forward, 0},
    {"server_id_with_data", 3, {17, 0}, false, R::answered, 3},
    {"server_id_broadcast", 0, {17}, true, R::answered, 1},
    {"identity_basic", 3, {43, 14, 1, 0}, false, R::forward, 0},
    {"identity_one_object", 3, {43, 14, 4, 0x80}, false, R::forward, 0},
    {"identity_code_0", 3, {43, 14, 0, 0}, false, R::answered, 3},
    {"identity_code_5", 3, {43, 14, 5, 0}, false, R::answered, 3},
    {"identity_short", 3, {43, 14, 1}, false, R::answered, 3},
    {"identity_long", 3, {43, 14, 1, 0, 0}, false, R::answered, 3},
    {"identity_broadcast", 0, {43, 14, 1, 0}, true, R::answered, 1},
    {"another_mei_type", 3, {43, 13, 0, 0}, true, R::answered, 1},
    {"mei_type_missing", 3, {43}, true, R::answered, 1},
    {"read_broadcast", 0, {3, 0, 0, 0, 1}, true, R::answered, 1},
    {"write_and_read_broadcast", 0, {23, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0}, true, R::answered, 1},
    {"mask_write_broadcast", 0, {22, 0, 4, 0xFF, 0, 0, 0x12}, true, R::broadcast, 0},
    {"write_read_only", 3, {6, 0, 4, 0x12, 0x34}, false, R::answered, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, GatewayRoutes, testing::ValuesIn(kRoutes), CaseName());

TEST_F(GatewayRoute, TheBusTakesEveryUnitButTheServersOwn) {
    // The frame is a temporary, which lives until the end of the return statement, so its pointer
    // is good for the call. Policy and bus are captured by reference; the changes made below take
    // effect in the next call.
    const auto bound = [&](uint8_t unit) {
        return modbusd::bound_for_bus(tcp(unit, {3, 0, 0, 0, 1}).data(), policy_, rtu_);
    };
    EXPECT_TRUE(bound(3));
    EXPECT_TRUE(bound(0));
    EXPECT_TRUE(bound(4)); // no path: the gateway answers 0A
    EXPECT_FALSE(bound(255));
    // With the server moved to unit 9, 255 loses its special place and is bound for the bus like
    // any other unit, although it is not among the bus's units.
    policy_.unit_id = 9;
    EXPECT_TRUE(bound(255));
    EXPECT_FALSE(bound(9));
    // Without a device nothing is bound for the bus, not even the broadcast.
    rtu_.device = nullptr;
    EXPECT_FALSE(bound(3));
    EXPECT_FALSE(bound(0));
}

struct BroadcastCase {
    const char *name;
    Bytes pdu;    // the write, sent to unit 0
    Bytes answer; // its answer's PDU; none when nothing answers
};

void PrintTo(const BroadcastCase &c, std::ostream *os) {
    *os << c.name;
}

class BroadcastAnswers : public testing::TestWithParam<BroadcastCase> {};

// No device replies to a broadcast, so the answer is made from the frame that was sent. It must
// look like a device's own: the request's transaction, unit 0 and the usual PDU for that write.
TEST_P(BroadcastAnswers, AreTheWritesNormalAnswerFromUnit0) {
    const BroadcastCase &c = GetParam();
    const Bytes head = tcp(0, c.pdu);
    // The same request in its two forms: head as it came over TCP, and sent as it went out on the
    // line, with unit 0 in front and the CRC behind.
    const Bytes sent = sealed(with_tail({0}, c.pdu));
    uint8_t out[modbusd::kMaxFrameSize];
    const std::size_t size = modbusd::broadcast_answer(head.data(), sent.data(), sent.size(), out);
    // An empty answer in the table stands for a size of 0, so the client is sent nothing.
    EXPECT_EQ(Bytes(out, out + size), c.answer.empty() ? Bytes{} : tcp(0, c.answer));
}

// Writes of one item and the mask write are answered with the whole request. Writes of several
// stop after address and quantity: the 8 bytes of "write_coils" come back as 5, without the byte
// count and data. Anything that reads has no data to return, so it gets no answer here.
const BroadcastCase kBroadcasts[] = {
    {"write_coil", {5, 0, 1, 0xFF, 0}, {5, 0, 1, 0xFF, 0}},
    {"write_register", {6, 0, 4, 0x12, 0x34}, {6, 0, 4, 0x12, 0x34}},
    {"mask_write", {22, 0, 4, 0xFF, 0, 0, 0x12}, {22, 0, 4, 0xFF, 0, 0, 0x12}},
    {"write_coils", {15, 0, 2, 0, 10, 2, 0xFF, 0x03}, {15, 0, 2, 0, 10}},
    {"write_registers", {16, 0, 1, 0, 2, 4, 0, 1, 0, 2}, {16, 0, 1, 0, 2}},
    {"read", {3, 0, 0, 0, 1}, {}},
    {"write_and_read", {23, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0}, {}},
};

INSTANTIATE_TEST_SUITE_P(Table, BroadcastAnswers, testing::ValuesIn(kBroadcasts), CaseName());

} // namespace
