// The Modbus server's request handling on any bytes: the stream is cut into
// frames as the server cuts it, and every answer is checked against the
// protocol, the policy, the watchdog's trip bit and what the device was asked
// to do. With a bus behind the server, each frame is routed first: what goes
// to the line is checked, and the bytes after the frame are read as the
// device's reply to it.
#include "dio.h"
#include "protocol.h"
#include "rtu/frame.h"
#include "rtu/route.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

std::array<int, 4> outputs{};
std::array<int, 4> inputs{};
int writes = 0;
bool refuse = false;
bool tripped = false;

int read_levels(const std::array<int, 4> &from, int first, int count, int *levels) {
    if (first < 0 || count < 1 || first + count > 4) {
        std::abort(); // outside the table
    }
    for (int i = 0; i < count; ++i) {
        levels[i] = from[static_cast<std::size_t>(first + i)];
    }
    return refuse ? DIO_ERR_DEVICE : DIO_OK;
}

int read_inputs(int first, int count, int *levels) {
    return read_levels(inputs, first, count, levels);
}

int read_outputs(int first, int count, int *levels) {
    return read_levels(outputs, first, count, levels);
}

int write_output(int port, int level) {
    if (port < 0 || port > 3 || (level != 0 && level != 1)) {
        std::abort();
    }
    ++writes;
    outputs[static_cast<std::size_t>(port)] = level;
    return refuse ? DIO_ERR_DEVICE : DIO_OK;
}

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void check_answer(const uint8_t *frame, const uint8_t *out, std::size_t size,
                  const modbusd::Watch &watch, int writes_before) {
    check(size >= modbusd::kHeaderSize + 2 && size <= modbusd::kMaxFrameSize);
    check(std::memcmp(out, frame, 4) == 0);                              // ids echoed
    check(static_cast<std::size_t>((out[4] << 8) | out[5]) == size - 6); // length field
    check(out[6] == frame[6]);                                           // unit echoed
    const uint8_t function = frame[7];
    const bool failed = out[7] == (function | 0x80U);
    if (failed) {
        check(size == 9 && out[8] >= 1 && out[8] <= 4);
    } else {
        check(out[7] == function);
        check(function == 1 || function == 2 || function == 5 || function == 15);
    }
    // Only a write that succeeded, and drove an output, feeds the watchdog.
    const bool write = function == 5 || function == 15;
    check(watch.fed == (write && !failed));
    check(!watch.fed || writes > writes_before);
    // Discrete input 8, read on its own, is the trip bit (a read that
    // succeeded had a 5-byte PDU).
    if (function == 2 && !failed) {
        const unsigned address = (static_cast<unsigned>(frame[8]) << 8U) | frame[9];
        const unsigned count = (static_cast<unsigned>(frame[10]) << 8U) | frame[11];
        check(address + count <= 4 || (address == modbusd::kTripAddress && count == 1));
        if (address == modbusd::kTripAddress) {
            check(out[9] == (watch.tripped ? 1 : 0));
        }
    }
}

// Diagnostics other than returning data or reading a counter change the device.
bool writes_to_bus(const uint8_t *pdu, std::size_t size) {
    const unsigned function = pdu[0];
    if (function == 8) {
        const unsigned sub = size >= 3 ? (static_cast<unsigned>(pdu[1]) << 8U) | pdu[2] : 0;
        return sub != 0 && sub != 2 && (sub < 0x0B || sub > 0x12);
    }
    return function == 5 || function == 6 || function == 15 || function == 16 || function == 22 ||
           function == 23;
}

// What may be sent to unit 0, and what its answer (with --answer-broadcasts) holds.
void check_broadcast(const uint8_t *frame, const uint8_t *line, std::size_t size) {
    const unsigned function = frame[7];
    check(frame[6] == 0 &&
          (function == 5 || function == 6 || function == 15 || function == 16 || function == 22));
    uint8_t out[modbusd::kMaxFrameSize];
    const std::size_t answered = modbusd::broadcast_answer(frame, line, size, out);
    const bool echo = function != 15 && function != 16;
    check(answered == (echo ? modbusd::kHeaderSize + size - 3 : modbusd::kHeaderSize + 5));
    check(std::memcmp(out, frame, 4) == 0 && out[6] == 0);
    check(static_cast<std::size_t>((out[4] << 8) | out[5]) == answered - 6);
    check(std::memcmp(out + modbusd::kHeaderSize, frame + modbusd::kHeaderSize,
                      answered - modbusd::kHeaderSize) == 0);
}

void check_reply(const uint8_t *frame, const uint8_t *rtu, std::size_t rtu_size,
                 const uint8_t *line, std::size_t line_size) {
    const modbusd::Scan scan = modbusd::scan_reply(rtu, rtu_size, line, line_size);
    if (scan.reply == modbusd::Reply::incomplete) {
        // The whole length, once known, is more than what came.
        check(scan.length == 0 ||
              (scan.length > line_size && scan.length <= modbusd::kMaxRtuFrame));
        return;
    }
    // Garbage drops all that came; anything else is one frame.
    check(scan.reply == modbusd::Reply::garbage ? scan.length == line_size
                                                : scan.length >= 5 && scan.length <= line_size &&
                                                      scan.length <= modbusd::kMaxRtuFrame);
    if (scan.reply != modbusd::Reply::matched) {
        return;
    }
    // A reply taken is whole, sound and from the unit and function asked.
    check(scan.length >= 5 && line[0] == rtu[0] && (line[1] & 0x7FU) == rtu[1]);
    const uint16_t crc = modbusd::rtu_crc(line, scan.length - 2);
    check(line[scan.length - 2] == (crc & 0xFFU) && line[scan.length - 1] == (crc >> 8U));
    uint8_t out[modbusd::kMaxFrameSize];
    const std::size_t size = modbusd::gateway_reply(frame, line, scan.length, out);
    check(size == modbusd::kHeaderSize + scan.length - 3 && size <= modbusd::kMaxFrameSize);
    check(std::memcmp(out, frame, 4) == 0 && out[6] == frame[6]);
    check(static_cast<std::size_t>((out[4] << 8) | out[5]) == size - 6);
}

// True when the gateway took the frame; its answer, if any, is checked.
bool route(const uint8_t *frame, std::size_t length, const modbusd::Policy &policy,
           const modbusd::Rtu &rtu, const uint8_t *rest, std::size_t rest_size) {
    uint8_t out[modbusd::kMaxFrameSize];
    uint8_t line[modbusd::kMaxRtuFrame];
    const modbusd::Routed routed = modbusd::route_request(frame, length, policy, rtu, out, line);
    const int unit = frame[6];
    const unsigned function = frame[7];
    check(modbusd::bound_for_bus(frame, policy, rtu) == (routed.route != modbusd::Route::local));
    switch (routed.route) {
    case modbusd::Route::local:
        check(!rtu.enabled() || unit == policy.unit_id);
        return false;
    case modbusd::Route::answered:
        check(routed.size == 9 && std::memcmp(out, frame, 4) == 0 && out[6] == unit &&
              out[7] == (function | 0x80U));
        check(out[8] == 1 || out[8] == 3 || (out[8] == 0x0A && unit != 0 && !rtu.routes(unit)));
        return true;
    case modbusd::Route::forward:
    case modbusd::Route::broadcast:
        break;
    }
    // What goes on the line: the unit, the PDU as asked, the CRC.
    check(routed.size == length - modbusd::kHeaderSize + 3 && routed.size <= sizeof line);
    check(line[0] == unit &&
          std::memcmp(line + 1, frame + modbusd::kHeaderSize, length - modbusd::kHeaderSize) == 0);
    const uint16_t crc = modbusd::rtu_crc(line, routed.size - 2);
    check(line[routed.size - 2] == (crc & 0xFFU) && line[routed.size - 1] == (crc >> 8U));
    check(policy.writable ||
          !writes_to_bus(frame + modbusd::kHeaderSize, length - modbusd::kHeaderSize));
    if (routed.route == modbusd::Route::broadcast) {
        check_broadcast(frame, line, routed.size);
        return true;
    }
    check(rtu.routes(unit));
    check_reply(frame, line, routed.size, rest, rest_size);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // The first two bytes choose the policy and the device's state.
    modbusd::Policy policy;
    policy.writable = (data[0] & 1U) != 0;
    policy.unit_id = (data[0] & 2U) != 0 ? data[1] : -1;
    refuse = (data[0] & 4U) != 0;
    tripped = (data[0] & 8U) != 0;
    for (std::size_t i = 0; i < 4; ++i) {
        inputs[i] = (data[0] >> (4 + i)) & 1;
    }
    // Without a unit filter, the second byte may put a bus behind the
    // server: units 1 up to its upper bits, the server's own then 255.
    modbusd::Rtu rtu;
    if ((data[0] & 2U) == 0 && (data[1] & 1U) != 0) {
        rtu.device = "/dev/ttyQ1";
        for (unsigned unit = 1; unit <= data[1] >> 1U; ++unit) {
            rtu.units[unit] = true;
        }
        policy.unit_id = modbusd::kOwnUnit;
    }
    writes = 0;
    const modbusd::Device device{read_inputs, read_outputs, write_output};
    std::size_t at = 2;
    for (;;) {
        std::size_t length = 0;
        const modbusd::Frame status = modbusd::frame_status(data + at, size - at, &length);
        if (status != modbusd::Frame::complete) {
            break;
        }
        check(length >= modbusd::kHeaderSize + 1 && length <= modbusd::kMaxFrameSize &&
              at + length <= size);
        if (route(data + at, length, policy, rtu, data + at + length, size - at - length)) {
            at += length;
            continue;
        }
        uint8_t out[modbusd::kMaxFrameSize];
        modbusd::Watch watch{tripped};
        const int writes_before = writes;
        const std::size_t answered =
            modbusd::answer(data + at, length, policy, device, out, &watch);
        if (policy.unit_id >= 0 && data[at + 6] != policy.unit_id) {
            check(answered == 0 && !watch.fed);
        } else {
            check_answer(data + at, out, answered, watch, writes_before);
        }
        at += length;
    }
    // Outputs move machinery: a read-only server never drives one.
    check(policy.writable || writes == 0);
    return 0;
}
