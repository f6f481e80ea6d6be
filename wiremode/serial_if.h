// Interface mode access: the serial driver carries a port's electrical
// interface as a code in serial_struct's `port` member.
#ifndef WIREMODE_SERIAL_IF_H
#define WIREMODE_SERIAL_IF_H

namespace wiremode {

constexpr unsigned SERIAL_IF_RS232 = 0;
constexpr unsigned SERIAL_IF_RS485_2W = 1;
constexpr unsigned SERIAL_IF_RS422 = 2;
constexpr unsigned SERIAL_IF_RS485_4W = 3;
constexpr unsigned SERIAL_IF_NONE = 4; // reported by the driver, never written

// Exit statuses of the whole program, named in one place.
enum Status : int {
    kStatusOk = 0,
    kStatusRefused = 1,     // TIOCGSERIAL or TIOCSSERIAL refused
    kStatusWriteFailed = 1, // the report could not be written to standard output
    kStatusBadNumber = 2,   // interface number refused
    kStatusNoNode = 201,    // the node did not open
};

// Reads the port's interface code into `*code`. On failure the system error
// is on standard error ("<device>: ..." or "Cannot get serial info: ...")
// and `*code` is untouched. Returns the status the program ends with.
int serial_if_read(const char *device, unsigned *code);

// Writes `code` as a read-modify-write of the whole record, so nothing but
// `port` changes. Errors are reported as by serial_if_read, plus "Cannot set
// serial info: ...". Returns the status the program ends with.
int serial_if_write(const char *device, int code);

} // namespace wiremode

#endif
