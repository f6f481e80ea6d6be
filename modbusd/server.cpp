#include "server.h"

#include "log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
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

long long now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

namespace {

constexpr std::size_t kOutSize = 4096; // answers waiting for a client that reads slowly

struct Client {
    int fd = -1;
    char name[64] = {}; // "ADDRESS port N", for the log
    uint8_t in[kMaxFrameSize] = {};
    std::size_t in_size = 0;
    uint8_t out[kOutSize] = {};
    std::size_t out_size = 0;
    long long deadline_ms = 0; // idle time-out
};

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

void drop(Client &client, const char *why) {
    log_line("disconnected %s: %s", client.name, why);
    close(client.fd);
    client.fd = -1;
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
    Server(const Config &config, const Device &device, Slots clients, Safety &safety)
        : config_(config), device_(device), clients_(clients), safety_(safety) {}

    void accept_all(int listener);
    void serve_client(Client &client, short events);
    void expire(long long now);
    int timeout_ms(long long now) const;
    void close_all();
    Slots clients() const { return clients_; }

  private:
    bool take(Client &client);
    static bool flush(Client &client);

    const Config &config_;
    const Device &device_;
    Slots clients_;
    Safety &safety_;
};

void Server::accept_all(int listener) {
    for (;;) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        const int fd = accept4(listener, reinterpret_cast<sockaddr *>(&address), &size,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return; // EAGAIN, or a connection that went away before it was taken
        }
        char name[64];
        describe(address, name, sizeof name);
        if (!allowed(config_, address)) {
            log_line("refused %s: not in the allow list", name);
            close(fd);
            continue;
        }
        Client *slot = std::find_if(clients_.begin(), clients_.end(),
                                    [](const Client &client) { return client.fd < 0; });
        if (slot == clients_.end()) {
            log_line("refused %s: %d clients already", name, config_.max_clients);
            close(fd);
            continue;
        }
        slot->fd = fd;
        std::memcpy(slot->name, name, sizeof name);
        slot->in_size = 0;
        slot->out_size = 0;
        slot->deadline_ms = now_ms() + config_.idle_timeout_s * 1000LL;
        log_line("connection from %s", name);
    }
}

// Answers every whole frame received while there is room for the answer.
// False when the connection must close.
bool Server::take(Client &client) {
    std::size_t used = 0;
    for (;;) {
        std::size_t length = 0;
        const Frame status = frame_status(client.in + used, client.in_size - used, &length);
        if (status == Frame::broken) {
            drop(client, "not a Modbus TCP frame");
            return false;
        }
        if (status == Frame::incomplete || client.out_size + kMaxFrameSize > kOutSize) {
            break;
        }
        Watch watch{safety_.tripped()};
        client.out_size += answer(client.in + used, length, config_.policy, device_,
                                  client.out + client.out_size, &watch);
        if (watch.fed) {
            safety_.written(now_ms());
        }
        used += length;
    }
    std::memmove(client.in, client.in + used, client.in_size - used);
    client.in_size -= used;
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

void Server::serve_client(Client &client, short events) {
    if ((events & POLLOUT) != 0 && !flush(client)) {
        return;
    }
    if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && client.in_size < sizeof client.in) {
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
        client.deadline_ms = now_ms() + config_.idle_timeout_s * 1000LL;
    }
    if (take(client)) {
        flush(client);
    }
}

void Server::expire(long long now) {
    for (Client &client : clients_) {
        if (client.fd >= 0 && now >= client.deadline_ms) {
            drop(client, client.in_size > 0 ? "idle in the middle of a frame" : "idle");
        }
    }
}

int Server::timeout_ms(long long now) const {
    long long soonest = -1;
    for (const Client &client : clients_) {
        // cppcheck-suppress useStlAlgorithm ; a minimum over the open slots reads plainer so
        soonest = client.fd >= 0 && (soonest < 0 || client.deadline_ms < soonest)
                      ? client.deadline_ms
                      : soonest;
    }
    return soonest < 0 ? -1 : static_cast<int>(std::max(0LL, soonest - now));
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

    void serve_ready(Server &server, Slots clients) const {
        for (std::size_t i = 2; i < used_; ++i) {
            Client &client = clients.begin()[slots_[i - 2]];
            if (fds_[i].revents != 0 && client.fd >= 0) {
                server.serve_client(client, fds_[i].revents);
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

} // namespace

void serve(const Config &config, const Device &device, int listener, int stop_fd, Safety &safety) {
    const auto count = static_cast<std::size_t>(config.max_clients);
    auto *clients = static_cast<Client *>(std::calloc(count, sizeof(Client)));
    PollSet polled(count);
    if (clients == nullptr || !polled.ready()) {
        log_line("out of memory for %d clients", config.max_clients);
        std::free(clients);
        close(listener);
        return;
    }
    const Slots slots{clients, clients + count};
    for (Client &client : slots) {
        client.fd = -1;
    }
    Server server(config, device, slots, safety);
    for (;;) {
        polled.fill(stop_fd, listener, slots);
        const long long now = now_ms();
        if (polled.wait(safety.timeout_ms(now, server.timeout_ms(now))) < 0 && errno != EINTR) {
            break;
        }
        if (polled.stop_requested()) {
            break;
        }
        polled.serve_ready(server, slots);
        if (polled.connecting()) {
            server.accept_all(listener);
        }
        server.expire(now_ms());
        safety.turn(now_ms());
    }
    server.close_all();
    close(listener);
    std::free(clients);
}

} // namespace modbusd
