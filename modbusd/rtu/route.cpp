#include "rtu/route.h"

#include <cstring>
#include <modbus/modbus.h>

namespace modbusd {

namespace {

unsigned word(const uint8_t *at) {
    return (static_cast<unsigned>(at[0]) << 8U) | at[1];
}

constexpr unsigned kDiagnostics = 8;
constexpr unsigned kReportServerId = 17;
constexpr unsigned kEncapsulated = 43;
constexpr unsigned kReadDeviceId = 14; // the MEI type of function 43 that is forwarded

// Of function 43, only the reading of the device's identification: no other
// MEI type's reply has a length the gateway can read.
bool forwarded(const uint8_t *pdu, std::size_t size) {
    switch (pdu[0]) {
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
    case kDiagnostics:
    case kReportServerId:
        return true;
    case kEncapsulated:
        return size >= 2 && pdu[1] == kReadDeviceId;
    default:
        return false;
    }
}

// Diagnostics that only return data or read a counter leave the device as
// it was; the others restart it, silence it or clear what it counted.
bool diagnostic_writes(const uint8_t *pdu, std::size_t size) {
    if (size < 3) {
        return false; // no sub-function: malformed, refused as such
    }
    const unsigned sub = word(pdu + 1);
    return sub != 0x0000 && sub != 0x0002 && (sub < 0x000B || sub > 0x0012);
}

bool writes(const uint8_t *pdu, std::size_t size) {
    switch (pdu[0]) {
    case 5:
    case 6:
    case 15:
    case 16:
    case 22:
    case 23:
        return true;
    case kDiagnostics:
        return diagnostic_writes(pdu, size);
    default:
        return false;
    }
}

// A broadcast has no answer to carry data back: only the plain writes go.
bool broadcasts(unsigned function) {
    return function == 5 || function == 6 || function == 15 || function == 16 || function == 22;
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
    case kDiagnostics: // returning the query's data echoes any amount of it
        return size >= 3 && (word(pdu + 1) == 0 ? size <= kMaxRtuFrame - 3 : size == 5);
    case kReportServerId:
        return size == 1;
    case kEncapsulated: // read device id code 1 to 4, then the object id
        return size == 4 && within(pdu[2], 1, 4);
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

std::size_t broadcast_answer(const uint8_t *head, const uint8_t *rtu_frame, std::size_t rtu_size,
                             uint8_t *out) {
    const unsigned function = rtu_frame[1];
    if (!broadcasts(function) || rtu_size < 8) {
        return 0;
    }
    // 15 and 16 answer with their address and quantity; the others echo the request.
    const std::size_t pdu_size = function == 15 || function == 16 ? 5 : rtu_size - 3;
    return gateway_reply(head, rtu_frame, pdu_size + 3, out);
}

bool bound_for_bus(const uint8_t *frame, const Policy &policy, const Rtu &rtu) {
    return rtu.enabled() && static_cast<int>(frame[6]) != policy.unit_id;
}

Routed route_request(const uint8_t *frame, std::size_t length, const Policy &policy, const Rtu &rtu,
                     uint8_t *out, uint8_t *rtu_frame) {
    if (!bound_for_bus(frame, policy, rtu)) {
        return {Route::local, 0};
    }
    const unsigned unit = frame[6];
    const uint8_t *pdu = frame + kHeaderSize;
    const std::size_t pdu_size = length - kHeaderSize;
    const auto refuse = [&](int code) {
        return Routed{Route::answered, gateway_exception(frame, code, out)};
    };
    if (unit != 0 && !rtu.routes(static_cast<int>(unit))) {
        return refuse(MODBUS_EXCEPTION_GATEWAY_PATH);
    }
    if (!forwarded(pdu, pdu_size) || (writes(pdu, pdu_size) && !policy.writable) ||
        (unit == 0 && !broadcasts(pdu[0]))) {
        return refuse(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
    if (!well_formed(pdu, pdu_size)) {
        return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    rtu_frame[0] = static_cast<uint8_t>(unit);
    std::memcpy(rtu_frame + 1, pdu, pdu_size);
    return {unit == 0 ? Route::broadcast : Route::forward, rtu_seal(rtu_frame, 1 + pdu_size),
            writes(pdu, pdu_size)};
}

} // namespace modbusd
