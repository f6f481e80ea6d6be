#include "loop.h"

#include "common/clock.h"
#include "common/log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace modbusd {

namespace {

// The kernel's share of a client's answers, kept small: a client that sends
// and never reads soon fills it, is no longer read from, and so times out
// idle instead of piling answers up in the kernel.
constexpr int kSendBuffer = 8192;
// How long the listener rests after accept ran out of descriptors or memory,
// unless a connection closes first.
constexpr long long kAcceptRestMs = 1000;
constexpr std::size_t kFixed = 3; // poll entries before the clients'

// The poll timeout that wakes the loop at `deadline`; -1: none.
int wait_ms(long long deadline, long long now) {
    if (deadline == kNever) {
        return -1;
    }
    return static_cast<int>(std::clamp(deadline - now, 0LL, static_cast<long long>(INT_MAX)));
}

void describe(const sockaddr_storage &address, char *out, std::size_t size) {
    char host[INET6_ADDRSTRLEN] = "?";
    char port[8] = "?";
    getnameinfo(reinterpret_cast<const sockaddr *>(&address), sizeof address, host, sizeof host,
                port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    std::snprintf(out, size, "%s port %s", host, port);
}

bool allowed(const Config &config, const sockaddr_storage &address) {
    if (config.allow_count == 0) {
        return true;
    }
    std::array<uint8_t, 16> bytes{};
    if (!client_address(reinterpret_cast<const sockaddr *>(&address), &bytes)) {
        return false;
    }
    for (int i = 0; i < config.allow_count; ++i) {
        if (in_range(config.allow[static_cast<std::size_t>(i)], bytes)) {
            return true;
        }
    }
    return false;
}

long long deadline_of(const Client &client) {
    return client.mid_frame.load(std::memory_order_relaxed)
               ? std::min(client.idle_deadline_ms, client.frame_deadline_ms)
               : client.idle_deadline_ms;
}

// A client that does not read its answers is not read from either.
short wanted(const Client &client) {
    const bool room = !client.sent_all && client.in_size < sizeof client.in &&
                      client.out_size + kMaxFrameSize <= kOutSize;
    return static_cast<short>((room ? POLLIN : 0) | (client.out_size > 0 ? POLLOUT : 0));
}

// Closes the connection; its slot stays taken.
void disconnect(Client &client, const char *why) {
    log_line("disconnected %s: %s", client.name, why);
    close(client.fd);
    client.fd = -1;
}

} // namespace

long long now_ms() {
    return lineio_monotonic_ms();
}

void LoopsShared::wake_up(int loop) const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake[loop], &one, sizeof one);
}

bool LoopsShared::end(Ending why) {
    Ending running = Ending::running;
    if (!ending.compare_exchange_strong(running, why)) {
        return false;
    }
    for (int loop = 0; loop < loops; ++loop) {
        wake_up(loop);
    }
    return true;
}

Loop::~Loop() {
    std::free(fds_);
    std::free(polled_);
}

bool Loop::prepare(LoopsShared &shared, int index) {
    shared_ = &shared;
    index_ = index;
    const std::size_t own = (shared.slots.count() + static_cast<std::size_t>(shared.loops) - 1) /
                            static_cast<std::size_t>(shared.loops);
    fds_ = static_cast<pollfd *>(std::calloc(kFixed + own, sizeof(pollfd)));
    polled_ = static_cast<std::size_t *>(std::calloc(own + 1, sizeof(std::size_t)));
    return fds_ != nullptr && polled_ != nullptr;
}

void Loop::run(int listener, int stop_fd) {
    listener_ = listener;
    stop_fd_ = stop_fd;
    if (listener_ >= 0) {
        log_listening();
    }
    while (shared_->ending.load() == Ending::running) {
        long long now = now_ms();
        fill(now);
        // Every deadline the loop keeps bounds this one wait; the first loop
        // keeps the watchdog's too.
        int wait = wait_ms(next_deadline(), now);
        if (index_ == 0) {
            wait = shared_->safety.timeout_ms(now, wait);
        }
        if (poll(fds_, used_, wait) < 0 && errno != EINTR) {
            const int error = errno;
            if (shared_->end(Ending::failed)) {
                log_line("giving up: cannot poll: %s", std::strerror(error));
            }
            break;
        }
        if ((fds_[1].revents & POLLIN) != 0) {
            shared_->end(Ending::stopped);
            break;
        }
        now = now_ms();
        if ((fds_[0].revents & POLLIN) != 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(fds_[0].fd, &count, sizeof count);
            take_handed(now);
        }
        serve_ready(now);
        if ((fds_[2].revents & POLLIN) != 0) {
            accept_all(now);
        }
        // What falls due is handled once per turn, after the sockets.
        expire(now_ms());
        if (index_ == 0) {
            shared_->safety.turn(now_ms());
        }
    }
    close_all();
}

// Logged once everything is set up: from this line on the server serves.
void Loop::log_listening() const {
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&bound), &size);
    char name[64];
    describe(bound, name, sizeof name);
    log_line("listening on %s%s", name,
             shared_->config.policy.writable ? ", outputs writable" : ", read-only");
}

// The soonest moment anything this loop keeps falls due.
long long Loop::next_deadline() const {
    long long soonest = accept_rest_until_ > 0 ? accept_rest_until_ : kNever;
    for (std::size_t i = kFixed; i < used_; ++i) {
        soonest = std::min(soonest, deadline_of(shared_->slots.at(polled_[i - kFixed])));
    }
    return soonest;
}

bool Loop::accepting(long long now) {
    if (listener_ < 0) {
        return false;
    }
    if (accept_rest_until_ > 0 && (now >= accept_rest_until_ || shared_->freed.exchange(false))) {
        accept_rest_until_ = 0;
        shared_->resting.store(false);
    }
    return accept_rest_until_ == 0;
}

void Loop::fill(long long now) {
    fds_[0] = {shared_->wake[index_], POLLIN, 0};
    fds_[1] = {stop_fd_, POLLIN, 0};
    fds_[2] = {accepting(now) ? listener_ : -1, POLLIN, 0}; // poll skips a negative one
    used_ = kFixed;
    Slots &slots = shared_->slots;
    for (std::size_t i = static_cast<std::size_t>(index_); i < slots.count();
         i += static_cast<std::size_t>(shared_->loops)) {
        Client &client = slots.at(i);
        if (client.fd >= 0) {
            polled_[used_ - kFixed] = i;
            fds_[used_++] = {client.fd, wanted(client), 0};
        }
    }
}

// Whether the client is still owed answers: to frames received, to send,
// or from the bus.
bool Loop::owed_answers(const Client &client) {
    return client.in_size > 0 || client.out_size > 0 ||
           (shared_->gateway != nullptr && shared_->gateway->owed(slot_of(client)) > 0);
}

void Loop::take_handed(long long now) {
    shared_->slots.take_handed(index_,
                               [&](Client &client, int fd, const char *name, bool if_owed_nothing) {
                                   return take_in(client, fd, name, if_owed_nothing, now);
                               });
}

// Serves the connection `fd` in the client's slot from now on. False when
// it is refused: a client that shut only its sending side keeps its slot
// until answered.
bool Loop::take_in(Client &client, int fd, const char *name, bool if_owed_nothing, long long now) {
    if (client.fd >= 0 && if_owed_nothing && owed_answers(client)) {
        refuse(fd, name);
        return false;
    }
    if (client.fd >= 0) {
        char why[128];
        std::snprintf(why, sizeof why, "%s, its slot given to %s",
                      if_owed_nothing           ? "closed by the client"
                      : client.mid_frame.load() ? "in the middle of a frame"
                      : client.requested.load() ? "idle"
                                                : "no request yet",
                      name);
        disconnect(client, why);
    }
    if (shared_->gateway != nullptr) {
        shared_->gateway->forget(slot_of(client));
    }
    client.fd = fd;
    std::memcpy(client.name, name, sizeof client.name);
    client.in_size = 0;
    client.out_size = 0;
    client.idle_deadline_ms = now + shared_->config.idle_timeout_s * 1000LL;
    client.sent_all = false;
    client.mid_frame.store(false);
    client.requested.store(false);
    client.last_request_ms.store(now);
    return true;
}

// The clients whose sockets are ready, then the bus's answers for them.
void Loop::serve_ready(long long now) {
    for (std::size_t i = kFixed; i < used_; ++i) {
        Client &client = shared_->slots.at(polled_[i - kFixed]);
        // The slot may hold another connection by now, or none.
        if (fds_[i].revents != 0 && client.fd == fds_[i].fd) {
            serve_client(client, fds_[i].revents, now);
        }
    }
    if (shared_->gateway != nullptr && shared_->gateway->mail_for(index_)) {
        collect_answers();
    }
}

void Loop::accept_all(long long now) {
    for (;;) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        const int fd = accept4(listener_, reinterpret_cast<sockaddr *>(&address), &size,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            admit(fd, address);
            continue;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            rest(errno, now);
        } else if (errno == EAGAIN && accept_error_ != 0) {
            // Every waiting connection is taken in, with descriptors to spare.
            log_line("accepting connections again");
            accept_error_ = 0;
        }
        return; // or a connection that went away before it was taken
    }
}

// The waiting connections stay queued in the kernel meanwhile; polling the
// listener again at once would only spin.
void Loop::rest(int error, long long now) {
    if (error != accept_error_) {
        log_line("cannot accept connections: %s", std::strerror(error));
        accept_error_ = error;
    }
    accept_rest_until_ = now + kAcceptRestMs;
    shared_->freed.store(false);
    shared_->resting.store(true);
}

void Loop::admit(int fd, const sockaddr_storage &address) {
    char name[64];
    describe(address, name, sizeof name);
    if (!allowed(shared_->config, address)) {
        log_line("refused %s: not in the allow list", name);
        close(fd);
        return;
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    const int loop = shared_->slots.hand_over(fd, name, now_ms());
    if (loop < 0) {
        refuse(fd, name);
        return;
    }
    log_line("connection from %s", name);
    shared_->wake_up(loop);
}

// No slot to be had: every client is in good standing, or the one that
// closed its side is still owed answers.
void Loop::refuse(int fd, const char *name) {
    log_line("refused %s: %d clients already", name, shared_->config.max_clients);
    close(fd);
}

// Answers the frame at `offset` in the client's input, feeding the watchdog
// when it wrote.
void Loop::answer_one(Client &client, std::size_t offset, std::size_t length) {
    const uint8_t *frame = client.in + offset;
    const Config &config = shared_->config;
    if (shared_->gateway != nullptr && bound_for_bus(frame, config.policy, config.rtu)) {
        std::size_t refused = 0;
        shared_->gateway->take(slot_of(client), index_, frame, length, client.out + client.out_size,
                               &refused);
        client.out_size += refused;
        return;
    }
    Safety &safety = shared_->safety;
    const auto serving = safety.serving();
    Watch watch{safety.tripped()};
    client.out_size +=
        answer(frame, length, config.policy, shared_->device, client.out + client.out_size, &watch);
    // A first feed gives the first loop a deadline it may be waiting without.
    if (watch.fed && safety.written(now_ms()) && index_ != 0) {
        shared_->wake_up(0);
    }
}

// Answers every whole frame received while there is room for the answer.
// False when the connection must close.
bool Loop::take(Client &client, long long now) {
    std::size_t used = 0;
    Frame status = Frame::incomplete;
    for (;;) {
        std::size_t length = 0;
        status = frame_status(client.in + used, client.in_size - used, &length);
        if (status == Frame::broken) {
            drop(client, "not a Modbus TCP frame");
            return false;
        }
        // Room for this answer and for those the bus still owes.
        const std::size_t owed =
            shared_->gateway != nullptr ? shared_->gateway->owed(slot_of(client)) : 0;
        if (status == Frame::incomplete ||
            client.out_size + (1 + owed) * kMaxFrameSize > kOutSize) {
            break;
        }
        answer_one(client, used, length);
        used += length;
    }
    std::memmove(client.in, client.in + used, client.in_size - used);
    client.in_size -= used;
    if (used > 0) {
        client.requested.store(true, std::memory_order_relaxed);
        client.last_request_ms.store(now, std::memory_order_relaxed);
    }
    // A frame's time starts with its first byte: a client that trickles one
    // byte at a time holds its slot no longer than that.
    const bool mid_frame = status == Frame::incomplete && client.in_size > 0 && !client.sent_all;
    if (mid_frame && (used > 0 || !client.mid_frame.load(std::memory_order_relaxed))) {
        client.frame_deadline_ms = now + shared_->config.frame_timeout_s * 1000LL;
    }
    client.mid_frame.store(mid_frame, std::memory_order_relaxed);
    return true;
}

bool Loop::flush(Client &client) {
    while (client.out_size > 0) {
        const ssize_t sent = send(client.fd, client.out, client.out_size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        if (sent <= 0) {
            drop(client, std::strerror(errno));
            return false;
        }
        std::memmove(client.out, client.out + sent,
                     client.out_size - static_cast<std::size_t>(sent));
        client.out_size -= static_cast<std::size_t>(sent);
    }
    return true;
}

void Loop::serve_client(Client &client, short events, long long now) {
    if ((events & POLLOUT) != 0 && !flush(client)) {
        return;
    }
    const bool readable = (events & (POLLIN | POLLHUP | POLLERR)) != 0;
    // A client that shut its side, or whose buffer is full, is read no more;
    // a hang-up or error would show again on every poll.
    if (client.sent_all || (readable && client.in_size == sizeof client.in)) {
        if ((events & (POLLHUP | POLLERR)) != 0) {
            drop(client, "connection lost");
            return;
        }
    } else if (readable) {
        const ssize_t got =
            recv(client.fd, client.in + client.in_size, sizeof client.in - client.in_size, 0);
        if (got == 0) {
            sent_all(client);
        }
        if (got < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                drop(client, std::strerror(errno));
            }
            return;
        }
        client.in_size += static_cast<std::size_t>(got);
        client.idle_deadline_ms = now + shared_->config.idle_timeout_s * 1000LL;
    }
    if (take(client, now) && flush(client)) {
        close_if_answered(client);
    }
}

// A client may shut its side once it has asked: what the bus owes it still
// goes out before the connection closes, but it may also have given up, so
// its writes are not sent.
void Loop::sent_all(Client &client) {
    client.sent_all = true;
    if (shared_->gateway != nullptr) {
        shared_->gateway->closing(slot_of(client));
    }
}

// A client that has sent all it will is closed once nothing is owed to it.
void Loop::close_if_answered(Client &client) {
    const std::size_t owed =
        shared_->gateway != nullptr ? shared_->gateway->owed(slot_of(client)) : 0;
    if (client.sent_all && client.out_size == 0 && owed == 0) {
        drop(client, "closed by the client");
    }
}

void Loop::expire(long long now) {
    for (std::size_t i = kFixed; i < used_; ++i) {
        Client &client = shared_->slots.at(polled_[i - kFixed]);
        if (client.fd < 0) {
            continue;
        }
        if (now >= client.idle_deadline_ms) {
            drop(client, client.out_size > 0  ? "idle, not reading its answers"
                         : client.in_size > 0 ? "idle in the middle of a frame"
                                              : "idle");
        } else if (client.mid_frame.load(std::memory_order_relaxed) &&
                   now >= client.frame_deadline_ms) {
            drop(client, "frame not complete within the frame time-out");
        }
    }
}

// Closes the connection and frees its slot: a descriptor comes back. The
// slot goes first: until then the accepting loop may look at the socket.
void Loop::drop(Client &client, const char *why) {
    shared_->slots.release(client);
    disconnect(client, why);
    if (shared_->gateway != nullptr) {
        shared_->gateway->forget(slot_of(client));
    }
    if (shared_->resting.load()) {
        shared_->freed.store(true);
        shared_->wake_up(0);
    }
}

// The bus's answers for this loop's clients, sent on as they came.
void Loop::collect_answers() {
    Slots &slots = shared_->slots;
    for (std::size_t i = static_cast<std::size_t>(index_); i < slots.count();
         i += static_cast<std::size_t>(shared_->loops)) {
        Client &client = slots.at(i);
        if (client.fd >= 0) {
            client.out_size += shared_->gateway->collect(i, index_, client.out + client.out_size,
                                                         kOutSize - client.out_size);
            // Frames held back for the room those answers took are answered now.
            if (take(client, now_ms()) && flush(client)) {
                close_if_answered(client);
            }
        }
    }
}

void Loop::close_all() {
    take_handed(now_ms());
    Slots &slots = shared_->slots;
    for (std::size_t i = static_cast<std::size_t>(index_); i < slots.count();
         i += static_cast<std::size_t>(shared_->loops)) {
        if (slots.at(i).fd >= 0) {
            drop(slots.at(i), "server stopping");
        }
    }
}

} // namespace modbusd
