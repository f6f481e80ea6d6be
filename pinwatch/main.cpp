// pinwatch: print a line, or run a command, for each change of the digital inputs.
#include "help.h"
#include "options.h"
#include "queue.h"
#include "runner.h"
#include "watch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

using namespace pinwatch;

constexpr uint64_t kNsPerMs = 1000000U;
constexpr uint64_t kCommandGraceNs = 2000U * kNsPerMs;

// Signals are taken by the main thread alone, with sigtimedwait: every other
// thread starts with them blocked. SIGUSR1 is how the others wake it.
sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
        sigaddset(&set, number);
    }
    return set;
}

int print_text(const char *text) {
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "pinwatch: write error: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

enum class End { limit, idle, signal, consumer };

// Waits for whatever ends the run.
End wait_for_end(const Config &config, const sigset_t &signals) {
    for (;;) {
        if (finish_requested() >= 0) {
            return End::consumer;
        }
        if (queue_limit_reached()) {
            return End::limit;
        }
        timespec timeout{};
        const timespec *wait = nullptr;
        if (config.idle_ms != 0) {
            const uint64_t deadline = last_activity_ns() + config.idle_ms * kNsPerMs;
            const uint64_t now = monotonic_ns();
            if (now >= deadline) {
                return End::idle;
            }
            timeout = {static_cast<time_t>((deadline - now) / 1000000000U),
                       static_cast<long>((deadline - now) % 1000000000U)};
            wait = &timeout;
        }
        const int number = sigtimedwait(&signals, nullptr, wait);
        if (number == SIGINT || number == SIGTERM || number == SIGHUP) {
            return End::signal;
        }
    }
}

// A command still running gets the grace time to finish, then its process
// group gets SIGTERM.
void end_running_command() {
    const uint64_t deadline = monotonic_ns() + kCommandGraceNs;
    while (running_command() > 0 && monotonic_ns() < deadline) {
        queue_wait_change(deadline);
    }
    const int pid = running_command();
    if (pid > 0) {
        kill(-pid, SIGTERM);
    }
    while (running_command() > 0) {
        queue_wait_change(monotonic_ns() + 100U * kNsPerMs);
    }
}

void report_not_run(uint64_t count) {
    if (count != 0) {
        std::fprintf(stderr, "pinwatch: %llu queued command%s not run\n",
                     static_cast<unsigned long long>(count), count == 1 ? "" : "s");
    }
}

int finish(End end) {
    stop_watching();
    if (end == End::idle) {
        // Nothing has happened for the idle time: what is queued goes out.
        while (!queue_drained() && finish_requested() < 0) {
            queue_wait_change(monotonic_ns() + 100U * kNsPerMs);
        }
    }
    report_not_run(queue_stop());
    end_running_command();
    const int requested = finish_requested();
    return end == End::consumer && requested > 0 ? requested : 0;
}

int run(const Config &config) {
    // A command's status needs its parent to reap it, whatever was inherited.
    std::signal(SIGCHLD, SIG_DFL);
    const sigset_t signals = handled_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (config.exec != nullptr && !runner_setup()) {
        std::fprintf(stderr, "pinwatch: out of memory\n");
        return 1;
    }
    watch_setup(config, pthread_self());
    int status = start_watching();
    if (status == 0) {
        status = start_consumers();
    }
    if (status != 0) {
        stop_watching();
        return status;
    }
    return finish(wait_for_end(config, signals));
}

} // namespace

int main(int argc, char **argv) {
    const Parsed parsed = parse_options(argc, argv);
    switch (parsed.decision) {
    case Decision::help:
        return print_text(kHelp);
    case Decision::version:
        return print_text(kVersion);
    case Decision::usage_error:
        std::fprintf(stderr, "%s\n", parsed.message);
        return 2;
    case Decision::run:
        break;
    }
    return run(parsed.config);
}
