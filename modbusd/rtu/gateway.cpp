/*
 * Runs one serial line from a single thread, while client loops hand in requests and fetch answers
 * from their own. take() offers a routed frame to the engine and writes the eventfd, which ends
 * the bus thread's wait(). That thread alternates act(), which carries out what the engine asks,
 * with wait(), which polls the line. lock_ guards the engine's state; carry_out() copies its wakes
 * and notes out under the lock and deliver() acts on them after release, so logging and callbacks
 * hold up no client loop. prepare() comes before start(), and stop() joins the thread before
 * closing the descriptors it uses.
 */
#include "rtu/gateway.h"

#include "common/clock.h"
#include "common/log.h"
#include "rtu/port.h"
#include "rtu/route.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <modbus/modbus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

namespace modbusd {

namespace {

constexpr long long kNsPerMs = 1000000;

long long now_ns() {
    return static_cast<long long>(lineio_monotonic_ns());
}

// A hung-up line also reads as EIO: the same failure, said once.
int failure_of(int error) {
    return error == EIO ? kHungUp : error;
}

BusSettings settings_of(const Rtu &rtu) {
    BusSettings settings;
    settings.times = line_times(rtu);
    // The long long factor keeps the product out of int: 3000 ms becomes 3,000,000,000 ns, past
    // what 32 bits hold.
    settings.timeout_ns = rtu.timeout_ms * kNsPerMs;
    settings.retries = rtu.retries;
    settings.max_wait_ns = rtu.max_wait_ms * kNsPerMs;
    settings.answer_broadcasts = rtu.answer_broadcasts;
    return settings;
}

class Locked {
  public:
    explicit Locked(pthread_mutex_t &lock) : lock_(lock) { pthread_mutex_lock(&lock_); }
    ~Locked() { pthread_mutex_unlock(&lock_); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

  private:
    pthread_mutex_t &lock_;
};

} // namespace

// Call this before any other thread is made. The signal mask is inherited, and a thread with
// SIGUSR1 unblocked could receive it with its default action, which ends the process. signalfd
// also reads only signals that are kept blocked.
int counts_signal_fd() {
    sigset_t counts;
    sigemptyset(&counts);
    sigaddset(&counts, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &counts, nullptr);
    return signalfd(-1, &counts, SFD_CLOEXEC | SFD_NONBLOCK);
}

Gateway::~Gateway() {
    stop();
}

bool Gateway::prepare(std::size_t slots, int counts_fd) {
    // Owned from here on, even when a later step fails: stop() closes it.
    counts_fd_ = counts_fd;
    if (!engine_.prepare(settings_of(rtu_), slots)) {
        log_line("giving up: out of memory for the bus's %zu clients", slots);
        return false;
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        log_line("giving up: cannot make a descriptor to wake the bus: %s", std::strerror(errno));
        return false;
    }
    interface_ = switch_rtu_interface(rtu_);
    if (interface_ == -2) {
        return false;
    }
    log_line("rtu %s: %d baud 8%c%d, time-out %d ms, %d %s", rtu_.device, rtu_.baud, rtu_.parity,
             rtu_.stop_bits, rtu_.timeout_ms, rtu_.retries,
             rtu_.retries == 1 ? "retry" : "retries");
    // Opened here, so the first clients find the bus ready.
    open_port(now_ns());
    // True even when the port did not open: open_port() has then reported the failure to the
    // engine, which asks for another try through act().
    return true;
}

bool Gateway::start(void (*wake)(void *, int), void *context) {
    // Set before pthread_create, so the new thread sees both. The callback runs on the bus thread,
    // with lock_ released.
    wake_ = wake;
    wake_context_ = context;
    const int error = pthread_create(&thread_, nullptr, thread_main, this);
    if (error != 0) {
        log_line("giving up: cannot start the bus: %s", std::strerror(error));
        return false;
    }
    started_ = true;
    return true;
}

void Gateway::stop() {
    if (started_) {
        // The flag goes up before the wake-up is written. The other way round, the thread could
        // consume the wake-up, see no flag and go back to sleep, and the join would hang.
        stopping_.store(true);
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
        pthread_join(thread_, nullptr);
        started_ = false;
        log_counts();
    }
    if (wake_fd_ >= 0) {
        close(wake_fd_);
        wake_fd_ = -1;
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (counts_fd_ >= 0) {
        close(counts_fd_);
        counts_fd_ = -1;
    }
}

void Gateway::log_counts() {
    BusCounts counts;
    {
        const Locked locked(lock_);
        counts = engine_.counts();
    }
    log_line("rtu %s: %lu answered, %lu retries, %lu without answer, %lu broadcasts, %lu frames "
             "discarded, %lu bad CRC, %lu waited too long",
             rtu_.device, counts.answered, counts.retries, counts.failed, counts.broadcasts,
             counts.discarded, counts.bad_crc, counts.expired);
}

// A non-zero `*size` means the answer is already in `out`; zero means the engine took the request
// and its answer comes later through collect().
void Gateway::take(std::size_t slot, int loop, const uint8_t *frame, std::size_t length,
                   uint8_t *out, std::size_t *size) {
    uint8_t rtu[kMaxRtuFrame];
    const Routed routed = route_request(frame, length, policy_, rtu_, out, rtu);
    *size = 0;
    if (routed.route == Route::answered) {
        *size = routed.size;
        return;
    }
    bool taken = false;
    {
        const Locked locked(lock_);
        // The generation is read under the same lock as the offer, so forget() cannot come between
        // them and leave the ticket stale.
        const Ticket ticket{slot, engine_.generation(slot), loop};
        taken = engine_.offer(ticket, frame, rtu, routed.size, routed.route == Route::broadcast,
                              routed.writes, now_ns());
    }
    if (!taken) { // beyond the client's share, or with no port: nothing is sent
        *size = gateway_exception(frame, MODBUS_EXCEPTION_GATEWAY_PATH, out);
        return;
    }
    // An eventfd adds up what is written, so several requests may merge into one wake-up. The
    // result can be ignored: a full counter is already readable.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

std::size_t Gateway::owed(std::size_t slot) {
    const Locked locked(lock_);
    return engine_.owed(slot);
}

std::size_t Gateway::collect(std::size_t slot, int loop, uint8_t *out, std::size_t room) {
    bool more = false;
    std::size_t used = 0;
    {
        const Locked locked(lock_);
        used = engine_.collect(slot, out, room, &more);
    }
    if (more) { // once the client has read some of what it has
        // Raises the flag again without a wake, so the loop's next mail_for() sends it back for
        // the rest.
        mail_[loop].store(true);
    }
    return used;
}

bool Gateway::mail_for(int loop) {
    // Reads and clears in one step: an answer delivered just after sets the flag again and is not
    // lost.
    return mail_[loop].exchange(false);
}

void Gateway::forget(std::size_t slot) {
    const Locked locked(lock_);
    engine_.forget(slot);
}

void Gateway::closing(std::size_t slot) {
    const Locked locked(lock_);
    engine_.closing(slot);
}

void *Gateway::thread_main(void *gateway) {
    // The silences are kept to the microsecond, not stretched by the
    // kernel's default 50 us of timer slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    static_cast<Gateway *>(gateway)->run();
    return nullptr;
}

void Gateway::run() {
    while (!stopping_.load()) {
        const long long until = act(now_ns());
        if (until >= 0) {
            wait(until, waiting_for_room_);
        }
    }
}

// Does what the engine asks now. Returns when to ask again, or -1 to ask at once.
long long Gateway::act(long long now) {
    Step step;
    {
        const Locked locked(lock_);
        step = engine_.advance(now);
        carry_out();
    }
    deliver();
    // The outcome changes what is due next, so the engine is asked again at once instead of
    // waiting on this step's time.
    if (step.open_port) {
        open_port(now);
        return -1;
    }
    // POLLOUT is watched only after a short write; a port with room would otherwise end every poll
    // immediately and spin the thread.
    waiting_for_room_ = false;
    if (step.flush_output) {
        tcflush(fd_, TCOFLUSH); // half a frame never goes on
    }
    if (step.write_size == 0) {
        return step.wake_at;
    }
    if (step.flush_input) {
        tcflush(fd_, TCIFLUSH); // what came before the request answers nothing asked
    }
    write_out(step);
    // After a whole write or a failed port the engine's state has moved on and this wake time is
    // stale. After a short write, wait() looks for room until then.
    return waiting_for_room_ ? step.wake_at : -1;
}

void Gateway::write_out(const Step &step) {
    const ssize_t written = write(fd_, step.write, step.write_size);
    const long long after = now_ns();
    if (written < 0 && errno != EAGAIN && errno != EINTR) {
        fail_port(after, failure_of(errno));
        return;
    }
    if (written > 0) {
        const Locked locked(lock_);
        engine_.wrote(static_cast<std::size_t>(written), after);
    }
    // If 5 of 8 bytes went, wrote(5) was reported and the rest waits for room; EAGAIN gives -1 and
    // waits too. The cast keeps the comparison signed, or -1 would count as huge.
    waiting_for_room_ = written < static_cast<ssize_t>(step.write_size);
}

// Waits for the line, a new request or the moment `until`.
void Gateway::wait(long long until, bool for_room) {
    const short line = static_cast<short>(POLLIN | (for_room ? POLLOUT : 0));
    // ppoll skips negative descriptors, so with the port closed the thread still wakes for
    // requests, signals and the reopening time.
    pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {fd_, line, 0}, {counts_fd_, POLLIN, 0}};
    // kNever becomes -1, a wait without limit; a moment already past becomes 0, a mere look. ppoll
    // takes nanoseconds, which a 1.75 ms silence needs.
    const long long left = until == kNever ? -1 : std::max(0LL, until - now_ns());
    const timespec wait = lineio_timespec_of(static_cast<uint64_t>(std::max(0LL, left)));
    if (ppoll(fds, 3, left < 0 ? nullptr : &wait, nullptr) < 0 && errno != EINTR) {
        log_line("rtu %s: cannot poll: %s", rtu_.device, std::strerror(errno));
        fail_port(now_ns(), errno);
        return;
    }
    if ((fds[0].revents & POLLIN) != 0) {
        uint64_t count = 0;
        // Resets the counter to zero; left unread, it would end every later poll at once.
        [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof count);
    }
    if ((fds[2].revents & POLLIN) != 0) {
        signalfd_siginfo signal{};
        [[maybe_unused]] const ssize_t got = ::read(counts_fd_, &signal, sizeof signal);
        log_counts();
    }
    // Input is read before a hang-up is acted on, so bytes that came with it still reach the
    // engine. read_in() may itself close the port, hence the second check of fd_.
    if (fd_ >= 0 && (fds[1].revents & POLLIN) != 0) {
        read_in();
    }
    if (fd_ >= 0 && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        fail_port(now_ns(), kHungUp);
    }
}

// The bytes carry the time they were read, taken after the read.
void Gateway::read_in() {
    uint8_t bytes[512];
    const ssize_t got = read(fd_, bytes, sizeof bytes);
    const long long now = now_ns();
    if (got < 0 && errno != EAGAIN && errno != EINTR) {
        fail_port(now, failure_of(errno));
        return;
    }
    if (got > 0) {
        {
            const Locked locked(lock_);
            engine_.heard(bytes, static_cast<std::size_t>(got), now);
            carry_out();
        }
        deliver();
    }
}

void Gateway::open_port(long long now) {
    int error = 0;
    fd_ = open_rtu_port(rtu_, interface_, &direction_logged_, &error);
    if (fd_ < 0) {
        fail_port(now, error);
        return;
    }
    {
        const Locked locked(lock_);
        engine_.port_opened(now);
    }
    // Said once the port takes requests again.
    if (error_ != 0) {
        log_line("rtu %s: available again", rtu_.device);
        error_ = 0;
    }
}

// Every request waiting or on the bus gets 0x0A; so do new ones until the
// port opens again.
void Gateway::fail_port(long long now, int error) {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    {
        const Locked locked(lock_);
        engine_.port_failed(now);
        carry_out();
    }
    deliver();
    // Reopening attempts that fail the same way are logged once; a different error is logged anew,
    // and open_port() clears the memory on success.
    if (error != error_) {
        log_line("rtu %s: unavailable: %s", rtu_.device, rtu_error_text(error));
        error_ = error;
    }
}

// Under the lock: the engine's answers and notes, carried out once it is
// released.
void Gateway::carry_out() {
    wakes_ |= engine_.take_wakes();
    // Appends after notes not yet delivered, within the room left.
    note_count_ += engine_.take_notes(notes_ + note_count_, std::size(notes_) - note_count_);
}

void Gateway::deliver() {
    // Each round clears the lowest set bit: wakes of binary 101 serve loop 0, then loop 2.
    for (uint64_t wakes = wakes_; wakes != 0; wakes &= wakes - 1) {
        const int loop = __builtin_ctzll(wakes);
        // The flag is set before the wake, or a loop that woke quickly could find no mail and
        // sleep on.
        mail_[loop].store(true);
        // Still null when prepare() fails to open the port, since start() sets it later.
        if (wake_ != nullptr) {
            wake_(wake_context_, loop);
        }
    }
    wakes_ = 0;
    for (std::size_t i = 0; i < note_count_; ++i) {
        const Note &note = notes_[i];
        switch (note.kind) {
        case NoteKind::unit_silent:
            log_line("rtu %s: unit %d does not answer", rtu_.device, note.unit);
            break;
        case NoteKind::unit_bad_crc:
            log_line("rtu %s: unit %d answers with a bad CRC", rtu_.device, note.unit);
            break;
        case NoteKind::unit_back:
            log_line("rtu %s: unit %d answers again", rtu_.device, note.unit);
            break;
        case NoteKind::line_busy:
            log_line("rtu %s: no silence on the line within %d ms: input flushed, requests sent "
                     "all the same",
                     rtu_.device, rtu_.timeout_ms);
            break;
        case NoteKind::line_quiet:
            log_line("rtu %s: the line is quiet again", rtu_.device);
            break;
        }
    }
    note_count_ = 0;
}

} // namespace modbusd
