#include "rtu/lock.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace modbusd {

namespace {

constexpr char kLockDir[] = "/run/lock";
// Looks at the lock, while stale ones are taken over or another server
// takes one over, before it is given up as changing under our feet.
constexpr int kAttempts = 100;
constexpr long kChangingPauseNs = 10000000;

// The refusal, naming the device.
void say(char *message, std::size_t size, const char *device, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// What the lock file found under the lock's name turned out to be.
enum class Found { held, stale, vanished, changing, unreadable, unremovable };

bool lock_path(const char *device, char *out, std::size_t size) {
    char real[PATH_MAX];
    // A port's other names (/dev/serial/by-id/...) lead to one lock.
    const char *path = realpath(device, real) != nullptr ? real : device;
    const char *slash = std::strrchr(path, '/');
    const int length =
        std::snprintf(out, size, "%s/LCK..%s", kLockDir, slash != nullptr ? slash + 1 : path);
    return length > 0 && static_cast<std::size_t>(length) < size;
}

// The pid in a lock file: digits between blanks, the HDB format's among
// them; 0 when the content is anything else.
pid_t pid_in(const char *text, std::size_t size) {
    std::size_t at = 0;
    while (at < size && text[at] == ' ') {
        ++at;
    }
    long long pid = 0;
    std::size_t digits = 0;
    for (; at < size && digits < 10 && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
        pid = pid * 10 + (text[at] - '0');
    }
    while (at < size && (text[at] == ' ' || text[at] == '\n')) {
        ++at;
    }
    return digits > 0 && at == size && pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

// Another user's process, which we may not signal (EPERM), runs too.
bool running(pid_t pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

// The lock's content; -1 when it cannot be read, `size` when it is longer.
ssize_t read_lock(int fd, char *text, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t part = read(fd, text + got, size - got);
        if (part < 0 && errno == EINTR) {
            continue;
        }
        if (part < 0) {
            return -1;
        }
        if (part == 0) {
            break;
        }
        got += static_cast<std::size_t>(part);
    }
    return static_cast<ssize_t>(got);
}

// `fd` is still the file under the lock's name.
bool still_named(int fd, const char *path) {
    const int named = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat held {};
    struct stat now {};
    const bool same = named >= 0 && fstat(fd, &held) == 0 && fstat(named, &now) == 0 &&
                      held.st_dev == now.st_dev && held.st_ino == now.st_ino;
    if (named >= 0) {
        close(named);
    }
    return same;
}

// Judges the open lock file `fd` and removes it when stale. Another server
// keeps its lock flock'ed while it runs, so of two servers taking over one
// stale lock only one judges it at a time, and the name is checked to
// still be that file: neither removes the lock the other has just made.
Found judge_open(int fd, const char *path, pid_t *holder) {
    char text[32];
    const ssize_t size = read_lock(fd, text, sizeof text);
    if (size < 0) {
        return Found::unreadable;
    }
    *holder =
        size < static_cast<ssize_t>(sizeof text) ? pid_in(text, static_cast<std::size_t>(size)) : 0;
    const bool running_holder = *holder > 0 && *holder != getpid() && running(*holder);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // A server holds it, or is taking a stale one over at this moment.
        if (errno != EWOULDBLOCK) {
            return Found::unreadable;
        }
        return running_holder ? Found::held : Found::changing;
    }
    if (!still_named(fd, path)) {
        return Found::vanished;
    }
    if (running_holder) {
        return Found::held;
    }
    if (unlink(path) != 0 && errno != ENOENT) {
        return Found::unremovable;
    }
    return Found::stale;
}

Found judge(const char *path, pid_t *holder) {
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? Found::vanished : Found::unreadable;
    }
    const Found found = judge_open(fd, path, holder);
    const int error = errno;
    close(fd); // once a stale lock is removed: the flock held until then
    errno = error;
    return found;
}

// The new lock under a scratch name, flock'ed before it is linked to the
// lock's name, so that it is never seen unlocked or half-written.
int write_scratch(const char *scratch) {
    int fd = open(scratch, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST && unlink(scratch) == 0) { // left by an earlier process
        fd = open(scratch, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        return -1;
    }
    char text[16];
    const int size = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    const ssize_t written = write(fd, text, static_cast<std::size_t>(size));
    // Readable by every program that judges the lock, whatever the umask.
    if (written != size || fchmod(fd, 0644) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = written >= 0 && written != size ? EIO : errno;
        close(fd);
        unlink(scratch);
        errno = error;
        return -1;
    }
    return fd;
}

void say(char *message, std::size_t size, const char *device, const char *format, ...) {
    const int prefix = std::snprintf(message, size, "lineio-modbusd: --rtu '%s': ", device);
    if (prefix < 0 || static_cast<std::size_t>(prefix) >= size) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(message + prefix, size - static_cast<std::size_t>(prefix), format, args);
    va_end(args);
}

} // namespace

PortLock::~PortLock() {
    if (fd_ < 0) {
        return;
    }
    if (still_named(fd_, path_)) {
        unlink(path_);
    }
    close(fd_);
}

bool PortLock::take(const char *device, char *message, std::size_t size) {
    if (!lock_path(device, path_, sizeof path_)) {
        say(message, size, device, "name too long for its lock in %s", kLockDir);
        return false;
    }
    char scratch[PATH_MAX + 32];
    std::snprintf(scratch, sizeof scratch, "%s.%d.tmp", path_, static_cast<int>(getpid()));
    const int fd = write_scratch(scratch);
    if (fd < 0) {
        say(message, size, device, "cannot write the lock %s: %s", path_, std::strerror(errno));
        return false;
    }
    const bool linked = link_scratch(scratch, device, message, size);
    unlink(scratch);
    if (!linked) {
        close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

// Links the scratch file to the lock's name, over stale locks.
bool PortLock::link_scratch(const char *scratch, const char *device, char *message,
                            std::size_t size) const {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (link(scratch, path_) == 0) {
            return true;
        }
        if (errno != EEXIST) {
            say(message, size, device, "cannot write the lock %s: %s", path_, std::strerror(errno));
            return false;
        }
        pid_t holder = 0;
        switch (judge(path_, &holder)) {
        case Found::stale:
        case Found::vanished:
            break;
        case Found::changing: {
            const timespec pause{0, kChangingPauseNs};
            nanosleep(&pause, nullptr);
            break;
        }
        case Found::held:
            say(message, size, device, "in use by process %d (%s)", static_cast<int>(holder),
                path_);
            return false;
        case Found::unreadable:
            say(message, size, device, "cannot read the lock %s: %s", path_, std::strerror(errno));
            return false;
        case Found::unremovable:
            say(message, size, device, "cannot remove the stale lock %s: %s", path_,
                std::strerror(errno));
            return false;
        }
    }
    say(message, size, device, "its lock %s keeps changing", path_);
    return false;
}

} // namespace modbusd
