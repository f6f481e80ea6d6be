// Where one Modbus TCP request goes when a serial bus is behind the server,
// and the answers the gateway makes: pure functions of the bytes, the
// server's policy and the bus's settings, so tests and fuzzers call them
// directly.
//
// Unit ids in --rtu-units go to the bus, unit 0 is a broadcast to it, the
// server's own unit is answered by the computer's inputs and outputs, and any
// other unit has no path (0x0A). Functions 1-6, 8, 15, 16, 17, 22, 23 and
// 43 with MEI type 14 are forwarded; a write (5, 6, 15, 16, 22, 23, and the
// diagnostics that change the device) needs --writable; only 5, 6, 15, 16
// and 22 may be broadcast; a request malformed for its function gets 03.
// None of these refusals reaches the bus.
#ifndef MODBUSD_RTU_ROUTE_H
#define MODBUSD_RTU_ROUTE_H

#include "protocol.h"
#include "rtu/frame.h"
#include "rtu/options.h"

#include <cstddef>
#include <cstdint>

namespace modbusd {

enum class Route {
    local,     // for the computer's own inputs and outputs: answer() serves it
    answered,  // refused here: the answer is in `out`
    forward,   // the RTU frame is in `rtu`; its reply makes the answer
    broadcast, // the RTU frame is in `rtu`; sent, and nothing answers
};

struct Routed {
    Route route = Route::local;
    std::size_t size = 0; // of the answer (answered) or the RTU frame (forward, broadcast)
    bool writes = false;  // forwarded or broadcast, it changes the device
};

constexpr std::size_t kHeadSize =
    kHeaderSize + 1; // what an answer needs of its request: MBAP and function

// Whether the whole TCP frame `frame` is the gateway's rather than the
// computer's own inputs' and outputs': a bus is enabled and the unit is not
// the server's own.
bool bound_for_bus(const uint8_t *frame, const Policy &policy, const Rtu &rtu);

// `frame`: one whole TCP frame as frame_status found it. `out` holds
// kMaxFrameSize bytes, `rtu` kMaxRtuFrame.
Routed route_request(const uint8_t *frame, std::size_t length, const Policy &policy, const Rtu &rtu,
                     uint8_t *out, uint8_t *rtu_frame);

// The TCP answer carrying exception `code` for the request whose first
// kHeadSize bytes are `head`. `out` holds kMaxFrameSize bytes.
std::size_t gateway_exception(const uint8_t *head, int code, uint8_t *out);

// The TCP answer carrying a device's reply (as scan_reply matched it, CRC
// included) for the request whose first kHeadSize bytes are `head`.
std::size_t gateway_reply(const uint8_t *head, const uint8_t *reply, std::size_t size,
                          uint8_t *out);

// The TCP answer to a broadcast write once it has been sent, as unit 0 would
// answer it, for masters that wait for one: `head` is the request's first
// kHeadSize bytes, `rtu_frame` the `rtu_size` bytes (CRC included) that
// route_request made of it. 0 when the frame is not a write that may be
// broadcast. `out` holds kMaxFrameSize bytes.
std::size_t broadcast_answer(const uint8_t *head, const uint8_t *rtu_frame, std::size_t rtu_size,
                             uint8_t *out);

} // namespace modbusd

#endif
