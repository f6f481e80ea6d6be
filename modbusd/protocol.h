// Modbus TCP, as this server speaks it: framing by the MBAP header, and the
// answer to one request as a pure function of its bytes, the server's policy
// and the device, so tests and fuzzers call it directly.
//
// Register map: discrete inputs 0..3 are inputs 1..4 (function 2); coils
// 0..3 are outputs 1..4 (functions 1, 5 and 15). Discrete input 8, read on
// its own, is the watchdog's trip bit; 4..7 are not in the map.
#ifndef MODBUSD_PROTOCOL_H
#define MODBUSD_PROTOCOL_H

#include <cstddef>
#include <cstdint>

namespace modbusd {

constexpr std::size_t kHeaderSize = 7;     // transaction, protocol, length, unit
constexpr std::size_t kMaxFrameSize = 260; // MODBUS_TCP_MAX_ADU_LENGTH
constexpr int kPoints = 4;                 // inputs and outputs alike
constexpr unsigned kTripAddress = 8;       // discrete input: the watchdog has tripped

// The device calls, as the DIO library offers them (0-based ports): a read
// takes `count` ports from `first` on, through one open of the device.
struct Device {
    int (*read_inputs)(int first, int count, int *levels);
    int (*read_outputs)(int first, int count, int *levels);
    int (*write_output)(int port, int level);
};

struct Policy {
    bool writable = false; // functions 5 and 15 allowed
    int unit_id = -1;      // -1: every unit id is answered
};

// The watchdog as one request sees it.
struct Watch {
    bool tripped = false; // in: what discrete input 8 reads
    bool fed = false;     // out: set when a write request (5 or 15) succeeded
};

enum class Frame {
    incomplete, // more bytes are needed
    complete,   // *length bytes form one frame
    broken,     // the header cannot start a frame: the connection must close
};

// Looks at the bytes received so far for the first frame.
Frame frame_status(const uint8_t *data, std::size_t size, std::size_t *length);

// Answers one whole frame (as frame_status found it) into `out`, which holds
// kMaxFrameSize bytes. Returns the answer's length; 0: no answer (a request
// for another unit). Calls the device as the request needs: one read for all
// the points a read asks for; writes in address order, a multi-coil write
// stopping at the first failure. Without `watch`, discrete input 8 reads 0.
std::size_t answer(const uint8_t *frame, std::size_t length, const Policy &policy,
                   const Device &device, uint8_t *out, Watch *watch = nullptr);

} // namespace modbusd

#endif
