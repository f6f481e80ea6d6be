// The connection policy and the event loop: who may connect, how many, for
// how long, and answering each whole frame as it arrives. One thread, with
// non-blocking sockets: a slow, silent or hostile client only ever holds its
// own connection.
#ifndef MODBUSD_SERVER_H
#define MODBUSD_SERVER_H

#include "options.h"

namespace modbusd {

// Opens the listening socket and logs where it listens. Returns the socket,
// or -1 after a message on standard error.
int open_listener(const Config &config);

// Serves until `stop_fd` (a signalfd) becomes readable, then closes every
// socket and returns true. False when it had to give up (out of memory,
// poll failing), after logging why.
bool serve(const Config &config, const Device &device, int listener, int stop_fd);

} // namespace modbusd

#endif
