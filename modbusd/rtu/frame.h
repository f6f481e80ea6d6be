// Modbus RTU on the serial line, as pure functions: the CRC, the line's
// times, and the reading of a device's reply against the request it
// answers. The gateway frames for itself because libmodbus's RTU back end
// waits inside its calls (select and usleep), which an event-driven server
// cannot let it do, and keeps its CRC to itself.
#ifndef MODBUSD_RTU_FRAME_H
#define MODBUSD_RTU_FRAME_H

#include "rtu/options.h"

#include <cstddef>
#include <cstdint>

namespace modbusd {

constexpr std::size_t kMaxRtuFrame = 256; // unit, PDU of up to 253 bytes, CRC

// The CRC-16 of the serial line (polynomial 0xA001, start 0xFFFF), sent low byte first.
uint16_t rtu_crc(const uint8_t *data, std::size_t size);

// Appends the CRC to the `size` bytes at `frame`; returns the new size.
std::size_t rtu_seal(uint8_t *frame, std::size_t size);

struct LineTimes {
    long long char_ns;    // one character: start, 8 data bits, parity, stop bits
    long long silence_ns; // between frames: 3.5 characters, 1.75 ms above 19200 baud
    long long frame_ns(std::size_t size) const { return char_ns * static_cast<long long>(size); }
};

LineTimes line_times(const Rtu &rtu);

enum class Reply {
    incomplete, // more bytes are needed
    matched,    // the answer to the request, whole and sound
    bad,        // from the unit and for the function asked, but its CRC or length is wrong
    foreign,    // a whole frame, from another unit or for another function
    garbage,    // not the start of any reply: drop everything received
};

struct Scan {
    Reply reply = Reply::incomplete;
    std::size_t length = 0; // the bytes it covers; for incomplete, the length once known
};

// Looks at the bytes received since the request (`request`, `request_size`
// bytes with its CRC) was sent, for the first frame among them.
Scan scan_reply(const uint8_t *request, std::size_t request_size, const uint8_t *data,
                std::size_t size);

} // namespace modbusd

#endif
