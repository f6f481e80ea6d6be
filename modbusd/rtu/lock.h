// The bus's port held by this server alone, as serial programs on Linux
// hold theirs: the UUCP lock file /run/lock/LCK..NAME (NAME the basename of
// the device's real path) holding the holder's pid, in the HDB format
// ("%10d\n"). A second program that honours it leaves the bus alone.
#ifndef MODBUSD_RTU_LOCK_H
#define MODBUSD_RTU_LOCK_H

#include <climits>
#include <cstddef>

namespace modbusd {

class PortLock {
  public:
    PortLock() = default;
    ~PortLock(); // removes the lock file, if this process holds it
    PortLock(const PortLock &) = delete;
    PortLock &operator=(const PortLock &) = delete;

    // Takes the lock of `device` for this process, over a stale lock (its
    // process gone, or its content garbled) or one with this process's pid.
    // False with a message naming the device, and the process that holds
    // it or why the lock cannot be had; nothing is left behind.
    bool take(const char *device, char *message, std::size_t size);

  private:
    bool link_scratch(const char *scratch, const char *device, char *message,
                      std::size_t size) const;

    int fd_ = -1; // the lock file, kept open and flock'ed while held
    char path_[PATH_MAX] = {};
};

} // namespace modbusd

#endif
