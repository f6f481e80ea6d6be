// The serial port of the bus: checked at start, switched to its interface,
// opened and set up for the line. Nothing here waits on the line.
#ifndef MODBUSD_RTU_PORT_H
#define MODBUSD_RTU_PORT_H

#include "rtu/options.h"

#include <cstddef>

namespace modbusd {

// Whether `rtu.device` can serve as the bus: it opens and is a terminal.
// False with a usage message naming the option; nothing is changed.
bool check_rtu_node(const Rtu &rtu, char *message, std::size_t size);

// Switches the port's interface as --rtu-interface asks, logging what it
// was and what it is now. Returns the interface's code from now on (-1 when
// unknown), or -2 after logging why it could not be switched.
int switch_rtu_interface(const Rtu &rtu);

// Opens the port non-blocking, for this process alone (TIOCEXCL), and sets
// it up: raw, the rate and framing, no flow control, RS-485 direction
// through the driver on an RS-485 2-wire interface. Returns the descriptor, or -1 with `*error` set
// (an errno value, or kHungUp when the line hangs up at once). `direction_logged` keeps the
// driver's lack of direction control to one line.
constexpr int kHungUp = -1;
int open_rtu_port(const Rtu &rtu, int interface, bool *direction_logged, int *error);

// The text of an error open_rtu_port or the bus gave.
const char *rtu_error_text(int error);

} // namespace modbusd

#endif
