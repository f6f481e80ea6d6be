// Room for every descriptor the server may hold, so that the device can
// always be opened, for a request and for the safe outputs, however many
// clients connect: the client limit is kept below the descriptor limit.
#ifndef MODBUSD_FILE_LIMIT_H
#define MODBUSD_FILE_LIMIT_H

#include <cstddef>

namespace modbusd {

// Descriptors the server may open beyond those open when it starts serving
// with `loops` event loops: a socket per client; for each loop its wake-up
// eventfd, a connection accepted only to be refused, and the device opened
// for a request; the device opened for the safe outputs; and with a `bus`,
// its port and the eventfd that wakes it.
int descriptors_needed(int max_clients, int loops, bool bus);

// Raises the soft limit on open files (RLIMIT_NOFILE) to fit those open now
// and descriptors_needed(), within the hard limit. False with a message
// naming both numbers when the hard limit is too low.
bool fit_file_limit(int max_clients, int loops, bool bus, char *message, std::size_t size);

} // namespace modbusd

#endif
