// A serial port is a pseudo-terminal: the program holds its master side,
// and the other end, named in "<node>.tty", is where a simulated device
// attaches. One pair per port and process, held until exit, so a device
// stays attached while the program closes and opens the port again.
#include "sim.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace iosim {

namespace {

// Guarded by the state lock.
std::array<int, kNodeCount> held{-1, -1, -1, -1, -1};
std::array<char[32], kNodeCount> other_end{};

long raw_ioctl(int fd, unsigned long request, void *arg) {
    return ::syscall(SYS_ioctl, fd, request, arg);
}

bool read_text(const char *name, char *text, std::size_t size) {
    char path[4096];
    if (!state_path(path, sizeof path, name)) {
        return false;
    }
    const int fd = raw_open(path, O_RDONLY, 0);
    if (fd < 0) {
        return false;
    }
    const ssize_t got = ::read(fd, text, size - 1);
    raw_close(fd);
    text[got > 0 ? got : 0] = '\0';
    return got > 0;
}

// The process named in a "<node>.tty" file, when it still runs.
bool owner_alive(const char *text) {
    const char *space = nullptr;
    for (const char *at = text; *at != '\0'; ++at) {
        if (*at == ' ') {
            space = at;
        }
    }
    const long pid = space != nullptr ? std::strtol(space + 1, nullptr, 10) : 0;
    return pid > 0 && pid != getpid() &&
           (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

void write_text(const char *name, const char *text, std::size_t size, int flags) {
    char path[4096];
    if (!state_path(path, sizeof path, name)) {
        return;
    }
    const int fd = raw_open(path, O_WRONLY | O_CREAT | flags, 0644);
    if (fd < 0) {
        return;
    }
    while (size > 0) {
        const ssize_t written = ::write(fd, text, size);
        if (written <= 0) {
            break;
        }
        text += written;
        size -= static_cast<std::size_t>(written);
    }
    raw_close(fd);
}

// The other end is named for the first process that opens the port while
// no other running process holds it.
void publish(int node) {
    char name[32];
    char text[64];
    std::snprintf(name, sizeof name, "%s.tty", node_name(node));
    if (read_text(name, text, sizeof text) && owner_alive(text)) {
        return;
    }
    const int size =
        std::snprintf(text, sizeof text, "%s %d\n", other_end[static_cast<std::size_t>(node)],
                      static_cast<int>(getpid()));
    write_text(name, text, static_cast<std::size_t>(size), O_TRUNC);
}

int make_pair(int node) {
    const int master = raw_open("/dev/ptmx", O_RDWR | O_NOCTTY, 0);
    int unlock = 0;
    unsigned number = 0;
    if (master < 0 || raw_ioctl(master, TIOCSPTLCK, &unlock) != 0 ||
        raw_ioctl(master, TIOCGPTN, &number) != 0) {
        if (master >= 0) {
            raw_close(master);
        }
        return -1;
    }
    std::snprintf(other_end[static_cast<std::size_t>(node)], sizeof other_end[0], "/dev/pts/%u",
                  number);
    // Raw from the start, as a line is: bytes pass unchanged and nothing
    // echoes back, until the program or the device chooses otherwise.
    termios settings{};
    if (tcgetattr(master, &settings) == 0) {
        cfmakeraw(&settings);
        tcsetattr(master, TCSANOW, &settings);
    }
    held[static_cast<std::size_t>(node)] = master;
    publish(node);
    return master;
}

// What the program wrote that no device took lands in "<node>.tx".
void keep_unread(int node) {
    const int fd =
        raw_open(other_end[static_cast<std::size_t>(node)], O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0) {
        return;
    }
    termios settings{};
    if (tcgetattr(fd, &settings) == 0) {
        cfmakeraw(&settings);
        tcsetattr(fd, TCSANOW, &settings);
    }
    char name[32];
    std::snprintf(name, sizeof name, "%s.tx", node_name(node));
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
        write_text(name, buffer, static_cast<std::size_t>(got), O_APPEND);
    }
    raw_close(fd);
}

} // namespace

int pty_descriptor(int node, int flags) {
    const std::size_t at = static_cast<std::size_t>(node);
    const int master = held[at] >= 0 ? held[at] : make_pair(node);
    if (master < 0) {
        return -1;
    }
    // Every descriptor of a port shares the one open master, and so its
    // status flags: the latest open sets them.
    const long status = ::syscall(SYS_fcntl, master, F_GETFL);
    ::syscall(SYS_fcntl, master, F_SETFL, (status & ~O_NONBLOCK) | (flags & O_NONBLOCK));
    // Close-on-exec exactly when the program asked, as for a real node.
    return raw_dup(master, 0, (flags & O_CLOEXEC) != 0);
}

long pty_request(int fd, unsigned long request, void *arg) {
    return raw_ioctl(fd, request, arg);
}

void pty_finish() {
    for (int node = kTtyQ0; node < kNodeCount; ++node) {
        const std::size_t at = static_cast<std::size_t>(node);
        if (held[at] < 0) {
            continue;
        }
        keep_unread(node);
        char name[32];
        char text[64];
        std::snprintf(name, sizeof name, "%s.tty", node_name(node));
        char path[4096];
        if (read_text(name, text, sizeof text) && !owner_alive(text) &&
            state_path(path, sizeof path, name)) {
            ::unlink(path); // ours: its pair ends with this process
        }
        raw_close(held[at]);
        held[at] = -1;
    }
}

} // namespace iosim
