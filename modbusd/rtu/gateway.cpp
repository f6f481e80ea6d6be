#include "rtu/gateway.h"

#include "common/clock.h"
#include "common/log.h"
#include "rtu/port.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <modbus/modbus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

namespace modbusd {

namespace {

constexpr long long kNever = LLONG_MAX;
constexpr long long kMs = 1000000;

long long now_ns() {
    return static_cast<long long>(lineio_monotonic_ns());
}

// A hung-up line also reads as EIO: the same failure, said once.
int failure_of(int error) {
    return error == EIO ? kHungUp : error;
}

} // namespace

Gateway::~Gateway() {
    stop();
    std::free(slots_);
    std::free(queue_);
}

bool Gateway::prepare(std::size_t slots) {
    const Rtu &rtu = config_.rtu;
    bus_.times = line_times(rtu);
    slots_ = static_cast<Slot *>(std::calloc(slots, sizeof(Slot)));
    queue_ = static_cast<Request *>(std::calloc(kQueueLimit, sizeof(Request)));
    if (slots_ == nullptr || queue_ == nullptr) {
        log_line("giving up: out of memory for the bus's %zu clients", slots);
        return false;
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        log_line("giving up: cannot make a descriptor to wake the bus: %s", std::strerror(errno));
        return false;
    }
    bus_.interface = switch_rtu_interface(rtu);
    if (bus_.interface == -2) {
        return false;
    }
    log_line("rtu %s: %d baud 8%c%d, time-out %d ms, %d %s", rtu.device, rtu.baud, rtu.parity,
             rtu.stop_bits, rtu.timeout_ms, rtu.retries, rtu.retries == 1 ? "retry" : "retries");
    reopen(now_ns());
    return true;
}

bool Gateway::start(void (*wake)(void *, int), void *context) {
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
        stopping_.store(true);
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
        pthread_join(thread_, nullptr);
        started_ = false;
        log_line("rtu %s: %lu answered, %lu retries, %lu without answer, %lu broadcasts, %lu "
                 "frames discarded",
                 config_.rtu.device, counts_.answered, counts_.retries, counts_.failed,
                 counts_.broadcasts, counts_.discarded);
    }
    if (wake_fd_ >= 0) {
        close(wake_fd_);
        wake_fd_ = -1;
    }
    if (bus_.fd >= 0) {
        close(bus_.fd);
        bus_.fd = -1;
    }
}

void *Gateway::thread_main(void *gateway) {
    // The silences are kept to the microsecond, not stretched by the
    // kernel's default 50 us of timer slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    static_cast<Gateway *>(gateway)->run();
    return nullptr;
}

bool Gateway::take(std::size_t slot, int loop, const uint8_t *frame, std::size_t length,
                   uint8_t *out, std::size_t *size) {
    Request request;
    const Routed routed =
        route_request(frame, length, config_.policy, config_.rtu, out, request.rtu);
    if (routed.route == Route::local) {
        return false;
    }
    *size = 0;
    if (routed.route == Route::answered) {
        *size = routed.size;
        return true;
    }
    pthread_mutex_lock(&lock_);
    Slot &owner = slots_[slot];
    // Beyond the queue's bound or the client's share, or with no port: no
    // path to the device now, and nothing is sent.
    if (!port_up_ || queued_ == kQueueLimit || owner.outstanding >= kClientShare) {
        pthread_mutex_unlock(&lock_);
        *size = gateway_exception(frame, MODBUS_EXCEPTION_GATEWAY_PATH, out);
        return true;
    }
    Request &queued = queue_[queued_++];
    queued.slot = slot;
    queued.generation = owner.generation;
    queued.loop = loop;
    std::memcpy(queued.head, frame, kHeadSize);
    std::memcpy(queued.rtu, request.rtu, routed.size);
    queued.size = routed.size;
    queued.broadcast = routed.route == Route::broadcast;
    ++owner.outstanding;
    owner.loop = loop;
    pthread_mutex_unlock(&lock_);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
    return true;
}

std::size_t Gateway::owed(std::size_t slot) {
    pthread_mutex_lock(&lock_);
    const std::size_t outstanding = slots_[slot].outstanding;
    pthread_mutex_unlock(&lock_);
    return outstanding;
}

std::size_t Gateway::collect(std::size_t slot, uint8_t *out, std::size_t room) {
    pthread_mutex_lock(&lock_);
    Slot &owner = slots_[slot];
    std::size_t used = 0;
    std::size_t taken = 0;
    for (; taken < owner.mail_count && used + owner.mail_size[taken] <= room; ++taken) {
        std::memcpy(out + used, owner.mail[taken], owner.mail_size[taken]);
        used += owner.mail_size[taken];
    }
    for (std::size_t i = taken; i < owner.mail_count; ++i) {
        std::memcpy(owner.mail[i - taken], owner.mail[i], owner.mail_size[i]);
        owner.mail_size[i - taken] = owner.mail_size[i];
    }
    owner.mail_count -= taken;
    owner.outstanding -= taken;
    if (owner.mail_count > 0) { // once the client has read some of what it has
        mail_[owner.loop].store(true);
    }
    pthread_mutex_unlock(&lock_);
    return used;
}

bool Gateway::mail_for(int loop) {
    return mail_[loop].exchange(false);
}

void Gateway::forget(std::size_t slot) {
    pthread_mutex_lock(&lock_);
    Slot &owner = slots_[slot];
    ++owner.generation;
    owner.outstanding = 0;
    owner.mail_count = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < queued_; ++i) {
        if (queue_[i].slot != slot) {
            if (kept != i) {
                queue_[kept] = queue_[i];
            }
            ++kept;
        }
    }
    queued_ = kept;
    pthread_mutex_unlock(&lock_);
}

// Under the lock. An answer for a connection since gone is dropped.
void Gateway::post(const Request &request, const uint8_t *made, std::size_t size) {
    Slot &owner = slots_[request.slot];
    if (owner.generation != request.generation) {
        return;
    }
    if (size == 0) { // a broadcast sent
        --owner.outstanding;
        return;
    }
    std::memcpy(owner.mail[owner.mail_count], made, size);
    owner.mail_size[owner.mail_count++] = size;
    mail_[request.loop].store(true);
}

void Gateway::finish(const uint8_t *made, std::size_t size) {
    Bus &bus = bus_;
    pthread_mutex_lock(&lock_);
    post(bus.current, made, size);
    pthread_mutex_unlock(&lock_);
    bus.busy = false;
    bus.on_line = false;
    if (size > 0) {
        wake_(wake_context_, bus.current.loop);
    }
}

void Gateway::refuse_all(int code) {
    bool woken[kMaxLoops] = {};
    pthread_mutex_lock(&lock_);
    for (std::size_t i = 0; i < queued_; ++i) {
        uint8_t made[kMaxFrameSize];
        post(queue_[i], made, gateway_exception(queue_[i].head, code, made));
        woken[queue_[i].loop] = true;
    }
    queued_ = 0;
    pthread_mutex_unlock(&lock_);
    for (int loop = 0; loop < kMaxLoops; ++loop) {
        if (woken[loop]) {
            wake_(wake_context_, loop);
        }
    }
}

void Gateway::reopen(long long now) {
    Bus &bus = bus_;
    int error = 0;
    bus.fd = open_rtu_port(config_.rtu, bus.interface, &bus.direction_logged, &error);
    if (bus.fd < 0) {
        fail_port(now, error);
        return;
    }
    bus.quiet_until_ns = now + bus.times.silence_ns;
    pthread_mutex_lock(&lock_);
    port_up_ = true;
    pthread_mutex_unlock(&lock_);
    // Said once the port takes requests again.
    if (bus.error != 0) {
        log_line("rtu %s: available again", config_.rtu.device);
        bus.error = 0;
    }
}

// Every request waiting or on the bus gets 0x0A; so do new ones until the
// port opens again.
void Gateway::fail_port(long long now, int error) {
    Bus &bus = bus_;
    if (bus.fd >= 0) {
        close(bus.fd);
        bus.fd = -1;
    }
    bus.next_open_ns = now + kReopenMs * kMs;
    bus.rx_size = 0;
    pthread_mutex_lock(&lock_);
    port_up_ = false;
    pthread_mutex_unlock(&lock_);
    if (bus.busy) {
        uint8_t made[kMaxFrameSize];
        finish(made, gateway_exception(bus.current.head, MODBUS_EXCEPTION_GATEWAY_PATH, made));
    }
    refuse_all(MODBUS_EXCEPTION_GATEWAY_PATH);
    if (error != bus.error) {
        log_line("rtu %s: unavailable: %s", config_.rtu.device, rtu_error_text(error));
        bus.error = error;
    }
}

// Takes the next request off the queue, or sends the current one again.
void Gateway::begin(long long now) {
    Bus &bus = bus_;
    if (!bus.busy) {
        pthread_mutex_lock(&lock_);
        const bool any = queued_ > 0;
        if (any) {
            bus.current = queue_[0];
            std::move(&queue_[1], &queue_[queued_], &queue_[0]);
            --queued_;
        }
        pthread_mutex_unlock(&lock_);
        if (!any) {
            return;
        }
        bus.busy = true;
        bus.attempts_left = config_.rtu.retries;
    }
    // What came in since the last frame answers nothing asked; a line that
    // babbles on is read no longer than a few frames' worth here.
    uint8_t stale[256];
    bool any_stale = false;
    for (int reads = 0; reads < 8 && read(bus.fd, stale, sizeof stale) > 0; ++reads) {
        any_stale = true;
    }
    counts_.discarded += any_stale ? 1 : 0;
    bus.rx_size = 0;
    bus.sent = 0;
    bus.on_line = true;
    bus.deadline_ns = kNever;
    write_rest(now);
}

void Gateway::write_rest(long long now) {
    Bus &bus = bus_;
    const Request &request = bus.current;
    const ssize_t written = write(bus.fd, request.rtu + bus.sent, request.size - bus.sent);
    if (written < 0 && errno != EAGAIN && errno != EINTR) {
        fail_port(now, failure_of(errno));
        return;
    }
    bus.sent += written > 0 ? static_cast<std::size_t>(written) : 0;
    if (bus.sent < request.size) {
        if (bus.deadline_ns == kNever) { // a line that takes nothing in fails like a silent device
            bus.deadline_ns = now + config_.rtu.timeout_ms * kMs;
        }
        return;
    }
    // The line carries the frame for its length in characters; the reply
    // can only start after it.
    const long long line_end = now + bus.times.frame_ns(request.size);
    if (request.broadcast) {
        ++counts_.broadcasts;
        bus.quiet_until_ns = line_end + kBroadcastTurnaroundMs * kMs;
        finish(nullptr, 0);
        return;
    }
    bus.deadline_ns = line_end + config_.rtu.timeout_ms * kMs;
}

void Gateway::receive(long long now) {
    Bus &bus = bus_;
    uint8_t *at = bus.rx + bus.rx_size;
    const std::size_t room = sizeof bus.rx - bus.rx_size;
    const ssize_t got = read(bus.fd, at, room);
    if (got < 0) {
        if (errno != EAGAIN && errno != EINTR) {
            fail_port(now, failure_of(errno));
        }
        return;
    }
    if (got == 0) {
        return;
    }
    // The line was busy: the silence before the next frame starts again.
    bus.quiet_until_ns = std::max(bus.quiet_until_ns, now + bus.times.silence_ns);
    if (!bus.on_line || bus.sent < bus.current.size) {
        ++counts_.discarded; // nothing was asked
        return;
    }
    bus.rx_size += static_cast<std::size_t>(got);
    scan(now);
}

void Gateway::scan(long long now) {
    Bus &bus = bus_;
    for (;;) {
        const Scan found = scan_reply(bus.current.rtu, bus.current.size, bus.rx, bus.rx_size);
        switch (found.reply) {
        case Reply::incomplete:
            if (bus.rx_size == sizeof bus.rx) {
                ++counts_.discarded;
                bus.rx_size = 0;
            }
            return;
        case Reply::matched: {
            uint8_t made[kMaxFrameSize];
            counts_.discarded += bus.rx_size > found.length ? 1 : 0;
            ++counts_.answered;
            bus.rx_size = 0;
            finish(made, gateway_reply(bus.current.head, bus.rx, found.length, made));
            return;
        }
        case Reply::bad:
            attempt_failed(now);
            return;
        case Reply::foreign:
            ++counts_.discarded;
            std::memmove(bus.rx, bus.rx + found.length, bus.rx_size - found.length);
            bus.rx_size -= found.length;
            break;
        case Reply::garbage:
            ++counts_.discarded;
            bus.rx_size = 0;
            return;
        }
    }
}

// No sound reply in time: sent again after the silence, or 0x0B.
void Gateway::attempt_failed(long long now) {
    Bus &bus = bus_;
    if (bus.sent < bus.current.size) {
        tcflush(bus.fd, TCOFLUSH); // half a frame never goes on
    }
    bus.on_line = false;
    bus.rx_size = 0;
    bus.quiet_until_ns = std::max(bus.quiet_until_ns, now + bus.times.silence_ns);
    if (bus.attempts_left > 0) {
        --bus.attempts_left;
        ++counts_.retries;
        return;
    }
    ++counts_.failed;
    uint8_t made[kMaxFrameSize];
    finish(made, gateway_exception(bus.current.head, MODBUS_EXCEPTION_GATEWAY_TARGET, made));
}

// The next moment the bus has something to do without being woken.
long long Gateway::due() {
    const Bus &bus = bus_;
    if (bus.fd < 0) {
        return bus.next_open_ns;
    }
    if (bus.on_line) {
        return bus.deadline_ns;
    }
    pthread_mutex_lock(&lock_);
    const bool waiting = bus.busy || queued_ > 0;
    pthread_mutex_unlock(&lock_);
    return waiting ? bus.quiet_until_ns : kNever;
}

void Gateway::run() {
    while (!stopping_.load()) {
        act(now_ns());
        handle(wait_for_line(), now_ns());
    }
}

// What is due without a wake-up: the port opened again, a request sent.
void Gateway::act(long long now) {
    if (bus_.fd < 0 && now >= bus_.next_open_ns) {
        reopen(now);
    }
    if (bus_.fd >= 0 && !bus_.on_line && now >= bus_.quiet_until_ns) {
        begin(now);
    }
}

bool Gateway::writing() const {
    return bus_.on_line && bus_.sent < bus_.current.size;
}

// Waits for the line, a new request or the next moment due; returns what
// the line showed.
short Gateway::wait_for_line() {
    const long long when = due();
    pollfd fds[2] = {{wake_fd_, POLLIN, 0},
                     {bus_.fd, static_cast<short>(POLLIN | (writing() ? POLLOUT : 0)), 0}};
    const timespec wait = lineio_timespec_of(
        static_cast<uint64_t>(when == kNever ? 0 : std::max(0LL, when - now_ns())));
    if (ppoll(fds, 2, when == kNever ? nullptr : &wait, nullptr) < 0 && errno != EINTR) {
        log_line("rtu %s: cannot poll: %s", config_.rtu.device, std::strerror(errno));
        fail_port(now_ns(), errno);
        return 0;
    }
    if ((fds[0].revents & POLLIN) != 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof count);
    }
    return static_cast<short>(bus_.fd >= 0 ? fds[1].revents : 0);
}

void Gateway::handle(short line, long long now) {
    if ((line & POLLIN) != 0) {
        receive(now);
    }
    if (bus_.fd >= 0 && (line & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        fail_port(now, kHungUp);
    } else if (bus_.fd >= 0 && (line & POLLOUT) != 0 && writing()) {
        write_rest(now);
    }
    if (bus_.fd >= 0 && bus_.on_line && now >= bus_.deadline_ns) {
        attempt_failed(now);
    }
}

} // namespace modbusd
