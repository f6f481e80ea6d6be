/*
 * Turns the bytes of a Modbus TCP connection into frames, and one whole frame into its answer. A
 * caller first has frame_status find a complete frame, then passes that length to answer, which
 * relies on it without checking again. answer picks a handler by function code; the handler checks
 * the PDU, calls the device and writes the answer's PDU just past the room left for the header.
 * finish then fills in that header, once the PDU's size is known. Nothing is kept between calls;
 * the watchdog's state goes in and out through Watch.
 */
#include "protocol.h"

#include "dio.h"

#include <cstring>
#include <modbus/modbus.h>

namespace modbusd {

namespace {

// The MBAP length counts the unit id and the PDU: a PDU of 1..253 bytes.
constexpr unsigned kMinLengthField = 2;
// The 1 is the unit id, so the largest field is 254 and the largest frame 6 + 254 = 260 bytes,
// which is kMaxFrameSize.
constexpr unsigned kMaxLengthField = 1 + MODBUS_MAX_PDU_LENGTH;
constexpr uint16_t kCoilOn = 0xFF00;

// Modbus sends the high byte first: 0x01 0x02 reads as 258.
unsigned word(const uint8_t *at) {
    return (static_cast<unsigned>(at[0]) << 8U) | at[1];
}

void put_word(uint8_t *at, unsigned value) {
    at[0] = static_cast<uint8_t>(value >> 8U);
    at[1] = static_cast<uint8_t>(value);
}

// A request's PDU and where its answer's PDU goes.
struct Exchange {
    const uint8_t *pdu;
    std::size_t pdu_size;
    uint8_t *reply; // the answer's PDU
    const Device &device;
};

// Every answer is a PDU after a header copied from the request.
std::size_t finish(const uint8_t *frame, uint8_t *out, std::size_t pdu_size) {
    std::memcpy(out, frame, 4); // transaction and protocol ids
    // The length counts the unit id too: a 3-byte PDU gives 4 here, in an answer of 10 bytes.
    put_word(out + 4, static_cast<unsigned>(1 + pdu_size));
    out[6] = frame[6];
    return kHeaderSize + pdu_size;
}

// The function code comes back with its top bit set, so 0x01 becomes 0x81, followed by the code.
std::size_t exception(const Exchange &exchange, int code) {
    exchange.reply[0] = static_cast<uint8_t>(exchange.pdu[0] | 0x80U);
    exchange.reply[1] = static_cast<uint8_t>(code);
    return 2;
}

// Both values come from 16-bit fields, so the sum cannot wrap. Address 3 with count 1 fits;
// address 3 with count 2 does not.
bool in_table(unsigned address, unsigned count) {
    return address + count <= kPoints;
}

// Reads `count` levels from `address` on, through one device read; false
// when the device failed or gave a level other than 0 or 1.
bool read_levels(int (*read)(int, int, int *), unsigned address, unsigned count, uint8_t *levels) {
    // Room for kPoints levels only, so the caller must have passed the range through in_table.
    int values[kPoints] = {};
    if (read(static_cast<int>(address), static_cast<int>(count), values) != DIO_OK) {
        return false;
    }
    for (unsigned i = 0; i < count; ++i) {
        if (values[i] != 0 && values[i] != 1) {
            return false;
        }
        levels[i] = static_cast<uint8_t>(values[i]);
    }
    return true;
}

// `trip`: what discrete input 8 reads, for the inputs' table; null for the
// coils', which has no address 8.
std::size_t read_bits(const Exchange &exchange, int (*read)(int, int, int *), const bool *trip) {
    if (exchange.pdu_size != 5) {
        return exception(exchange, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    const unsigned address = word(exchange.pdu + 1);
    const unsigned count = word(exchange.pdu + 3);
    // The count is judged before the address: 0 or 2001 points is a bad value, while 5 points from
    // address 0 is a bad address.
    if (count == 0 || count > MODBUS_MAX_READ_BITS) {
        return exception(exchange, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    // Address 8 with a count of 2 is no trip read and fails in_table.
    const bool trip_bit = trip != nullptr && address == kTripAddress && count == 1;
    if (!trip_bit && !in_table(address, count)) {
        return exception(exchange, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    }
    uint8_t levels[kPoints] = {};
    // The trip bit is answered without a device call, so it can be read even when the device
    // fails.
    if (trip_bit) {
        levels[0] = *trip ? 1 : 0;
    } else if (!read_levels(read, address, count, levels)) {
        return exception(exchange, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
    }
    exchange.reply[0] = exchange.pdu[0];
    exchange.reply[1] = 1; // at most 4 bits: one byte
    // The first point goes in the lowest bit: levels 1, 0, 1 give 0x05.
    exchange.reply[2] = modbus_get_byte_from_bits(levels, 0, count);
    return 3;
}

std::size_t write_coil(const Exchange &exchange) {
    if (exchange.pdu_size != 5) {
        return exception(exchange, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    const unsigned address = word(exchange.pdu + 1);
    const unsigned value = word(exchange.pdu + 3);
    if (value != 0 && value != kCoilOn) {
        return exception(exchange, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    if (!in_table(address, 1)) {
        return exception(exchange, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    }
    if (exchange.device.write_output(static_cast<int>(address), value == kCoilOn ? 1 : 0) !=
        DIO_OK) {
        return exception(exchange, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
    }
    // A successful write is answered with the request's own five bytes.
    std::memcpy(exchange.reply, exchange.pdu, 5);
    return 5;
}

std::size_t write_coils(const Exchange &exchange) {
    if (exchange.pdu_size < 6) {
        return exception(exchange, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    const unsigned address = word(exchange.pdu + 1);
    const unsigned count = word(exchange.pdu + 3);
    const unsigned bytes = exchange.pdu[5];
    // The count, the byte count and the PDU's size must agree: 3 coils need 1 data byte and a PDU
    // of 7.
    if (count == 0 || count > MODBUS_MAX_WRITE_BITS || bytes != (count + 7) / 8 ||
        exchange.pdu_size != 6 + bytes) {
        return exception(exchange, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    // Must come before the unpacking below, which writes `count` entries into an array of kPoints.
    if (!in_table(address, count)) {
        return exception(exchange, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    }
    uint8_t levels[kPoints] = {};
    modbus_set_bits_from_bytes(levels, 0, count, exchange.pdu + 6);
    // In address order; the first failure ends the write, so outputs before
    // it may have changed and those after it have not.
    for (unsigned i = 0; i < count; ++i) {
        if (exchange.device.write_output(static_cast<int>(address + i), levels[i]) != DIO_OK) {
            return exception(exchange, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
        }
    }
    // Function, address and count only; the data bytes are not echoed.
    std::memcpy(exchange.reply, exchange.pdu, 5);
    return 5;
}

} // namespace

Frame frame_status(const uint8_t *data, std::size_t size, std::size_t *length) {
    if (size < kHeaderSize) {
        // A protocol id other than 0 is wrong as soon as it arrives.
        return size >= 4 && word(data + 2) != 0 ? Frame::broken : Frame::incomplete;
    }
    const unsigned field = word(data + 4);
    if (word(data + 2) != 0 || field < kMinLengthField || field > kMaxLengthField) {
        return Frame::broken;
    }
    // The field already counts the unit id, the header's last byte, hence the -1: a field of 6
    // means 12 bytes. Bytes beyond that belong to the next frame.
    const std::size_t total = kHeaderSize - 1 + field;
    if (size < total) {
        return Frame::incomplete;
    }
    *length = total;
    return Frame::complete;
}

std::size_t answer(const uint8_t *frame, std::size_t length, const Policy &policy,
                   const Device &device, uint8_t *out, Watch *watch) {
    if (policy.unit_id >= 0 && frame[6] != policy.unit_id) {
        return 0;
    }
    // A complete frame has at least 8 bytes, so pdu[0] exists. `out` must not overlap `frame`, as
    // both are used in the same memcpy calls.
    const Exchange exchange{frame + kHeaderSize, length - kHeaderSize, out + kHeaderSize, device};
    const bool tripped = watch != nullptr && watch->tripped;
    const uint8_t function = exchange.pdu[0];
    std::size_t size = 0;
    switch (function) {
    case MODBUS_FC_READ_COILS:
        size = read_bits(exchange, device.read_outputs, nullptr);
        break;
    case MODBUS_FC_READ_DISCRETE_INPUTS:
        size = read_bits(exchange, device.read_inputs, &tripped);
        break;
    case MODBUS_FC_WRITE_SINGLE_COIL:
        // Without write permission the request is refused before its address or value is looked
        // at.
        size = policy.writable ? write_coil(exchange)
                               : exception(exchange, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
        break;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
        size = policy.writable ? write_coils(exchange)
                               : exception(exchange, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
        break;
    default:
        size = exception(exchange, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
        break;
    }
    // An exception's first byte differs from the function code (0x85 against 5), so a refused or
    // failed write does not feed the watchdog. `fed` is never cleared here.
    if (watch != nullptr &&
        (function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_MULTIPLE_COILS) &&
        exchange.reply[0] == function) {
        watch->fed = true;
    }
    return finish(frame, out, size);
}

} // namespace modbusd
