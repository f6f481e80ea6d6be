#include "run.h"

#include "backlog.h"
#include "report.h"
#include "runner.h"
#include "session.h"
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
// How often, once the command's first process has ended, the rest of its
// session is looked for: nothing else says when it has gone.
constexpr uint64_t kSessionLookNs = 20 * kNsPerMs;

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
    int signal_fd = -1;         // the stop signals
    int child_fd = -1;          // SIGCHLD: the command stopped or ended
    int writer_fd = -1;         // a batch written, or the writer asks to end
    uint64_t taken = 0;         // events taken from the watcher's queue, for -n
    uint64_t last_event_ns = 0; // the last event taken, or the start: for -i
    bool idle_passed = false;   // an event came after the -i time-out had passed
    Backlog backlog;            // with --exec: commands not started
    State state = State::watching;
    int status = 0;       // the exit status once ending
    bool at_once = false; // a second signal came
    Command command;
    // The sessions of ended commands with a process left: a stop ends them too.
    Sessions left;
    bool ending_sessions = false; // ending: a command or a session left to end
    Stop stop = Stop::grace;
    uint64_t stop_deadline_ns = kNever;
    uint64_t dropped = 0;      // not yet reported
    uint64_t lost_counted = 0; // of the queue's losses, those in `dropped` or reported
    uint64_t next_drop_report_ns = 0;
};

void report_dropped(Loop &loop, uint64_t now) {
    report("%llu event%s dropped: the queue was full\n",
           static_cast<unsigned long long>(loop.dropped), loop.dropped == 1 ? "" : "s");
    loop.dropped = 0;
    loop.next_drop_report_ns = now + kDropReportGapNs;
}

void report_dropped_if_due(Loop &loop, uint64_t now) {
    if (loop.dropped != 0 && now >= loop.next_drop_report_ns) {
        report_dropped(loop, now);
    }
}

uint64_t idle_deadline(const Loop &loop) {
    if (loop.config.idle_ms == 0) {
        return kNever;
    }
    return loop.last_event_ns + loop.config.idle_ms * kNsPerMs;
}

// The queue's losses are counted as they happen, not once the loop reaches
// their DIO_EVENT_LOST event, which may wait behind a full queue.
void count_losses(Loop &loop, uint64_t lost) {
    if (lost > loop.lost_counted) {
        loop.dropped += lost - loop.lost_counted;
        loop.lost_counted = lost;
    }
}

void end_watching(Loop &loop) {
    count_losses(loop, stop_watching());
}

bool limit_taken(const Loop &loop) {
    return loop.config.num_events != 0 && loop.taken >= loop.config.num_events;
}

// How many events the loop may take now: none while the writer is busy or
// the commands' backlog is full, none beyond -n.
unsigned takeable(const Loop &loop) {
    if (writer_busy()) {
        return 0;
    }
    uint64_t room = kBatchMax;
    if (loop.config.exec != nullptr) {
        // The running command's event counts as waiting too.
        const std::size_t running = loop.command.pid > 0 ? 1 : 0;
        room =
            std::min<uint64_t>(room, loop.backlog.room() - std::min(running, loop.backlog.room()));
    }
    if (loop.config.num_events != 0) {
        room = std::min(room, loop.config.num_events - loop.taken);
    }
    return static_cast<unsigned>(room);
}

// Takes one event: false when it came after the -i time-out had passed
// (pinwatch would have ended before it).
bool take_event(Loop &loop, const DioEvent &event) {
    if (loop.config.idle_ms != 0 && event.time_ns > idle_deadline(loop)) {
        loop.idle_passed = true;
        return false;
    }
    switch (event.kind) {
    case DIO_EVENT_LOST:
        loop.last_event_ns = event.time_ns; // the inputs changed; the loss is counted
        return true;
    case DIO_EVENT_EDGE:
    case DIO_EVENT_HELD:
        ++loop.taken;
        loop.last_event_ns = event.time_ns;
        if (loop.config.exec != nullptr) {
            loop.backlog.push(line_of(loop.config, event));
        }
        return true;
    default:
        return true; // failure reports count for nothing
    }
}

// Takes what it may from the watcher's queue: the lines go to the writer,
// the commands to the backlog, the losses to the count.
void take_from_queue(Loop &loop) {
    const unsigned max = takeable(loop);
    if (max == 0) {
        return;
    }
    DioEvent events[kBatchMax];
    const unsigned count = take_events(events, max);
    unsigned kept = 0;
    for (unsigned i = 0; i < count && take_event(loop, events[i]); ++i) {
        if (events[i].kind != DIO_EVENT_LOST) {
            events[kept++] = events[i];
        }
    }
    if (kept != 0) {
        writer_give(events, kept);
    }
}

// True once -i has passed with no event: none taken, and none waiting.
bool idle_reached(const Loop &loop, uint64_t now) {
    return loop.idle_passed || (now >= idle_deadline(loop) && !events_waiting());
}

// Sends `signal` to the session of the running command and to those ended
// commands left. Before the running command's setsid its session does not
// exist yet, and its process takes the signal alone.
void signal_ending(const Loop &loop, int signal) {
    if (loop.command.pid > 0 && !signal_session(loop.command.pid, signal)) {
        signal_command(loop.command, signal);
    }
    for (std::size_t i = 0; i < loop.left.count; ++i) {
        signal_session(loop.left.ids[i], signal);
    }
}

// Collects the ended command; its session is kept while its process group
// has a process left (a job it put in the background), and the sessions
// kept are looked through only when their table is full or at a stop, so a
// command costs no walk through every process. Past the room a session is
// not kept.
void finish(Loop &loop) {
    const pid_t session = loop.command.pid;
    finish_command(&loop.command);
    if (session <= 0 || kill(-session, 0) != 0) {
        return;
    }
    if (loop.left.count == Sessions::kRoom) {
        keep_living(&loop.left);
    }
    if (loop.left.count < Sessions::kRoom) {
        loop.left.ids[loop.left.count++] = session;
    }
}

void begin_ending(Loop &loop, int status, uint64_t now) {
    // First: from here on no write waits for a stalled stream beyond its bound.
    lineio_writes_ending();
    end_watching(loop);
    writer_stop();
    const uint64_t count = loop.backlog.size();
    loop.backlog.clear();
    if (count != 0) {
        report("%llu queued command%s not run\n", static_cast<unsigned long long>(count),
               count == 1 ? "" : "s");
    }
    loop.state = State::ending;
    loop.status = status;
    keep_living(&loop.left);
    loop.ending_sessions = loop.command.pid > 0 || loop.left.count != 0;
    if (loop.ending_sessions) {
        // A stopped command could not use its grace.
        signal_ending(loop, SIGCONT);
        loop.stop = Stop::grace;
        // Only a running command has a grace to finish in.
        loop.stop_deadline_ns = loop.command.pid > 0 ? now + kGraceNs : now;
    }
}

// True once the command that ran at the stop and what ended commands left
// are gone with their whole sessions, or beyond all waiting.
bool end_command(Loop &loop, uint64_t now) {
    if (!loop.ending_sessions) {
        return true;
    }
    if (loop.command.pid < 0) {
        keep_living(&loop.left);
        if (loop.left.count == 0) {
            return true;
        }
    }
    if (now < loop.stop_deadline_ns) {
        return false;
    }
    switch (loop.stop) {
    case Stop::grace:
        signal_ending(loop, SIGTERM);
        signal_ending(loop, SIGCONT); // in case it stopped again
        loop.stop = Stop::terminated;
        loop.stop_deadline_ns = now + kTermGraceNs;
        return false;
    case Stop::terminated:
        signal_ending(loop, SIGKILL);
        loop.stop = Stop::killed;
        loop.stop_deadline_ns = now + kKillWaitNs;
        return false;
    case Stop::killed:
        break;
    }
    return true; // the kernel holds it; nothing left to wait for
}

void run_next_command(Loop &loop) {
    while (loop.command.pid < 0 && loop.backlog.size() != 0) {
        if (!start_command(loop.config.exec, loop.backlog.pop(), &loop.command)) {
            report("cannot run the command: %s\n", std::strerror(errno));
        }
    }
}

// Acts on everything the loop knows now; the exit status once pinwatch ends.
int step(Loop &loop, uint64_t now) {
    if (loop.at_once) {
        if (loop.ending_sessions) {
            signal_ending(loop, SIGKILL);
        }
        return loop.status;
    }
    if (const int status = writer_end_status(); status >= 0 && loop.state != State::ending) {
        begin_ending(loop, status, now);
    }
    if (loop.state == State::watching) {
        take_from_queue(loop);
        count_losses(loop, events_lost());
        if (limit_taken(loop) || idle_reached(loop, now)) {
            end_watching(loop);
            loop.state = State::draining;
        }
    }
    report_dropped_if_due(loop, now);
    if (loop.state != State::ending) {
        run_next_command(loop);
    }
    switch (loop.state) {
    case State::watching:
        break;
    case State::draining:
        return loop.command.pid < 0 && loop.backlog.size() == 0 && !writer_busy() ? 0 : kGoOn;
    case State::ending:
        // Lines already taken go out before the end, within the ending bound.
        return end_command(loop, now) && writer_settled() ? loop.status : kGoOn;
    }
    return kGoOn;
}

uint64_t next_deadline(const Loop &loop, uint64_t now) {
    uint64_t deadline = kNever;
    // A passed time-out with events waiting is judged once they are taken.
    if (loop.state == State::watching && idle_deadline(loop) > now) {
        deadline = idle_deadline(loop);
    }
    // While the loop may take no events, losses are looked for once a second.
    if (loop.state == State::watching && takeable(loop) == 0) {
        deadline = std::min(deadline, now + kDropReportGapNs);
    }
    if (loop.state == State::ending && loop.ending_sessions) {
        deadline = std::min(deadline, loop.stop_deadline_ns);
        // The first process's end wakes the loop; the rest of its session's does not.
        if (loop.command.pid < 0) {
            deadline = std::min(deadline, now + kSessionLookNs);
        }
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

// Sleeps until a signal, a batch written, events to take, the command's end
// or `deadline_ns`.
void wait_for_change(Loop &loop, uint64_t now, uint64_t deadline_ns) {
    enum { kSignal, kWriter, kChild, kQueue, kCommand, kCount };
    pollfd fds[kCount] = {{loop.signal_fd, POLLIN, 0},
                          {loop.writer_fd, POLLIN, 0},
                          {loop.child_fd, POLLIN, 0},
                          {-1, POLLIN, 0},
                          {loop.command.pid > 0 ? loop.command.pidfd : -1, POLLIN, 0}};
    // Waiting events wake the loop only while it may take them.
    if (loop.state == State::watching && takeable(loop) != 0) {
        fds[kQueue].fd = watch_fd();
    }
    timespec timeout{};
    if (deadline_ns != kNever && deadline_ns > now) {
        timeout = lineio_timespec_of(deadline_ns - now);
    }
    if (::ppoll(fds, kCount, deadline_ns == kNever ? nullptr : &timeout, nullptr) <= 0) {
        return;
    }
    if (fds[kWriter].revents != 0) {
        writer_clear_wake();
    }
    if (fds[kChild].revents != 0) {
        signalfd_siginfo info{};
        while (::read(loop.child_fd, &info, sizeof info) > 0) {
        }
        continue_if_stopped(&loop.command);
    }
    if (fds[kCommand].revents != 0) {
        finish(loop);
    }
    if (fds[kSignal].revents != 0) {
        take_signals(loop, lineio_monotonic_ns());
    }
}

int run_loop(Loop &loop) {
    for (;;) {
        const uint64_t now = lineio_monotonic_ns();
        if (const int status = step(loop, now); status != kGoOn) {
            end_watching(loop);
            if (loop.dropped != 0) {
                report_dropped(loop, now);
            }
            return status;
        }
        wait_for_change(loop, now, next_deadline(loop, now));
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
    loop.writer_fd = writer_setup();
    if (loop.writer_fd < 0) {
        report("cannot set up the writer: %s\n", std::strerror(errno));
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
    loop.last_event_ns = lineio_monotonic_ns();
    return run_loop(loop);
}

} // namespace pinwatch
