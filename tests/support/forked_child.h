// A test's code run in a child made by fork, for what the library promises
// a child. ThreadSanitizer supports no thread started after a fork: tests
// whose child starts the poll thread skip under it (LINEIO_TSAN).
#ifndef TESTS_FORKED_CHILD_H
#define TESTS_FORKED_CHILD_H

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#define LINEIO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LINEIO_TSAN 1
#endif
#endif

// Runs `child` in a forked process; its exit status, or -1 if it hangs.
template <typename Body> int in_child(Body child) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(child());
    }
    for (int waited = 0; waited < 10000; ++waited) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

#endif
