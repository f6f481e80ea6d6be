// The simulated state: small text files in the directory named by IOSIM_DIR.
#include "sim.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace iosim {

namespace {

constexpr std::size_t kMaxDir = 3000;

// Threads of one process share a descriptor table, so flock alone does not
// exclude them from each other; this mutex does.
pthread_mutex_t process_lock = PTHREAD_MUTEX_INITIALIZER;

// A child forked while another thread is inside the simulator would inherit
// the lock taken and wait on it for ever: the lock is held across a fork.
void lock_for_fork() {
    pthread_mutex_lock(&process_lock);
}
void unlock_after_fork() {
    pthread_mutex_unlock(&process_lock);
}
[[maybe_unused]] const int fork_handlers =
    pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);

const char *state_dir() {
    const char *dir = std::getenv("IOSIM_DIR");
    return dir != nullptr && dir[0] != '\0' && std::strlen(dir) < kMaxDir ? dir : nullptr;
}

void write_all(int fd, const char *text, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, text, size);
        if (written <= 0) {
            return;
        }
        text += written;
        size -= static_cast<std::size_t>(written);
    }
}

} // namespace

int raw_open_inheritable(const char *path, int flags, unsigned mode) {
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

int raw_open_low(const char *path, int flags, unsigned mode) {
    return raw_open_inheritable(path, flags | O_CLOEXEC, mode);
}

// The simulator's own files keep off descriptors 0 to 2, so an emulated node
// takes the number a real one would when a standard stream is closed.
int raw_open(const char *path, int flags, unsigned mode) {
    const int fd = raw_open_low(path, flags, mode);
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = raw_dup(fd, STDERR_FILENO + 1, true);
    raw_close(fd);
    return moved;
}

int raw_close(int fd) {
    return static_cast<int>(::syscall(SYS_close, fd));
}

int raw_dup(int fd, int lowest, bool cloexec) {
    return static_cast<int>(::syscall(SYS_fcntl, fd, cloexec ? F_DUPFD_CLOEXEC : F_DUPFD, lowest));
}

bool active() {
    return state_dir() != nullptr;
}

bool state_path(char *out, std::size_t size, const char *name) {
    const char *dir = state_dir();
    if (dir == nullptr) {
        return false;
    }
    const int length = std::snprintf(out, size, "%s/%s", dir, name);
    return length > 0 && static_cast<std::size_t>(length) < size;
}

bool switch_on(int node, const char *what) {
    char name[64];
    char path[4096];
    std::snprintf(name, sizeof name, "%s.%s", node_name(node), what);
    return state_path(path, sizeof path, name) && ::access(path, F_OK) == 0;
}

namespace {

// The last value read from each state file, by name: what a file caught
// empty in the middle of a rewrite reads as. Guarded by the state lock.
struct Remembered {
    char name[24]; // cppcheck-suppress unusedStructMember ; read and written through memory_of
    long value;
    bool known; // a value has been read
};
std::array<Remembered, 16> remembered{};

Remembered *memory_of(const char *name) {
    for (auto &entry : remembered) {
        if (std::strcmp(entry.name, name) == 0) {
            return &entry;
        }
        if (entry.name[0] == '\0' && std::strlen(name) < sizeof entry.name) {
            std::snprintf(entry.name, sizeof entry.name, "%s", name);
            return &entry;
        }
    }
    return nullptr;
}

enum class Read { missing, unreadable, value };

Read read_once(const char *path, long *value) {
    const int fd = raw_open(path, O_RDONLY, 0);
    if (fd < 0) {
        return errno == ENOENT ? Read::missing : Read::unreadable;
    }
    char text[32] = {};
    const ssize_t size = ::read(fd, text, sizeof text - 1);
    raw_close(fd);
    char *end = nullptr;
    const long parsed = size > 0 ? std::strtol(text, &end, 0) : 0;
    if (size <= 0 || end == text) {
        return Read::unreadable;
    }
    *value = parsed;
    return Read::value;
}

} // namespace

long read_number(const char *name, long fallback) {
    char path[4096];
    if (!state_path(path, sizeof path, name)) {
        return fallback;
    }
    Remembered *memory = memory_of(name);
    // A shell's "echo 1 > file" empties the file before it writes: an empty
    // or unparsable file is read again for up to 100 ms (a loaded machine
    // can hold the writer between its two steps that long), then taken as
    // the value it held before, never as a value of its own.
    long pause_ns = 50000;
    for (long waited_ns = 0; waited_ns < 100000000L; waited_ns += pause_ns) {
        long value = 0;
        switch (read_once(path, &value)) {
        case Read::missing:
            return fallback;
        case Read::value:
            if (memory != nullptr) {
                memory->value = value;
                memory->known = true;
            }
            return value;
        case Read::unreadable:
            break;
        }
        pause_ns = std::min(pause_ns * 2, 1000000L);
        const timespec pause{0, pause_ns};
        nanosleep(&pause, nullptr);
    }
    return memory != nullptr && memory->known ? memory->value : fallback;
}

int read_numbers(const char *name, long long *values, int count) {
    char path[4096];
    if (!state_path(path, sizeof path, name)) {
        return 0;
    }
    const int fd = raw_open(path, O_RDONLY, 0);
    if (fd < 0) {
        return 0;
    }
    char text[256] = {};
    const ssize_t size = ::read(fd, text, sizeof text - 1);
    raw_close(fd);
    int found = 0;
    const char *at = text;
    while (size > 0 && found < count) {
        char *end = nullptr;
        const long long value = std::strtoll(at, &end, 10);
        if (end == at) {
            break;
        }
        values[found++] = value;
        at = end;
    }
    return found;
}

// Written whole under a scratch name and renamed into place, so no reader
// ever sees the file half-written.
void write_number(const char *name, long value) {
    char path[4096];
    char scratch_name[64];
    char scratch[4096];
    std::snprintf(scratch_name, sizeof scratch_name, ".%s.sim-%d", name,
                  static_cast<int>(getpid()));
    if (!state_path(path, sizeof path, name) ||
        !state_path(scratch, sizeof scratch, scratch_name)) {
        return;
    }
    const int fd = raw_open(scratch, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return;
    }
    char text[32];
    const int size = std::snprintf(text, sizeof text, "%ld\n", value);
    write_all(fd, text, static_cast<std::size_t>(size));
    raw_close(fd);
    if (::rename(scratch, path) != 0) {
        ::unlink(scratch);
    }
}

StateLock::StateLock() : fd_(-1) {
    pthread_mutex_lock(&process_lock);
    char path[4096];
    if (state_path(path, sizeof path, "lock")) {
        fd_ = raw_open(path, O_RDWR | O_CREAT, 0644);
    }
    if (fd_ >= 0) {
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

StateLock::~StateLock() {
    if (fd_ >= 0) {
        raw_close(fd_); // drops the flock
    }
    pthread_mutex_unlock(&process_lock);
}

void log_line(const char *format, ...) {
    char path[4096];
    // A file "nolog" turns the log off, for long runs that would only grow it.
    if (!state_path(path, sizeof path, "nolog") || ::access(path, F_OK) == 0 ||
        !state_path(path, sizeof path, "log")) {
        return;
    }
    char line[512];
    va_list args;
    va_start(args, format);
    const int size = std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (size < 0) {
        return;
    }
    std::size_t length = std::strlen(line);
    line[length++] = '\n';
    // One append per line keeps lines whole when processes log at once.
    const int fd = raw_open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) {
        return;
    }
    // IOSIM_LOG_LIMIT caps the log's size in bytes: a watching program polls
    // thousands of times a second.
    const char *limit = std::getenv("IOSIM_LOG_LIMIT");
    struct stat status {};
    if (limit == nullptr ||
        (::fstat(fd, &status) == 0 && static_cast<unsigned long long>(status.st_size) + length <=
                                          std::strtoull(limit, nullptr, 10))) {
        write_all(fd, line, length);
    }
    raw_close(fd);
}

const char *errno_name(int error) {
    switch (error) {
    case 0:
        return "0";
    case ENOENT:
        return "ENOENT";
    case EACCES:
        return "EACCES";
    case EIO:
        return "EIO";
    case EINVAL:
        return "EINVAL";
    case ENOTTY:
        return "ENOTTY";
    case EMFILE:
        return "EMFILE";
    case EBADF:
        return "EBADF";
    case EFAULT:
        return "EFAULT";
    case EEXIST:
        return "EEXIST";
    case EPERM:
        return "EPERM";
    default:
        return "E?";
    }
}

} // namespace iosim
