// The Modbus server's request handling on any bytes: the stream is cut into
// frames as the server cuts it, and every answer is checked against the
// protocol, the policy, the watchdog's trip bit and what the device was asked
// to do.
#include "dio.h"
#include "protocol.h"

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
