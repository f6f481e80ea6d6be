#include "rtu/route.h"

#include <cstring>
#include <modbus/modbus.h>

namespace modbusd {

namespace {

unsigned word(const uint8_t *at) {
    return (static_cast<unsigned>(at[0]) << 8U) | at[1];
}

bool forwarded(unsigned function) {
    switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 15:
    case 16:
    case 22:
    case 23:
        return true;
    default:
        return false;
    }
}

bool writes(unsigned function) {
    return function == 5 || function == 6 || function == 15 || function == 16 || function == 22 ||
           function == 23;
}

bool within(unsigned value, unsigned low, unsigned high) {
    return value >= low && value <= high;
}

// The request's PDU (function first) has the shape its function asks for.
bool well_formed(const uint8_t *pdu, std::size_t size) {
    switch (pdu[0]) {
    case 1:
    case 2:
        return size == 5 && within(word(pdu + 3), 1, MODBUS_MAX_READ_BITS);
    case 3:
    case 4:
        return size == 5 && within(word(pdu + 3), 1, MODBUS_MAX_READ_REGISTERS);
    case 5:
        return size == 5 && (word(pdu + 3) == 0 || word(pdu + 3) == 0xFF00);
    case 6:
        return size == 5;
    case 15:
        return size >= 6 && within(word(pdu + 3), 1, MODBUS_MAX_WRITE_BITS) &&
               pdu[5] == (word(pdu + 3) + 7) / 8 && size == 6U + pdu[5];
    case 16:
        return size >= 6 && within(word(pdu + 3), 1, MODBUS_MAX_WRITE_REGISTERS) &&
               pdu[5] == 2 * word(pdu + 3) && size == 6U + pdu[5];
    case 22:
        return size == 7;
    case 23:
        return size >= 10 && within(word(pdu + 3), 1, MODBUS_MAX_WR_READ_REGISTERS) &&
               within(word(pdu + 7), 1, MODBUS_MAX_WR_WRITE_REGISTERS) &&
               pdu[9] == 2 * word(pdu + 7) && size == 10U + pdu[9];
    default:
        return false;
    }
}

void put_header(const uint8_t *head, std::size_t pdu_size, uint8_t *out) {
    std::memcpy(out, head, 4); // transaction and protocol ids
    const std::size_t field = 1 + pdu_size;
    out[4] = static_cast<uint8_t>(field >> 8U);
    out[5] = static_cast<uint8_t>(field);
    out[6] = head[6];
}

} // namespace

std::size_t gateway_exception(const uint8_t *head, int code, uint8_t *out) {
    put_header(head, 2, out);
    out[kHeaderSize] = static_cast<uint8_t>(head[kHeaderSize] | 0x80U);
    out[kHeaderSize + 1] = static_cast<uint8_t>(code);
    return kHeaderSize + 2;
}

std::size_t gateway_reply(const uint8_t *head, const uint8_t *reply, std::size_t size,
                          uint8_t *out) {
    const std::size_t pdu_size = size - 3; // less the unit and the CRC
    put_header(head, pdu_size, out);
    std::memcpy(out + kHeaderSize, reply + 1, pdu_size);
    return kHeaderSize + pdu_size;
}

Routed route_request(const uint8_t *frame, std::size_t length, const Policy &policy, const Rtu &rtu,
                     uint8_t *out, uint8_t *rtu_frame) {
    const unsigned unit = frame[6];
    if (!rtu.enabled() || static_cast<int>(unit) == policy.unit_id) {
        return {Route::local, 0};
    }
    const unsigned function = frame[kHeaderSize];
    const auto refuse = [&](int code) {
        return Routed{Route::answered, gateway_exception(frame, code, out)};
    };
    if (unit != 0 && !rtu.routes(static_cast<int>(unit))) {
        return refuse(MODBUS_EXCEPTION_GATEWAY_PATH);
    }
    // A broadcast has no answer to carry a read's data back.
    if (!forwarded(function) || (writes(function) && !policy.writable) ||
        (unit == 0 && (!writes(function) || function == 23))) {
        return refuse(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
    const std::size_t pdu_size = length - kHeaderSize;
    if (!well_formed(frame + kHeaderSize, pdu_size)) {
        return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    rtu_frame[0] = static_cast<uint8_t>(unit);
    std::memcpy(rtu_frame + 1, frame + kHeaderSize, pdu_size);
    return {unit == 0 ? Route::broadcast : Route::forward, rtu_seal(rtu_frame, 1 + pdu_size)};
}

} // namespace modbusd
