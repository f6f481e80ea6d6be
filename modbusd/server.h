// The connection policy and the event loop: who may connect, how many, for
// how long, and answering each whole frame as it arrives. One thread, with
// non-blocking sockets: a slow, silent or hostile client only ever holds its
// own connection.
#ifndef MODBUSD_SERVER_H
#define MODBUSD_SERVER_H

#include "options.h"
#include "safety.h"

namespace modbusd {

// Opens the listening socket and logs where it listens. Returns the socket,
// or -1 after a message on standard error.
int open_listener(const Config &config);

// Serves until `stop_fd` (a signalfd) becomes readable; closes every socket.
// Tells `safety` of every successful write and gives it its turns.
void serve(const Config &config, const Device &device, int listener, int stop_fd, Safety &safety);

// The clock the event loop and `safety` run on, in milliseconds.
long long now_ms();

} // namespace modbusd

#endif
