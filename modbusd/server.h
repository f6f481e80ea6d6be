// The server: the listening socket, and the event loops that serve it until
// a stop is requested.
#ifndef MODBUSD_SERVER_H
#define MODBUSD_SERVER_H

#include "options.h"
#include "rtu/gateway.h"
#include "safe_outputs_server.h"

namespace modbusd {

// The event loops serve() runs for `max_clients`.
int loop_count(int max_clients);

// Opens the listening socket. Returns the socket, or -1 after a message on
// standard error.
int open_listener(const Config &config);

// Logs where it listens once set up, then serves with two event loops per
// processor until `stop_fd` (a signalfd) becomes readable, closes every
// socket and returns true. False when it had to give up (out of memory, poll
// failing), after logging why. Tells `safety` of every successful write, and
// the first loop gives it its turns. With a `gateway`, its bus runs while
// the loops do.
bool serve(const Config &config, const Device &device, int listener, int stop_fd, Safety &safety,
           Gateway *gateway = nullptr);

} // namespace modbusd

#endif
