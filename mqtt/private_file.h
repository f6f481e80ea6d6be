// Files of secrets (the broker's password, the client certificate's key):
// opened only once they are known to be regular files that neither their
// group nor others can read.
#ifndef MQTT_PRIVATE_FILE_H
#define MQTT_PRIVATE_FILE_H

#include <cstddef>

namespace mqtt {

// A descriptor open for reading on `path`, and its permission bits in
// `mode`; -1 with the reason in `why` (one phrase, without the path): the
// error from open, not a regular file, or readable by its group or others.
int open_private(const char *path, unsigned *mode, char *why, std::size_t size);

} // namespace mqtt

#endif
