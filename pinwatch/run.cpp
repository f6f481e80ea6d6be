#include "run.h"

#include "queue.h"
#include "report.h"
#include "runner.h"
#include "watch.h"
#include "writer.h"

#include "common/clock.h"
#include "common/descriptor.h"
#include "common/stop.h"
#include "common/stream.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/signalfd.h>

namespace pinwatch {

namespace {

constexpr uint64_t kNsPerMs = LINEIO_NS_PER_MS;
constexpr uint64_t kNsPerSecond = LINEIO_NS_PER_SECOND;
constexpr uint64_t kNever = UINT64_MAX;

// Ending a running command: the time it gets to finish, the time it gets
// after SIGTERM, and the time the kernel gets to carry out SIGKILL.
constexpr uint64_t kGraceNs = 2 * kNsPerSecond;
constexpr uint64_t kTermGraceNs = 2 * kNsPerSecond;
constexpr uint64_t kKillWaitNs = 1 * kNsPerSecond;

// At most one line about dropped events a second.
constexpr uint64_t kDropReportGapNs = kNsPerSecond;

constexpr int kGoOn = -1;

// The states run.h describes.
enum class State {
    watching, // events come in, commands run
    draining, // -n or -i reached: what is queued goes out, then exit
    ending,   // a signal or a failed output: the running command is ended, then exit
};

// How far ending the running command has gone.
enum class Stop { grace, terminated, killed };

struct Loop {
    explicit Loop(const Config &settings) : config(settings) {}
    const Config &config;
    int signal_fd = -1; // the stop signals
    int child_fd = -1;  // SIGCHLD: the command stopped or ended
    int queue_fd = -1;
    uint64_t start_ns = 0;
    State state = State::watching;
    int status = 0;       // the exit status once ending
    bool at_once = false; // a second signal came
    Command command;
    Stop stop = Stop::grace;
    uint64_t stop_deadline_ns = kNever;
    uint64_t dropped = 0; // not yet reported
    uint64_t next_drop_report_ns = 0;
};

void report_dropped(Loop &loop, uint64_t now) {
    report("%llu event%s dropped: the queue was full\n",
           static_cast<unsigned long long>(loop.dropped), loop.dropped == 1 ? "" : "s");
    loop.dropped = 0;
    loop.next_drop_report_ns = now + kDropReportGapNs;
}

void take_dropped(Loop &loop, uint64_t now) {
    loop.dropped += queue_take_dropped();
    if (loop.dropped != 0 && now >= loop.next_drop_report_ns) {
        report_dropped(loop, now);
    }
}

uint64_t idle_deadline(const Loop &loop) {
    if (loop.config.idle_ms == 0) {
        return kNever;
    }
    return queue_last_event_ns(loop.start_ns) + loop.config.idle_ms * kNsPerMs;
}

void begin_ending(Loop &loop, int status, uint64_t now) {
    // First: from here on no write waits for a stalled stream beyond its bound.
    lineio_writes_ending();
    stop_watching();
    if (const uint64_t count = queue_stop(); count != 0) {
        report("%llu queued command%s not run\n", static_cast<unsigned long long>(count),
               count == 1 ? "" : "s");
    }
    loop.state = State::ending;
    loop.status = status;
    if (loop.command.pid > 0) {
        // A stopped command could not use its grace.
        signal_command(loop.command, SIGCONT);
        loop.stop = Stop::grace;
        loop.stop_deadline_ns = now + kGraceNs;
    }
}

// True once the running command is gone, or beyond all waiting.
bool end_command(Loop &loop, uint64_t now) {
    if (loop.command.pid < 0) {
        return true;
    }
    if (now < loop.stop_deadline_ns) {
        return false;
    }
    switch (loop.stop) {
    case Stop::grace:
        signal_command(loop.command, SIGTERM);
        signal_command(loop.command, SIGCONT); // in case it stopped again
        loop.stop = Stop::terminated;
        loop.stop_deadline_ns = now + kTermGraceNs;
        return false;
    case Stop::terminated:
        signal_command(loop.command, SIGKILL);
        loop.stop = Stop::killed;
        loop.stop_deadline_ns = now + kKillWaitNs;
        return false;
    case Stop::killed:
        break;
    }
    return true; // the kernel holds it; nothing left to wait for
}

void run_next_command(Loop &loop) {
    Entry entry;
    while (loop.command.pid < 0 && queue_take(&entry)) {
        if (entry.kind == EntryKind::event) {
            if (start_command(loop.config.exec, entry.line, &loop.command)) {
                return; // the entry is done once the command is
            }
            report("cannot run the command: %s\n", std::strerror(errno));
        }
        queue_done(Consumer::runner);
    }
}

// Acts on everything the loop knows now; the exit status once pinwatch ends.
int step(Loop &loop, uint64_t now) {
    take_dropped(loop, now);
    if (loop.at_once) {
        signal_command(loop.command, SIGKILL);
        return loop.status;
    }
    if (const int status = writer_end_status(); status >= 0 && loop.state != State::ending) {
        begin_ending(loop, status, now);
    }
    if (loop.state == State::watching && (queue_limit_taken() || now >= idle_deadline(loop))) {
        stop_watching();
        loop.state = State::draining;
    }
    if (loop.state != State::ending) {
        run_next_command(loop);
    }
    switch (loop.state) {
    case State::watching:
        break;
    case State::draining:
        return loop.command.pid < 0 && queue_drained() ? 0 : kGoOn;
    case State::ending:
        return end_command(loop, now) ? loop.status : kGoOn;
    }
    return kGoOn;
}

uint64_t next_deadline(const Loop &loop) {
    uint64_t deadline = kNever;
    if (loop.state == State::watching) {
        deadline = idle_deadline(loop);
    }
    if (loop.state == State::ending && loop.command.pid > 0) {
        deadline = std::min(deadline, loop.stop_deadline_ns);
    }
    if (loop.dropped != 0) {
        deadline = std::min(deadline, loop.next_drop_report_ns);
    }
    return deadline;
}

void take_signals(Loop &loop, uint64_t now) {
    signalfd_siginfo info{};
    while (::read(loop.signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (loop.state == State::ending) {
            loop.at_once = true;
        } else {
            begin_ending(loop, 0, now);
        }
    }
}

// Sleeps until a signal, a queue change, the command's end or `deadline_ns`.
void wait_for_change(Loop &loop, uint64_t now, uint64_t deadline_ns) {
    pollfd fds[] = {{loop.signal_fd, POLLIN, 0},
                    {loop.queue_fd, POLLIN, 0},
                    {loop.child_fd, POLLIN, 0},
                    {loop.command.pidfd, POLLIN, 0}};
    const nfds_t count = loop.command.pid > 0 ? 4 : 3;
    timespec timeout{};
    if (deadline_ns != kNever && deadline_ns > now) {
        timeout = {static_cast<time_t>((deadline_ns - now) / kNsPerSecond),
                   static_cast<long>((deadline_ns - now) % kNsPerSecond)};
    }
    if (::ppoll(fds, count, deadline_ns == kNever ? nullptr : &timeout, nullptr) <= 0) {
        return;
    }
    if (fds[1].revents != 0) {
        queue_clear_wake();
    }
    if (fds[2].revents != 0) {
        signalfd_siginfo info{};
        while (::read(loop.child_fd, &info, sizeof info) > 0) {
        }
        continue_if_stopped(&loop.command);
    }
    if (count == 4 && fds[3].revents != 0) {
        finish_command(&loop.command);
        queue_done(Consumer::runner);
    }
    if (fds[0].revents != 0) {
        take_signals(loop, lineio_monotonic_ns());
    }
}

int run_loop(Loop &loop) {
    for (;;) {
        const uint64_t now = lineio_monotonic_ns();
        if (const int status = step(loop, now); status != kGoOn) {
            loop.dropped += queue_take_dropped();
            if (loop.dropped != 0) {
                report_dropped(loop, now);
            }
            return status;
        }
        wait_for_change(loop, now, next_deadline(loop));
    }
}

} // namespace

int run(const Config &config) {
    // A command's status needs its parent to reap it, whatever was inherited.
    std::signal(SIGCHLD, SIG_DFL);
    if (!lineio_hold_closed_standard_streams()) {
        report("cannot open /dev/null: %s\n", std::strerror(errno));
        return 1;
    }
    Loop loop(config);
    // Before any thread starts, so every thread has them blocked and they
    // reach the descriptors alone. A reader gone shows as EPIPE.
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &child, nullptr);
    loop.signal_fd = lineio_stop_fd();
    loop.child_fd = lineio_above_standard_streams(signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK));
    if (loop.signal_fd < 0 || loop.child_fd < 0) {
        report("cannot take signals: %s\n", std::strerror(errno));
        return 1;
    }
    lineio_write_until(loop.signal_fd);
    loop.queue_fd = queue_setup(config.exec != nullptr, config.num_events);
    if (loop.queue_fd < 0) {
        report("cannot set up the queue: %s\n", std::strerror(errno));
        return 1;
    }
    if (config.exec != nullptr && !runner_setup()) {
        return 1;
    }
    int status = start_watching(config);
    if (status == 0) {
        status = start_writer(config);
    }
    if (status != 0) {
        stop_watching();
        return status;
    }
    loop.start_ns = lineio_monotonic_ns();
    return run_loop(loop);
}

} // namespace pinwatch
