#include "runner.h"

#include "common/descriptor.h"
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pinwatch {

namespace {

constexpr const char *kNames[] = {
    "PINWATCH_INPUT=", "PINWATCH_LEVEL=", "PINWATCH_EDGE=", "PINWATCH_TIME_NS="};
constexpr std::size_t kOwn = sizeof kNames / sizeof kNames[0];

// The environment is built once: the main loop fills in the values of the
// four own entries for each command. Nothing else in the process
// changes the environment while pinwatch runs.
char **command_environment = nullptr;
char own_values[kOwn][48];
int null_fd = -1; // /dev/null, closed on exec

// The kernel's own sigaction record; all zero is SIG_DFL with no flags.
struct KernelSigaction {
    void *handler = nullptr;
    unsigned long flags = 0;
    void *restorer = nullptr;
    unsigned long mask = 0;
};

bool is_own(const char *entry) {
    return std::any_of(std::begin(kNames), std::end(kNames), [entry](const char *name) {
        return std::strncmp(entry, name, std::strlen(name)) == 0;
    });
}

// /dev/null for the commands' standard input.
bool open_null() {
    null_fd = lineio_above_standard_streams(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_fd < 0) {
        report("cannot open /dev/null: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

bool build_environment() {
    std::size_t count = 0;
    while (environ[count] != nullptr) {
        ++count;
    }
    command_environment = static_cast<char **>(std::calloc(count + kOwn + 1, sizeof(char *)));
    if (command_environment == nullptr) {
        report("out of memory\n");
        return false;
    }
    std::size_t used = 0;
    for (std::size_t i = 0; i < kOwn; ++i) {
        command_environment[used++] = own_values[i];
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!is_own(environ[i])) {
            command_environment[used++] = environ[i];
        }
    }
    return true;
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_command(const char *command) {
    // The system call itself: the C library's sigaction refuses the
    // signals it keeps for its own use, which may have come in ignored.
    const KernelSigaction default_action{};
    for (int number = 1; number < NSIG; ++number) {
        ::syscall(SYS_rt_sigaction, number, &default_action, nullptr, sizeof(unsigned long));
    }
    // A session, and so a group, of its own: ending it reaches whatever the
    // shell started, and with no controlling terminal no terminal's job
    // control (tostop, a read) can stop it.
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Never the terminal: a command that read it could be stopped by SIGTTIN.
    if (::dup2(null_fd, STDIN_FILENO) < 0) {
        _exit(126);
    }
    char shell[] = "/bin/sh";
    char dash_c[] = "-c";
    char *argv[] = {shell, dash_c, const_cast<char *>(command), nullptr};
    ::execve(shell, argv, command_environment);
    _exit(127);
}

// The signal's name, as kill -l gives it: the C library names no real-time
// signal, and a name it lacks must never reach a format as a null pointer.
struct SignalName {
    char text[16];
};

SignalName signal_name(int number) {
    SignalName name{};
    if (const char *abbreviation = sigabbrev_np(number); abbreviation != nullptr) {
        std::snprintf(name.text, sizeof name.text, "SIG%s", abbreviation);
    } else if (number >= SIGRTMIN && number <= SIGRTMAX) {
        std::snprintf(name.text, sizeof name.text, "SIGRTMIN+%d", number - SIGRTMIN);
    } else {
        std::snprintf(name.text, sizeof name.text, "unknown");
    }
    return name;
}

} // namespace

bool runner_setup() {
    return open_null() && build_environment();
}

bool start_command(const char *command, const Line &line, Command *started) {
    std::snprintf(own_values[0], sizeof own_values[0], "%s%d", kNames[0], line.input);
    std::snprintf(own_values[1], sizeof own_values[1], "%s%d", kNames[1], line.level);
    std::snprintf(own_values[2], sizeof own_values[2], "%s%s", kNames[2], edge_text(line.edge));
    std::snprintf(own_values[3], sizeof own_values[3], "%s%llu", kNames[3],
                  static_cast<unsigned long long>(line.time_ns));

    // fork rather than posix_spawn: the C library's spawn leaves its own
    // internal signals ignored in the child.
    const pid_t pid = ::fork();
    if (pid == 0) {
        exec_command(command);
    }
    if (pid < 0) {
        return false;
    }
    // The system call: this C library's header lacks C linkage for C++.
    const int pidfd =
        lineio_above_standard_streams(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
    if (pidfd < 0) {
        // Without it the command could not be awaited with the rest.
        const int reason = errno;
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        errno = reason;
        return false;
    }
    *started = Command{pid, pidfd, false};
    return true;
}

void signal_command(const Command &command, int signal) {
    // Before the child's setsid its group does not exist yet; the child,
    // which has the signal blocked until then, takes it alone.
    if (command.pid > 0 && ::kill(-command.pid, signal) < 0 && errno == ESRCH) {
        ::kill(command.pid, signal);
    }
}

void continue_if_stopped(Command *command) {
    if (command->pid < 0) {
        return;
    }
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(command->pidfd), &info, WSTOPPED | WNOHANG) != 0 ||
        info.si_pid == 0 || info.si_code != CLD_STOPPED) {
        return;
    }
    if (!command->stop_reported) {
        report("command stopped by signal %d (%s): continued\n", info.si_status,
               signal_name(info.si_status).text);
        command->stop_reported = true;
    }
    signal_command(*command, SIGCONT);
}

void finish_command(Command *command) {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(command->pidfd), &info, WEXITED) < 0 &&
           errno == EINTR) {
    }
    ::close(command->pidfd);
    *command = Command{};
    if (info.si_code == CLD_EXITED && info.si_status != 0) {
        report("command exited with status %d\n", info.si_status);
    } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
        report("command killed by signal %d (%s)\n", info.si_status,
               signal_name(info.si_status).text);
    }
}

} // namespace pinwatch
