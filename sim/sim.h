// Internal pieces of the simulator, shared by its translation units.
#ifndef IOSIM_SIM_H
#define IOSIM_SIM_H

#include <cstddef>

namespace iosim {

// The emulated nodes; kNoNode for every other path.
enum Node : int { kNoNode = -1, kDio = 0, kTtyQ0 = 1, kNodeCount = 5 }; // ttyQ0..ttyQ3 are 1..4

const char *node_path(int node); // "/dev/dio", "/dev/ttyQ1", ...
const char *node_name(int node); // "dio", "ttyQ1": the prefix of its state files

// State directory. All paths are built into caller-provided buffers.
bool active(); // IOSIM_DIR is set to a usable path
bool state_path(char *out, std::size_t size, const char *name);
bool switch_on(int node, const char *what); // file "<node>.<what>" exists
long read_number(const char *name, long fallback);
// Reads up to `count` whitespace-separated numbers from a state file; returns
// how many it read (0 when the file is missing).
int read_numbers(const char *name, long long *values, int count);
void write_number(const char *name, long value);

// Serialises every request across threads and processes sharing the state.
class StateLock {
  public:
    StateLock();
    ~StateLock();
    StateLock(const StateLock &) = delete;
    StateLock &operator=(const StateLock &) = delete;

  private:
    int fd_;
};

// One line appended to the log; printf-style.
void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
const char *errno_name(int error);

// The nodes and their descriptors.
int node_of(const char *path); // kNoNode when inactive or not emulated
int emulated_open(int node, int flags);
int emulated_node(int fd); // kNoNode when fd is not emulated
int emulated_ioctl(int fd, unsigned long request, void *arg);
int emulated_close(int fd);
int emulated_dup(int fd, int lowest, bool cloexec); // fcntl F_DUPFD / F_DUPFD_CLOEXEC

// "O_RDWR|O_NONBLOCK" for open's flags.
void describe_flags(int flags, char *out, std::size_t size);

// The emulated ports' lock files (sim/lock_files.cpp). The port whose lock
// file, or its scratch file, `path` names, writing the state directory's
// copy into `redirected`; kNoNode for every other path.
int lock_file_of(const char *path, char *redirected, std::size_t size);
// EACCES for a call that writes the lock directory while the port's
// "lock-denied" switch is on; else 0.
int lock_refusal(int node, bool writes);
// Logs a call on lock files as `call`, with " -> ERROR" when it failed.
void log_lock_call(const char *call, int error);

// The drivers: return 0 or an errno value.
int dio_request(unsigned long request, void *arg);
int serial_request(int node, unsigned long request, void *arg);
bool serial_own_request(unsigned long request); // the interface requests
// Any other request on a serial port goes to its pseudo-terminal, logged;
// returns what ioctl returns.
int pass_to_terminal(int fd, int node, unsigned long request, void *arg);

// The serial ports' pseudo-terminals (sim/pty.cpp), under the state lock.
int pty_descriptor(int node, int flags); // a new descriptor of the port's master, or -1
long pty_request(int fd, unsigned long request, void *arg);
void pty_finish(); // at exit: keeps what no device read, withdraws the other ends

// Raw system calls, so the simulator's own files never pass through its interposers.
int raw_open(const char *path, int flags, unsigned mode);             // never 0, 1 or 2
int raw_open_low(const char *path, int flags, unsigned mode);         // the lowest free number
int raw_open_inheritable(const char *path, int flags, unsigned mode); // as asked: O_CLOEXEC or not
int raw_close(int fd);
int raw_dup(int fd, int lowest, bool cloexec);

} // namespace iosim

#endif
