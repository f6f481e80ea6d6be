// The watcher's reads of its inputs, inside the library: one open of the node
// (close-on-exec, unlike the one-shot device calls) for one or several
// inputs, one request per input, each reading stamped as it is made.
#ifndef DIO_INPUT_SCAN_H
#define DIO_INPUT_SCAN_H

#include "watch_rule.h"

namespace dio {

// Reads inputs ports[0 .. count - 1] through one open and one close of the
// node; a failed open fails every reading with its errno.
void scan_inputs(const int *ports, int count, InputReading *readings);

// CLOCK_MONOTONIC in nanoseconds.
uint64_t monotonic_ns();

} // namespace dio

#endif
