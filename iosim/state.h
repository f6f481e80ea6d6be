// The simulator's state directory, as iosim reads and changes it.
#ifndef IOSIM_STATE_H
#define IOSIM_STATE_H

#include <cstdint>

namespace iosim_cli {

// Replaces a state file whole (written under a scratch name, then renamed),
// so no reader ever sees it half-written. False with errno set on failure.
bool write_state(const char *dir, const char *name, const char *text);

// Reads a number from a state file; `fallback` when it does not exist.
// False when it exists but cannot be read as a number.
bool read_state(const char *dir, const char *name, int64_t fallback, int64_t *value);

bool remove_state(const char *dir, const char *name);

// Removes a directory of plain files, as `iosim run` made it.
void remove_directory(const char *dir);

} // namespace iosim_cli

#endif
