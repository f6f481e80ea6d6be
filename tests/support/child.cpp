/*
 * Starts a program with posix_spawn, gathers its output and errors through two pipes and turns its
 * end into a RunResult. The waiting functions and finish read by calling pump in a loop against a
 * deadline, and the text builds up in result_, so a later wait also counts lines read earlier. A
 * pipe descriptor of -1 means that stream has ended; once both are -1, finish has only the exit
 * status left to collect. A child that was never finished is killed and reaped by the destructor.
 */
#include "child.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// End of file or a real error closes the pipe and sets the caller's descriptor to -1; an
// interrupted read leaves it open for the next round.
void append_from(int &fd, std::string &text) {
    char buffer[4096];
    const ssize_t size = ::read(fd, buffer, sizeof buffer);
    if (size > 0) {
        text.append(buffer, static_cast<std::size_t>(size));
    } else if (size == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
    }
}

void connect(posix_spawn_file_actions_t &actions, const Stream &stream, int pipe_end, int fd) {
    switch (stream.kind) {
    case Stream::piped:
        // The copy made by dup2 does not inherit close-on-exec, so the child keeps it while the
        // original pipe ends vanish at exec.
        posix_spawn_file_actions_adddup2(&actions, pipe_end, fd);
        break;
    case Stream::to_file:
        // Without O_CREAT the file must exist already.
        posix_spawn_file_actions_addopen(&actions, fd, stream.path.c_str(), O_WRONLY, 0);
        break;
    case Stream::closed:
        posix_spawn_file_actions_addclose(&actions, fd);
        break;
    }
}

} // namespace

Child::Child(const std::string &program, const std::vector<std::string> &args,
             const std::vector<std::string> &env, const Streams &streams) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    connect(actions, streams.out, out[1], 1);
    connect(actions, streams.err, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> arg_strings{program};
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &arg : arg_strings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_strings(env);
    for (char **entry = environ; *entry != nullptr; ++entry) {
        // The name keeps its '=', so an extra "AB=2" does not override an inherited "A=1", but
        // "A=2" does.
        const std::string name = std::string(*entry).substr(0, std::string(*entry).find('=') + 1);
        const bool overridden = std::any_of(
            env.begin(), env.end(), [&](const std::string &e) { return e.rfind(name, 0) == 0; });
        if (!overridden) {
            env_strings.emplace_back(*entry);
        }
    }
    std::vector<char *> envp;
    for (auto &entry : env_strings) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    // posix_spawn returns the error number, which is why the message below is made from `spawned`
    // and not errno.
    const int spawned =
        posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // The write ends had to be closed first: while this process held one, reading would never
    // reach the end of the output.
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (spawned != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
    }
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_fd_, err_fd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// Waits up to `timeout` for output; false once both pipes are closed.
bool Child::pump(std::chrono::milliseconds timeout) {
    // poll skips an entry whose descriptor is negative, so an ended pipe can stay in the array.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) {
        return false;
    }
    // A timeout or an interrupted poll returns true, meaning only that the pipes are not finished;
    // callers watch the deadline themselves.
    if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) {
        return true;
    }
    // A closed pipe with nothing left reports POLLHUP alone, and only a read then finds the end.
    if (out_fd_ >= 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
        append_from(out_fd_, result_.out);
    }
    if (err_fd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
        append_from(err_fd_, result_.err);
    }
    return true;
}

std::string Child::wait_for_lines(std::size_t count, std::chrono::milliseconds timeout) {
    return wait_for(result_.out, count, timeout);
}

std::string Child::wait_for_err_lines(std::size_t count, std::chrono::milliseconds timeout) {
    return wait_for(result_.err, count, timeout);
}

std::string Child::wait_for(const std::string &text, std::size_t count,
                            std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // `text` refers to a member of result_ that pump appends to, so each round counts afresh.
    while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !pump(left)) {
            break;
        }
    }
    return text;
}

bool Child::await_lines(std::size_t count, std::chrono::milliseconds timeout) {
    const std::string &out = wait_for(result_.out, count, timeout);
    return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= count;
}

void Child::signal(int number) const {
    ::kill(pid_, number);
}

RunResult Child::finish(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && pump(std::chrono::milliseconds(100))) {
    }
    int status = 0;
    // A pipe still open here means the deadline passed first.
    if (out_fd_ >= 0 || err_fd_ >= 0) {
        ::kill(pid_, SIGKILL); // timed out
        ::waitpid(pid_, &status, 0);
        result_.status = -1;
    } else {
        ::waitpid(pid_, &status, 0);
        // A child ended by SIGKILL, signal 9, gives 137.
        result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Keeps the destructor from signalling a process id that has been reaped and may be reused.
    pid_ = -1;
    return result_;
}

RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::vector<std::string> &env, const Streams &streams) {
    Child child(program, args, env, streams);
    return child.finish();
}

std::vector<std::string> simulator_env(const std::string &sim_dir) {
    return {"IOSIM_DIR=" + sim_dir, std::string("LD_PRELOAD=") + IOSIM_PRELOAD};
}

RunResult run_simulated(const std::string &program, const std::vector<std::string> &args,
                        const std::string &sim_dir, const Streams &streams) {
    return run_program(program, args, simulator_env(sim_dir), streams);
}
