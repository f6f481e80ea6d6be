// The bridge: the inputs and outputs on one side, the broker link on the
// other, and one loop on the main thread that owns every way out (the stop
// signal, a broker it cannot recover from) and every change: input news from
// the watcher, the outputs' polls, pulses ending, commands, reconnection.
#ifndef MQTT_BRIDGE_H
#define MQTT_BRIDGE_H

#include "credentials.h"
#include "options.h"

namespace mqtt {

// Applies the safe outputs, then runs until `stop_fd` (a signalfd) is
// readable: returns 0. Returns 1 after a message when it cannot start, and
// after a log line when the broker refuses it for good or poll fails. On
// every way out but a failed start, running pulses end, the safe outputs are
// applied (1 when the device refused), and "offline" is published. The
// credentials (may be null) are overwritten once the client has taken them.
int run_bridge(const Config &config, Credentials *credentials, int stop_fd);

} // namespace mqtt

#endif
