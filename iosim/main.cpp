// iosim: drive the device simulator from the shell, and run programs under it.
#include "command.h"
#include "state.h"

#include "common/processes.h"
#include "common/stop.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace iosim_cli;

constexpr int kUsage = 2;
constexpr int kFailed = 1;
constexpr int kCannotRun = 125;              // iosim itself failed before the command ran
constexpr const char *kLogLimit = "8388608"; // bytes kept by run --log

constexpr const char kHelp[] =
    "Usage: iosim [--state DIR] COMMAND [ARG...]\n"
    "Drive the lineio device simulator. The state directory is --state DIR or $IOSIM_DIR.\n"
    "\n"
    "  run [--state DIR] [--log] -- CMD [ARG...]  run CMD with the simulator loaded\n"
    "  input N 0|1                 set input N (1 to 4)\n"
    "  pulse N MS                  drive input N high for MS ms, then low\n"
    "  output N                    print output N's level, 0 or 1\n"
    "  serial N [CODE]             print or set serial port N's interface code (0 to 3)\n"
    "  tty N                       print the other end of serial port N's pseudo-terminal,\n"
    "                              where a simulated device attaches (while a program\n"
    "                              holds the port open)\n"
    "  fault dio|ttyQN FAULT       switch a fault on: missing, denied, refuse or odd=N\n"
    "                              (dio), denied-nonblock, refuse-get, refuse-set or\n"
    "                              lock-denied (ttyQN); none switches a node's faults off\n"
    "  log                         print the request log\n"
    "  -h, --help                  print this help and exit\n"
    "  -V, --version               print the version and exit\n";

constexpr const char *kFaults[] = {"missing",         "denied",     "refuse",     "odd",
                                   "denied-nonblock", "refuse-get", "refuse-set", "lock-denied"};
constexpr const char *kNodes[] = {"dio", "ttyQ0", "ttyQ1", "ttyQ2", "ttyQ3"};

int fail(const char *what, const char *dir) {
    std::fprintf(stderr, "iosim: %s in %s: %s\n", what, dir, std::strerror(errno));
    return kFailed;
}

bool is_directory(const char *path) {
    struct stat status {};
    return path != nullptr && path[0] != '\0' && ::stat(path, &status) == 0 &&
           S_ISDIR(status.st_mode);
}

const char *state_dir(const Command &command) {
    return command.state != nullptr ? command.state : std::getenv("IOSIM_DIR");
}

int set_input(const char *dir, int input, int level) {
    char name[24];
    std::snprintf(name, sizeof name, "dio.in%d", input - 1);
    return write_state(dir, name, level == 1 ? "1\n" : "0\n") ? 0
                                                              : fail("cannot set an input", dir);
}

int pulse(const char *dir, int input, uint64_t ms) {
    if (const int status = set_input(dir, input, 1); status != 0) {
        return status;
    }
    timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    return set_input(dir, input, 0);
}

int print_number(const char *dir, const char *name, uint64_t mask) {
    int64_t value = 0;
    if (!read_state(dir, name, 0, &value)) {
        std::fprintf(stderr, "iosim: %s/%s holds no number\n", dir, name);
        return kFailed;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(static_cast<uint64_t>(value) & mask));
    return 0;
}

int serial(const char *dir, const Command &command) {
    char name[24];
    std::snprintf(name, sizeof name, "ttyQ%d", command.number);
    if (!command.set) {
        return print_number(dir, name, 0xffffffffU);
    }
    char text[24];
    std::snprintf(text, sizeof text, "%llu\n", static_cast<unsigned long long>(command.value));
    return write_state(dir, name, text) ? 0 : fail("cannot set a serial port", dir);
}

// "ttyQN.tty" holds the other end's path and the process holding the pair.
int print_tty(const char *dir, int port) {
    char path[4096];
    std::snprintf(path, sizeof path, "%s/ttyQ%d.tty", dir, port);
    FILE *file = std::fopen(path, "r");
    char text[96] = "";
    const bool read = file != nullptr && std::fgets(text, sizeof text, file) != nullptr;
    if (file != nullptr) {
        std::fclose(file);
    }
    char *space = std::strchr(text, ' ');
    const long pid = space != nullptr ? std::strtol(space + 1, nullptr, 10) : 0;
    if (space != nullptr) {
        *space = '\0'; // the path alone
    }
    const char *end = text;
    if (!read || pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) {
        std::fprintf(stderr, "iosim: tty: ttyQ%d: no program holds the port open\n", port);
        return kFailed;
    }
    std::printf("%s\n", end);
    return 0;
}

int fault(const char *dir, const Command &command) {
    const char *node = kNodes[command.node];
    char name[48];
    if (std::strcmp(command.fault, "none") == 0) {
        for (const char *each : kFaults) {
            std::snprintf(name, sizeof name, "%s.%s", node, each);
            if (!remove_state(dir, name)) {
                return fail("cannot clear a fault", dir);
            }
        }
        return 0;
    }
    std::snprintf(name, sizeof name, "%s.%s", node, command.fault);
    char text[24] = "";
    if (std::strcmp(command.fault, "odd") == 0) {
        std::snprintf(text, sizeof text, "%lld\n", static_cast<long long>(command.odd));
    }
    return write_state(dir, name, text) ? 0 : fail("cannot switch a fault on", dir);
}

int print_log(const char *dir) {
    char path[4096];
    std::snprintf(path, sizeof path, "%s/log", dir);
    FILE *log = std::fopen(path, "r");
    if (log == nullptr) {
        return errno == ENOENT ? 0 : fail("cannot read the log", dir);
    }
    char buffer[8192];
    for (std::size_t size; (size = std::fread(buffer, 1, sizeof buffer, log)) > 0;) {
        std::fwrite(buffer, 1, size, stdout);
    }
    std::fclose(log);
    return 0;
}

// The preload library lies at the same place relative to this program in
// the build tree and in any installed prefix, moved or not.
bool find_library(char *out, std::size_t size) {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return false;
    }
    self[length] = '\0';
    char *slash = std::strrchr(self, '/');
    if (slash == nullptr) {
        return false;
    }
    *slash = '\0';
    const int written = std::snprintf(out, size, "%s/%s", self, IOSIM_LIBRARY_FROM_BIN);
    return written > 0 && static_cast<std::size_t>(written) < size && ::access(out, R_OK) == 0;
}

constexpr int kStops[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The command until it is collected, the last stop signal, and how many
// have come: each is passed on to the processes the command left running.
volatile sig_atomic_t child_pid = -1;
volatile sig_atomic_t pending_stop = 0;
volatile sig_atomic_t stops_come = 0;

// A stop asks the whole run to end: the command at once, what it leaves
// running once the command has ended.
void forward(int number) {
    if (child_pid > 0) {
        ::kill(child_pid, number);
    }
    pending_stop = number;
    stops_come = stops_come + 1;
}

// Only wakes sigsuspend.
void note_child(int /*number*/) {}

// Runs in the forked child. The command is killed when iosim ends, even
// when iosim is itself killed before it can pass a signal on, so that no
// simulated program outlives the run it belongs to.
[[noreturn]] void exec_child(const Command &command, const char *dir, const char *library,
                             pid_t parent, const sigset_t &mask) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
        _exit(kCannotRun); // iosim has already gone
    }
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    char preload[8192];
    const char *inherited = std::getenv("LD_PRELOAD");
    std::snprintf(preload, sizeof preload, "%s%s%s", library,
                  inherited != nullptr && inherited[0] != '\0' ? " " : "",
                  inherited != nullptr ? inherited : "");
    ::setenv("IOSIM_DIR", dir, 1);
    ::setenv("LD_PRELOAD", preload, 1);
    if (command.keep_log) {
        ::setenv("IOSIM_LOG_LIMIT", kLogLimit, 1);
    }
    ::execvp(command.program[0], command.program);
    const int error = errno;
    std::fprintf(stderr, "iosim: cannot run '%s': %s\n", command.program[0], std::strerror(error));
    _exit(error == ENOENT ? 127 : 126);
}

int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return kCannotRun;
        }
    }
    child_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The children a stop was passed to, until collected: each gets it once,
// since a second could end a program at once that the first lets finish.
// Past the room a child may get it again.
struct Signalled {
    pid_t parent;
    int signal;
    sig_atomic_t stop; // the count of stops when this one came
    pid_t pids[256];
    std::size_t count;
};

bool signal_child(const lineio_process *process, void *context) {
    auto &signalled = *static_cast<Signalled *>(context);
    const pid_t *end = signalled.pids + signalled.count;
    if (process->parent != signalled.parent ||
        std::find(static_cast<const pid_t *>(signalled.pids), end, process->pid) != end) {
        return true;
    }
    ::kill(process->pid, signalled.signal);
    ::kill(process->pid, SIGCONT); // a stopped process could not end
    if (signalled.count < sizeof signalled.pids / sizeof signalled.pids[0]) {
        signalled.pids[signalled.count++] = process->pid;
    }
    return true;
}

void forget_child(Signalled &signalled, pid_t pid) {
    pid_t *end = signalled.pids + signalled.count;
    pid_t *at = std::find(signalled.pids, end, pid);
    if (at != end) {
        *at = end[-1];
        --signalled.count;
    }
}

// Waits, as their subreaper, for the processes the command left running (a
// script's background job) to end, and collects them: they use the state
// directory until then. A stop signal for the run, come before or now, is
// passed on to each of them.
void wait_for_the_run() {
    struct sigaction waking {};
    waking.sa_handler = note_child;
    ::sigaction(SIGCHLD, &waking, nullptr);
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGCHLD);
    for (const int number : kStops) {
        sigaddset(&wake, number);
    }
    // Blocked but for sigsuspend, so none comes between a look and the wait.
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &wake, &before);
    sigset_t waiting = before;
    sigdelset(&waiting, SIGCHLD);
    for (const int number : kStops) {
        sigdelset(&waiting, number);
    }
    // A process adopted later, once its parent has ended, gets the stop too.
    Signalled signalled{::getpid(), 0, 0, {}, 0};
    for (;;) {
        pid_t collected = 0;
        while ((collected = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
            forget_child(signalled, collected);
        }
        if (collected < 0) {
            break; // none left
        }
        if (pending_stop != 0) {
            if (signalled.stop != stops_come) {
                signalled.signal = pending_stop;
                signalled.stop = stops_come;
                signalled.count = 0;
            }
            lineio_each_process(signal_child, &signalled);
        }
        ::sigsuspend(&waiting);
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

int run(const Command &command) {
    char library[4096];
    if (!find_library(library, sizeof library)) {
        std::fprintf(stderr, "iosim: the simulator library is not beside iosim (%s)\n",
                     IOSIM_LIBRARY_FROM_BIN);
        return kCannotRun;
    }
    if (std::strpbrk(library, " :") != nullptr) {
        std::fprintf(stderr, "iosim: cannot preload %s: its path holds a blank or a colon\n",
                     library);
        return kCannotRun;
    }
    const char *given = state_dir(command);
    char fresh[4096];
    const char *tmp = std::getenv("TMPDIR");
    std::snprintf(fresh, sizeof fresh, "%s/iosim.XXXXXX",
                  tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp");
    const char *dir = given;
    if (given == nullptr || given[0] == '\0') {
        dir = ::mkdtemp(fresh);
        if (dir == nullptr) {
            std::fprintf(stderr, "iosim: cannot make a state directory: %s\n",
                         std::strerror(errno));
            return kCannotRun;
        }
    } else if (!is_directory(given)) {
        std::fprintf(stderr, "iosim: state directory '%s' does not exist\n", given);
        return kUsage;
    }
    const bool logged =
        command.keep_log ? remove_state(dir, "nolog") : write_state(dir, "nolog", "");
    if (!logged) {
        return fail("cannot set up the log", dir);
    }
    struct sigaction forwarding {};
    forwarding.sa_handler = forward;
    // A signal ignored at start stays ignored, here and in the command.
    for (const int number : kStops) {
        if (!lineio_signal_ignored(number)) {
            ::sigaction(number, &forwarding, nullptr);
        }
    }
    const bool made = dir != given;
    // What the command leaves running comes to this process, which keeps a
    // fresh state directory until that has ended too.
    if (made) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    // Its status needs this process to collect it, whatever was inherited.
    std::signal(SIGCHLD, SIG_DFL);
    // A stop that came before child_pid is set would not reach the command.
    sigset_t stops;
    sigemptyset(&stops);
    for (const int number : kStops) {
        sigaddset(&stops, number);
    }
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &stops, &before);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        exec_child(command, dir, library, parent, before);
    }
    child_pid = pid;
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    const int status = pid < 0 ? kCannotRun : wait_child(pid);
    if (made) {
        wait_for_the_run();
        remove_directory(dir);
    }
    return status;
}

int act(const Command &command) {
    const char *dir = state_dir(command);
    if (!is_directory(dir)) {
        std::fprintf(stderr,
                     dir == nullptr || dir[0] == '\0'
                         ? "iosim: no state directory: give --state DIR or set IOSIM_DIR%s\n"
                         : "iosim: state directory '%s' does not exist\n",
                     dir == nullptr ? "" : dir);
        return kUsage;
    }
    switch (command.action) {
    case Action::input:
        return set_input(dir, command.number, command.level);
    case Action::pulse:
        return pulse(dir, command.number, command.value);
    case Action::output: {
        char name[24];
        std::snprintf(name, sizeof name, "dio.out%d", command.number - 1);
        return print_number(dir, name, ~0ULL);
    }
    case Action::serial:
        return serial(dir, command);
    case Action::tty:
        return print_tty(dir, command.number);
    case Action::fault:
        return fault(dir, command);
    case Action::log:
        return print_log(dir);
    default:
        return kUsage;
    }
}

} // namespace

int main(int argc, char **argv) {
    const Command command = parse_command(argc, argv);
    int status = 0;
    switch (command.action) {
    case Action::usage_error:
        std::fprintf(stderr, "%s\n", command.message);
        return kUsage;
    case Action::help:
        std::fputs(kHelp, stdout);
        break;
    case Action::version:
        std::fputs("iosim (lineio) " LINEIO_VERSION "\n", stdout);
        break;
    case Action::run:
        status = run(command);
        break;
    default:
        status = act(command);
        break;
    }
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "iosim: write error: %s\n", std::strerror(errno));
        return status == 0 ? kFailed : status;
    }
    return status;
}
