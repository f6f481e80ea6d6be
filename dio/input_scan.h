// The watcher's read of several inputs at once, inside the library: one open
// of the node for a whole poll cycle, one request per input.
#ifndef DIO_INPUT_SCAN_H
#define DIO_INPUT_SCAN_H

namespace dio {

// What one input read gave: `error` 0 and the driver's `level`, or the errno
// of the failed open or request.
struct InputReading {
    int error;
    int level;
};

// Reads inputs ports[0 .. count - 1] through one open and one close of the
// node; a failed open fails every reading with its errno.
void scan_inputs(const int *ports, int count, InputReading *readings);

} // namespace dio

#endif
