#include "server.h"

#include "log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace modbusd {

namespace {

constexpr std::size_t kOutSize = 4096; // answers waiting for a client that reads slowly
// The kernel's share of a client's answers, kept small: a client that sends
// and never reads soon fills it, is no longer read from, and so times out
// idle instead of piling answers up in the kernel.
constexpr int kSendBuffer = 8192;
// A client in good standing sent a whole request this recently and is not in
// the middle of a frame; when every slot is taken, only the others give way.
constexpr long long kStandingMs = 10000;
// How long the listener rests after accept ran out of descriptors or memory,
// unless a connection closes first.
constexpr long long kAcceptRestMs = 1000;
constexpr long long kNever = LLONG_MAX;

struct Client {
    int fd = -1;
    char name[64] = {}; // "ADDRESS port N", for the log
    uint8_t in[kMaxFrameSize] = {};
    std::size_t in_size = 0;
    uint8_t out[kOutSize] = {};
    std::size_t out_size = 0;
    bool mid_frame = false;          // `in` ends in a frame still missing bytes
    bool requested = false;          // it has sent a whole request
    long long idle_deadline_ms = 0;  // from the last byte received
    long long frame_deadline_ms = 0; // while mid_frame: from the frame's first byte
    long long last_request_ms = 0;   // the last whole request, or the connection
};

long long now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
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

bool in_good_standing(const Client &client, long long now) {
    return client.requested && !client.mid_frame && now - client.last_request_ms < kStandingMs;
}

long long deadline_of(const Client &client) {
    return client.mid_frame ? std::min(client.idle_deadline_ms, client.frame_deadline_ms)
                            : client.idle_deadline_ms;
}

// The client slots: allocated once at start, never grown.
struct Slots {
    Client *begin_ = nullptr;
    Client *end_ = nullptr;
    Client *begin() const { return begin_; }
    Client *end() const { return end_; }
};

class Server {
  public:
    Server(const Config &config, const Device &device, Slots clients)
        : config_(config), device_(device), clients_(clients) {}

    void accept_all(int listener, long long now);
    void serve_client(Client &client, short events, long long now);
    void expire(long long now);
    long long next_deadline() const;
    bool accepting(long long now) const { return now >= accept_rest_until_; }
    void close_all();

  private:
    void admit(int fd, const sockaddr_storage &address, long long now);
    Client *make_room(const char *name, long long now);
    void rest(int error, long long now);
    bool take(Client &client, long long now);
    bool flush(Client &client);
    void drop(Client &client, const char *why);

    const Config &config_;
    const Device &device_;
    Slots clients_;
    int accept_error_ = 0;            // the failure of accept last logged; 0: accept works
    long long accept_rest_until_ = 0; // the listener is not polled before this
};

void Server::drop(Client &client, const char *why) {
    log_line("disconnected %s: %s", client.name, why);
    close(client.fd);
    client.fd = -1;
    accept_rest_until_ = 0; // a descriptor came back
}

void Server::accept_all(int listener, long long now) {
    for (;;) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        const int fd = accept4(listener, reinterpret_cast<sockaddr *>(&address), &size,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            admit(fd, address, now);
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
void Server::rest(int error, long long now) {
    if (error != accept_error_) {
        log_line("cannot accept connections: %s", std::strerror(error));
        accept_error_ = error;
    }
    accept_rest_until_ = now + kAcceptRestMs;
}

void Server::admit(int fd, const sockaddr_storage &address, long long now) {
    char name[64];
    describe(address, name, sizeof name);
    if (!allowed(config_, address)) {
        log_line("refused %s: not in the allow list", name);
        close(fd);
        return;
    }
    Client *slot = std::find_if(clients_.begin(), clients_.end(),
                                [](const Client &client) { return client.fd < 0; });
    if (slot == clients_.end()) {
        slot = make_room(name, now);
    }
    if (slot == nullptr) {
        log_line("refused %s: %d clients already", name, config_.max_clients);
        close(fd);
        return;
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    slot->fd = fd;
    std::memcpy(slot->name, name, sizeof name);
    slot->in_size = 0;
    slot->out_size = 0;
    slot->mid_frame = false;
    slot->requested = false;
    slot->idle_deadline_ms = now + config_.idle_timeout_s * 1000LL;
    slot->last_request_ms = now;
    log_line("connection from %s", name);
}

// Every slot is taken: the client longest without a whole request gives way,
// unless every client is in good standing. Returns the freed slot, or null.
Client *Server::make_room(const char *name, long long now) {
    Client *oldest = nullptr;
    for (Client &client : clients_) {
        if (!in_good_standing(client, now) &&
            (oldest == nullptr || client.last_request_ms < oldest->last_request_ms)) {
            oldest = &client;
        }
    }
    if (oldest != nullptr) {
        char why[128];
        std::snprintf(why, sizeof why, "%s, its slot given to %s",
                      oldest->mid_frame   ? "in the middle of a frame"
                      : oldest->requested ? "idle"
                                          : "no request yet",
                      name);
        drop(*oldest, why);
    }
    return oldest;
}

// Answers every whole frame received while there is room for the answer.
// False when the connection must close.
bool Server::take(Client &client, long long now) {
    std::size_t used = 0;
    Frame status = Frame::incomplete;
    for (;;) {
        std::size_t length = 0;
        status = frame_status(client.in + used, client.in_size - used, &length);
        if (status == Frame::broken) {
            drop(client, "not a Modbus TCP frame");
            return false;
        }
        if (status == Frame::incomplete || client.out_size + kMaxFrameSize > kOutSize) {
            break;
        }
        client.out_size +=
            answer(client.in + used, length, config_.policy, device_, client.out + client.out_size);
        used += length;
    }
    std::memmove(client.in, client.in + used, client.in_size - used);
    client.in_size -= used;
    if (used > 0) {
        client.requested = true;
        client.last_request_ms = now;
    }
    // A frame's time starts with its first byte: a client that trickles one
    // byte at a time holds its slot no longer than that.
    const bool mid_frame = status == Frame::incomplete && client.in_size > 0;
    if (mid_frame && (used > 0 || !client.mid_frame)) {
        client.frame_deadline_ms = now + config_.frame_timeout_s * 1000LL;
    }
    client.mid_frame = mid_frame;
    return true;
}

bool Server::flush(Client &client) {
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

void Server::serve_client(Client &client, short events, long long now) {
    if ((events & POLLOUT) != 0 && !flush(client)) {
        return;
    }
    const bool readable = (events & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (readable && client.in_size == sizeof client.in) {
        // Nothing more can be read, and a hang-up or error would show again
        // on every poll.
        if ((events & (POLLHUP | POLLERR)) != 0) {
            drop(client, "connection lost");
            return;
        }
    } else if (readable) {
        const ssize_t got =
            recv(client.fd, client.in + client.in_size, sizeof client.in - client.in_size, 0);
        if (got == 0) {
            drop(client, "closed by the client");
            return;
        }
        if (got < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                drop(client, std::strerror(errno));
            }
            return;
        }
        client.in_size += static_cast<std::size_t>(got);
        client.idle_deadline_ms = now + config_.idle_timeout_s * 1000LL;
    }
    if (take(client, now)) {
        flush(client);
    }
}

void Server::expire(long long now) {
    for (Client &client : clients_) {
        if (client.fd < 0) {
            continue;
        }
        if (now >= client.idle_deadline_ms) {
            drop(client, client.out_size > 0  ? "idle, not reading its answers"
                         : client.in_size > 0 ? "idle in the middle of a frame"
                                              : "idle");
        } else if (client.mid_frame && now >= client.frame_deadline_ms) {
            drop(client, "frame not complete within the frame time-out");
        }
    }
}

// The soonest moment anything the server keeps falls due.
long long Server::next_deadline() const {
    long long soonest = accept_rest_until_ > 0 ? accept_rest_until_ : kNever;
    for (const Client &client : clients_) {
        if (client.fd >= 0) {
            soonest = std::min(soonest, deadline_of(client));
        }
    }
    return soonest;
}

void Server::close_all() {
    for (Client &client : clients_) {
        if (client.fd >= 0) {
            drop(client, "server stopping");
        }
    }
}

} // namespace

int open_listener(const Config &config) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    char port[8];
    std::snprintf(port, sizeof port, "%d", config.port);
    addrinfo *found = nullptr;
    if (getaddrinfo(config.listen, port, &hints, &found) != 0 || found == nullptr) {
        std::fprintf(stderr, "lineio-modbusd: --listen '%s': not an IPv4 or IPv6 address\n",
                     config.listen);
        return -1;
    }
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    const int off = 0;
    bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
    // "::" serves IPv4 clients too, as ::ffff:a.b.c.d.
    if (ok && found->ai_family == AF_INET6) {
        ok = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
    }
    ok = ok && bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, 64) == 0;
    freeaddrinfo(found);
    if (!ok) {
        std::fprintf(stderr, "lineio-modbusd: cannot listen on %s port %d: %s\n", config.listen,
                     config.port, std::strerror(errno));
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &size);
    char name[64];
    describe(bound, name, sizeof name);
    log_line("listening on %s%s", name,
             config.policy.writable ? ", outputs writable" : ", read-only");
    return fd;
}

namespace {

// What one round of the loop polls: the stop signal, the listener and every
// connection, with the slot each connection's entry belongs to.
class PollSet {
  public:
    explicit PollSet(std::size_t clients)
        : fds_(static_cast<pollfd *>(std::calloc(clients + 2, sizeof(pollfd)))),
          slots_(static_cast<int *>(std::calloc(clients, sizeof(int)))) {}
    ~PollSet() {
        std::free(fds_);
        std::free(slots_);
    }
    PollSet(const PollSet &) = delete;
    PollSet &operator=(const PollSet &) = delete;

    bool ready() const { return fds_ != nullptr && slots_ != nullptr; }

    // A negative `listener` leaves it out of the poll.
    void fill(int stop_fd, int listener, Slots clients) {
        fds_[0] = {stop_fd, POLLIN, 0};
        fds_[1] = {listener, POLLIN, 0};
        used_ = 2;
        for (Client &client : clients) {
            if (client.fd >= 0) {
                slots_[used_ - 2] = static_cast<int>(&client - clients.begin());
                fds_[used_++] = {client.fd, wanted(client), 0};
            }
        }
    }

    int wait(int timeout_ms) { return poll(fds_, used_, timeout_ms); }
    bool stop_requested() const { return (fds_[0].revents & POLLIN) != 0; }
    bool connecting() const { return (fds_[1].revents & POLLIN) != 0; }

    void serve_ready(Server &server, Slots clients, long long now) const {
        for (std::size_t i = 2; i < used_; ++i) {
            Client &client = clients.begin()[slots_[i - 2]];
            if (fds_[i].revents != 0 && client.fd >= 0) {
                server.serve_client(client, fds_[i].revents, now);
            }
        }
    }

  private:
    // A client that does not read its answers is not read from either.
    static short wanted(const Client &client) {
        const bool room =
            client.in_size < sizeof client.in && client.out_size + kMaxFrameSize <= kOutSize;
        return static_cast<short>((room ? POLLIN : 0) | (client.out_size > 0 ? POLLOUT : 0));
    }

    pollfd *fds_;
    int *slots_;
    std::size_t used_ = 0;
};

// The poll timeout that wakes the loop at `deadline`; -1: none.
int wait_ms(long long deadline, long long now) {
    if (deadline == kNever) {
        return -1;
    }
    return static_cast<int>(std::clamp(deadline - now, 0LL, static_cast<long long>(INT_MAX)));
}

} // namespace

bool serve(const Config &config, const Device &device, int listener, int stop_fd) {
    const auto count = static_cast<std::size_t>(config.max_clients);
    auto *clients = static_cast<Client *>(std::calloc(count, sizeof(Client)));
    PollSet polled(count);
    if (clients == nullptr || !polled.ready()) {
        log_line("giving up: out of memory for %d clients", config.max_clients);
        std::free(clients);
        close(listener);
        return false;
    }
    const Slots slots{clients, clients + count};
    for (Client &client : slots) {
        client.fd = -1;
    }
    Server server(config, device, slots);
    bool stopped = false;
    for (;;) {
        long long now = now_ms();
        polled.fill(stop_fd, server.accepting(now) ? listener : -1, slots);
        // Every deadline the loop keeps bounds this one wait.
        const long long deadline = server.next_deadline();
        if (polled.wait(wait_ms(deadline, now)) < 0 && errno != EINTR) {
            log_line("giving up: cannot poll: %s", std::strerror(errno));
            break;
        }
        if (polled.stop_requested()) {
            stopped = true;
            break;
        }
        now = now_ms();
        polled.serve_ready(server, slots, now);
        if (polled.connecting()) {
            server.accept_all(listener, now);
        }
        // What falls due is handled once per turn, after the sockets.
        server.expire(now_ms());
    }
    server.close_all();
    close(listener);
    std::free(clients);
    return stopped;
}

} // namespace modbusd
