// The emulated ports' lock files. A program that holds a serial port marks
// it the UUCP way, with "/run/lock/LCK..ttyQ1", often made from a scratch
// file beside it ("/run/lock/LCK..ttyQ1.PID.tmp"). For the emulated ports
// both live in the state directory instead: a simulated program never
// touches the machine's lock directory, and programs on different state
// directories never see each other's locks.
#include "sim.h"

#include <cerrno>
#include <cstring>

namespace iosim {

namespace {

constexpr char kLockDir[] = "/run/lock/";
constexpr char kLockPrefix[] = "LCK..";

bool digits_then(const char *text, const char *rest) {
    const char *end = text;
    while (*end >= '0' && *end <= '9') {
        ++end;
    }
    return end != text && std::strcmp(end, rest) == 0;
}

// The port a lock file's name is for: "LCK..ttyQN", or its scratch name
// "LCK..ttyQN.DIGITS.tmp".
int port_named(const char *name) {
    if (std::strncmp(name, kLockPrefix, sizeof kLockPrefix - 1) != 0) {
        return kNoNode;
    }
    const char *port = name + sizeof kLockPrefix - 1;
    for (int node = kTtyQ0; node < kNodeCount; ++node) {
        const std::size_t length = std::strlen(node_name(node));
        if (std::strncmp(port, node_name(node), length) == 0 &&
            (port[length] == '\0' ||
             (port[length] == '.' && digits_then(port + length + 1, ".tmp")))) {
            return node;
        }
    }
    return kNoNode;
}

} // namespace

int lock_file_of(const char *path, char *redirected, std::size_t size) {
    if (path == nullptr || !active() || std::strncmp(path, kLockDir, sizeof kLockDir - 1) != 0) {
        return kNoNode;
    }
    const char *name = path + sizeof kLockDir - 1;
    const int node = port_named(name);
    return node != kNoNode && state_path(redirected, size, name) ? node : kNoNode;
}

int lock_refusal(int node, bool writes) {
    return writes && switch_on(node, "lock-denied") ? EACCES : 0;
}

void log_lock_call(const char *call, int error) {
    const StateLock lock;
    if (error != 0) {
        log_line("%s -> %s", call, errno_name(error));
    } else {
        log_line("%s", call);
    }
}

} // namespace iosim
