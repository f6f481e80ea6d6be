#include "rtu/frame.h"

#include <array>

namespace modbusd {

namespace {

constexpr std::array<uint16_t, 256> kCrcTable = [] {
    std::array<uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        unsigned crc = byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1U) != 0 ? (crc >> 1U) ^ 0xA001U : crc >> 1U;
        }
        table[byte] = static_cast<uint16_t>(crc);
    }
    return table;
}();

constexpr long long kFastSilenceNs = 1750000; // the standard's fixed value above 19200 baud

unsigned word(const uint8_t *at) {
    return (static_cast<unsigned>(at[0]) << 8U) | at[1];
}

// A device's identification: a header of eight bytes (unit to the number
// of objects), each object's id, length and bytes, then the CRC.
std::size_t identification_length(const uint8_t *data, std::size_t size) {
    constexpr std::size_t kObjects = 8;
    if (size < kObjects) {
        return 1;
    }
    std::size_t at = kObjects;
    for (unsigned object = 0; object < data[kObjects - 1]; ++object) {
        if (at > kMaxRtuFrame) {
            break; // longer than any frame already
        }
        if (at + 2 > size) {
            return 1;
        }
        at += 2U + data[at + 1];
    }
    return at + 2;
}

// A reply's whole length from its first bytes and the request (`request`,
// `request_size` bytes with its CRC) it may answer; 0 when no reply starts
// so, 1 when its length is not known yet.
std::size_t reply_length(const uint8_t *request, std::size_t request_size, const uint8_t *data,
                         std::size_t size) {
    const unsigned function = data[1];
    if ((function & 0x80U) != 0) {
        return 5; // unit, function, exception code, CRC
    }
    switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 17:
    case 23:
        return size < 3 ? 1 : 5U + data[2];
    case 5:
    case 6:
    case 15:
    case 16:
        return 8;
    case 8: // as long as the diagnostics asked; no other tells its length
        return request[1] == 8 ? request_size : 0;
    case 22:
        return 10;
    case 43:
        if (size < 3) {
            return 1;
        }
        return data[2] == 14 ? identification_length(data, size) : 0;
    default:
        return 0;
    }
}

// What a sound reply to the request holds beyond unit and function.
bool fits_request(const uint8_t *request, const uint8_t *reply, std::size_t length) {
    const unsigned function = request[1];
    if ((reply[1] & 0x80U) != 0) {
        return true;
    }
    switch (function) {
    case 1:
    case 2:
        return reply[2] == (word(request + 4) + 7) / 8;
    case 3:
    case 4:
    case 23:
        return reply[2] == 2 * word(request + 4);
    case 8:
        return word(reply + 2) == word(request + 2); // the sub-function asked
    case 17:
        return true;
    case 43:
        return reply[2] == 14;
    case 5:
    case 6:
    case 15:
    case 16:
    case 22: // an echo of the request, or of its address and quantity
        for (std::size_t at = 2; at + 2 < length; ++at) {
            if (reply[at] != request[at]) {
                return false;
            }
        }
        return true;
    default:
        return false;
    }
}

} // namespace

uint16_t rtu_crc(const uint8_t *data, std::size_t size) {
    unsigned crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc = (crc >> 8U) ^ kCrcTable[(crc ^ data[i]) & 0xFFU];
    }
    return static_cast<uint16_t>(crc);
}

std::size_t rtu_seal(uint8_t *frame, std::size_t size) {
    const uint16_t crc = rtu_crc(frame, size);
    frame[size] = static_cast<uint8_t>(crc & 0xFFU);
    frame[size + 1] = static_cast<uint8_t>(crc >> 8U);
    return size + 2;
}

LineTimes line_times(const Rtu &rtu) {
    const long long bits = 1 + 8 + (rtu.parity == 'N' ? 0 : 1) + rtu.stop_bits;
    const long long char_ns = (bits * 1000000000LL + rtu.baud - 1) / rtu.baud;
    return {char_ns, rtu.baud > 19200 ? kFastSilenceNs : char_ns * 7 / 2};
}

Scan scan_reply(const uint8_t *request, std::size_t request_size, const uint8_t *data,
                std::size_t size) {
    if (size < 2 || request_size < 4) {
        return {Reply::incomplete, 0};
    }
    const std::size_t length = reply_length(request, request_size, data, size);
    if (length == 0 || length > kMaxRtuFrame) {
        return {Reply::garbage, size};
    }
    if (length == 1 || size < length) {
        return {Reply::incomplete, length == 1 ? 0 : length};
    }
    if (data[0] != request[0] || (data[1] & 0x7FU) != request[1]) {
        return {Reply::foreign, length};
    }
    const uint16_t crc = rtu_crc(data, length - 2);
    const bool sound = data[length - 2] == (crc & 0xFFU) && data[length - 1] == (crc >> 8U) &&
                       fits_request(request, data, length);
    return {sound ? Reply::matched : Reply::bad, length};
}

} // namespace modbusd
