// The emulated nodes and the descriptors handed out for them.
#include "iosim.h"
#include "sim.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace iosim {

namespace {

constexpr std::array<const char *, kNodeCount> kPaths{"/dev/dio", "/dev/ttyQ0", "/dev/ttyQ1",
                                                      "/dev/ttyQ2", "/dev/ttyQ3"};
constexpr std::array<const char *, kNodeCount> kNames{"dio", "ttyQ0", "ttyQ1", "ttyQ2", "ttyQ3"};

struct Slot {
    int fd = -1;
    int node = kNoNode;
};

// Emulated descriptors are real descriptors, so their numbers are unique in
// the process: the DIO device's of a file "dio.tx" in the state directory,
// where whatever a program writes into it lands; a serial port's of its
// pseudo-terminal.
std::array<Slot, 64> slots;
pthread_mutex_t slots_lock = PTHREAD_MUTEX_INITIALIZER;
bool opened_any = false;
unsigned long requests = 0; // atomic access only

class SlotsGuard {
  public:
    SlotsGuard() { pthread_mutex_lock(&slots_lock); }
    ~SlotsGuard() { pthread_mutex_unlock(&slots_lock); }
    SlotsGuard(const SlotsGuard &) = delete;
    SlotsGuard &operator=(const SlotsGuard &) = delete;
};

int open_refusal(int node, int flags) {
    if (switch_on(node, "missing")) {
        return ENOENT;
    }
    if (switch_on(node, "denied") ||
        ((flags & O_NONBLOCK) != 0 && switch_on(node, "denied-nonblock"))) {
        return EACCES;
    }
    return 0;
}

// A file "<node>.hold-open" naming a thread (its gettid) makes that thread's
// next open of the node a slow one: the file is renamed "<node>.open-held",
// and the open waits until that file is removed. Outside the state lock, so
// the other threads' and processes' calls go on meanwhile.
void hold_open(int node) {
    char name[64];
    char held_name[64];
    char path[4096];
    char held[4096];
    std::snprintf(name, sizeof name, "%s.hold-open", node_name(node));
    std::snprintf(held_name, sizeof held_name, "%s.open-held", node_name(node));
    long long thread = 0;
    if (read_numbers(name, &thread, 1) != 1 || thread != ::gettid() ||
        !state_path(path, sizeof path, name) || !state_path(held, sizeof held, held_name) ||
        ::rename(path, held) != 0) {
        return;
    }
    const timespec pause{0, 1000000};
    while (::access(held, F_OK) == 0) {
        nanosleep(&pause, nullptr);
    }
}

// The backing descriptor is close-on-exec exactly when the program asked for
// it, so a program started meanwhile inherits what it would from a real node.
int open_backing(int node, int flags) {
    char name[64];
    char path[4096];
    std::snprintf(name, sizeof name, "%s.tx", node_name(node));
    if (!state_path(path, sizeof path, name)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return raw_open_inheritable(path, O_RDWR | O_CREAT | O_APPEND | (flags & O_CLOEXEC), 0644);
}

// Records `fd` as a descriptor of `node`; closes it when no slot is free.
int add_slot(int fd, int node) {
    const SlotsGuard guard;
    auto *free = std::find_if(slots.begin(), slots.end(), [](const Slot &s) { return s.fd < 0; });
    if (free == slots.end()) {
        raw_close(fd);
        return -EMFILE;
    }
    *free = {fd, node};
    opened_any = true;
    return fd;
}

int take_slot(int node, int flags) {
    const int fd = node == kDio ? open_backing(node, flags) : pty_descriptor(node, flags);
    // The real reason: a state directory removed is not a lack of descriptors.
    if (fd < 0) {
        return errno > 0 ? -errno : -EMFILE;
    }
    return add_slot(fd, node);
}

__attribute__((destructor)) void report_at_exit() {
    if (opened_any) {
        const StateLock lock;
        pty_finish();
        log_line("exit open=%d", iosim_open_count());
    }
}

} // namespace

void describe_flags(int flags, char *out, std::size_t size) {
    static constexpr struct {
        int bit;
        const char *name;
    } kBits[] = {{O_CREAT, "O_CREAT"},      {O_EXCL, "O_EXCL"},       {O_NOCTTY, "O_NOCTTY"},
                 {O_TRUNC, "O_TRUNC"},      {O_APPEND, "O_APPEND"},   {O_NONBLOCK, "O_NONBLOCK"},
                 {O_SYNC, "O_SYNC"},        {O_CLOEXEC, "O_CLOEXEC"}, {O_DIRECTORY, "O_DIRECTORY"},
                 {O_NOFOLLOW, "O_NOFOLLOW"}};
    const int mode = flags & O_ACCMODE;
    std::size_t used = static_cast<std::size_t>(std::snprintf(out, size, "%s",
                                                              mode == O_RDONLY   ? "O_RDONLY"
                                                              : mode == O_WRONLY ? "O_WRONLY"
                                                              : mode == O_RDWR   ? "O_RDWR"
                                                                                 : "O_ACCMODE"));
    int rest = flags & ~O_ACCMODE;
    for (const auto &bit : kBits) {
        if ((rest & bit.bit) == bit.bit && used < size) {
            used +=
                static_cast<std::size_t>(std::snprintf(out + used, size - used, "|%s", bit.name));
            rest &= ~bit.bit;
        }
    }
    if (rest != 0 && used < size) {
        std::snprintf(out + used, size - used, "|0x%x", static_cast<unsigned>(rest));
    }
}

const char *node_path(int node) {
    // cppcheck-suppress CastIntegerToAddressAtReturn ; it takes std::array's element for an integer
    return kPaths[static_cast<std::size_t>(node)];
}

const char *node_name(int node) {
    // cppcheck-suppress CastIntegerToAddressAtReturn ; as above
    return kNames[static_cast<std::size_t>(node)];
}

int node_of(const char *path) {
    if (path == nullptr || !active()) {
        return kNoNode;
    }
    for (int node = 0; node < kNodeCount; ++node) {
        if (std::strcmp(path, node_path(node)) == 0) {
            return node;
        }
    }
    return kNoNode;
}

int emulated_open(int node, int flags) {
    char described[160];
    describe_flags(flags, described, sizeof described);
    hold_open(node);
    const StateLock lock;
    int error = open_refusal(node, flags);
    const int fd = error == 0 ? take_slot(node, flags) : -1;
    if (fd < 0 && error == 0) {
        error = -fd;
    }
    if (error != 0) {
        log_line("open %s %s -> %s", node_path(node), described, errno_name(error));
        errno = error;
        return -1;
    }
    log_line("open %s %s", node_path(node), described);
    return fd;
}

int emulated_node(int fd) {
    if (fd < 0) {
        return kNoNode;
    }
    const SlotsGuard guard;
    const auto *slot =
        std::find_if(slots.begin(), slots.end(), [fd](const Slot &s) { return s.fd == fd; });
    return slot != slots.end() ? slot->node : kNoNode;
}

int emulated_ioctl(int fd, unsigned long request, void *arg) {
    __atomic_add_fetch(&requests, 1, __ATOMIC_RELAXED);
    const int node = emulated_node(fd);
    if (node == kNoNode) { // closed by another thread since the caller looked
        errno = EBADF;
        return -1;
    }
    const StateLock lock;
    if (node != kDio && !serial_own_request(request)) {
        return pass_to_terminal(fd, node, request, arg);
    }
    const int error = node == kDio ? dio_request(request, arg) : serial_request(node, request, arg);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

int emulated_dup(int fd, int lowest, bool cloexec) {
    const int node = emulated_node(fd);
    const int copy = raw_dup(fd, lowest, cloexec);
    if (node == kNoNode || copy < 0) {
        if (copy >= 0) {
            raw_close(copy);
        }
        errno = node == kNoNode ? EBADF : EMFILE;
        return -1;
    }
    const int added = add_slot(copy, node);
    const StateLock lock;
    if (added < 0) {
        log_line("dup %s -> EMFILE", node_path(node));
        errno = EMFILE;
        return -1;
    }
    log_line("dup %s", node_path(node));
    return added;
}

int emulated_close(int fd) {
    int node = kNoNode;
    {
        const SlotsGuard guard;
        for (auto &slot : slots) {
            if (slot.fd == fd) {
                node = slot.node;
                slot = Slot{};
            }
        }
    }
    if (node == kNoNode) { // closed by another thread since the caller looked
        errno = EBADF;
        return -1;
    }
    raw_close(fd);
    const StateLock lock;
    log_line("close %s", node_path(node));
    return 0;
}

} // namespace iosim

extern "C" int iosim_open_count(void) {
    const iosim::SlotsGuard guard;
    return static_cast<int>(std::count_if(iosim::slots.begin(), iosim::slots.end(),
                                          [](const iosim::Slot &s) { return s.fd >= 0; }));
}

extern "C" unsigned long iosim_request_count(void) {
    return __atomic_load_n(&iosim::requests, __ATOMIC_RELAXED);
}
