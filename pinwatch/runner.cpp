#include "runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pinwatch {

namespace {

constexpr const char *kNames[] = {
    "PINWATCH_INPUT=", "PINWATCH_LEVEL=", "PINWATCH_EDGE=", "PINWATCH_TIME_NS="};
constexpr std::size_t kOwn = sizeof kNames / sizeof kNames[0];

// The environment is built once: the runner thread fills in the values of
// the four own entries for each command. Nothing else in the process
// changes the environment while pinwatch runs.
char **command_environment = nullptr;
char own_values[kOwn][48];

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

void write_error_line(const char *line) {
    (void)!::write(STDERR_FILENO, line, std::strlen(line));
}

} // namespace

bool runner_setup() {
    std::size_t count = 0;
    while (environ[count] != nullptr) {
        ++count;
    }
    command_environment = static_cast<char **>(std::calloc(count + kOwn + 1, sizeof(char *)));
    if (command_environment == nullptr) {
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

pid_t start_command(const char *command, const Line &line) {
    std::snprintf(own_values[0], sizeof own_values[0], "%s%d", kNames[0], line.input);
    std::snprintf(own_values[1], sizeof own_values[1], "%s%d", kNames[1], line.level);
    std::snprintf(own_values[2], sizeof own_values[2], "%s%s", kNames[2], edge_text(line.edge));
    std::snprintf(own_values[3], sizeof own_values[3], "%s%llu", kNames[3],
                  static_cast<unsigned long long>(line.time_ns));

    // fork rather than posix_spawn: the C library's spawn leaves its own
    // internal signals ignored in the child. Only async-signal-safe calls
    // follow in the child.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The system call itself: the C library's sigaction refuses the
        // signals it keeps for its own use, which may have come in ignored.
        const KernelSigaction default_action{};
        for (int number = 1; number < NSIG; ++number) {
            ::syscall(SYS_rt_sigaction, number, &default_action, nullptr, sizeof(unsigned long));
        }
        // A group of its own, so ending it reaches whatever the shell started.
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        char shell[] = "/bin/sh";
        char dash_c[] = "-c";
        char *argv[] = {shell, dash_c, const_cast<char *>(command), nullptr};
        ::execve(shell, argv, command_environment);
        _exit(127);
    }
    return pid;
}

void finish_command(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return;
        }
    }
    char line[96];
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        std::snprintf(line, sizeof line, "pinwatch: command exited with status %d\n",
                      WEXITSTATUS(status));
        write_error_line(line);
    } else if (WIFSIGNALED(status)) {
        std::snprintf(line, sizeof line, "pinwatch: command killed by signal %d (SIG%s)\n",
                      WTERMSIG(status), sigabbrev_np(WTERMSIG(status)));
        write_error_line(line);
    }
}

} // namespace pinwatch
