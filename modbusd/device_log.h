// The device as the server calls it: the DIO library's calls, and one log
// line each time the device starts failing, fails for another reason, or
// works again, so that a fault such as a service user outside group dio reads
// plainly in the journal instead of as exception 04 alone.
#ifndef MODBUSD_DEVICE_LOG_H
#define MODBUSD_DEVICE_LOG_H

#include "protocol.h"

namespace modbusd {

// The library's calls with the logging; for any number of threads.
Device logged_device();

} // namespace modbusd

#endif
