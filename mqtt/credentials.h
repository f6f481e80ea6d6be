// The broker's user name and password, from a file of the owner's alone:
// never from the command line or the environment, where other users and
// process listings see them.
#ifndef MQTT_CREDENTIALS_H
#define MQTT_CREDENTIALS_H

#include <cstddef>

namespace mqtt {

constexpr std::size_t kMaxCredentialSize = 256;

struct Credentials {
    char user[kMaxCredentialSize + 1] = {};
    char password[kMaxCredentialSize + 1] = {};
};

// Reads "USER\nPASSWORD\n" (the last newline optional; a carriage return
// before a newline is dropped). Returns true, or false with the reason in
// `message` (one line, naming the file): the file cannot be read, is not a
// regular file, can be read or written by its group or others, or is not
// two lines.
bool read_credentials(const char *path, Credentials *out, char *message, std::size_t size);

// Overwrites both fields, so the password does not stay in memory.
void forget(Credentials *credentials);

} // namespace mqtt

#endif
