#include "server.h"

#include "common/log.h"
#include "loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace modbusd {

namespace {

void wake_loops(void *shared, int loop) {
    static_cast<LoopsShared *>(shared)->wake_up(loop);
}

void *run_loop(void *loop) {
    static_cast<Loop *>(loop)->run(-1, -1);
    return nullptr;
}

// The loops, each on a thread of its own but the first, which runs on
// the caller's. False when it could not start them all, after logging why.
bool run_loops(LoopsShared &shared, Loop *loops, int listener, int stop_fd) {
    pthread_t threads[kMaxLoops] = {};
    int started = 1;
    for (; started < shared.loops; ++started) {
        const int error = pthread_create(&threads[started], nullptr, run_loop, &loops[started]);
        if (error != 0) {
            log_line("giving up: cannot start an event loop: %s", std::strerror(error));
            shared.end(Ending::failed);
            break;
        }
    }
    if (started == shared.loops) {
        loops[0].run(listener, stop_fd);
    }
    for (int loop = 1; loop < started; ++loop) {
        pthread_join(threads[loop], nullptr);
    }
    return shared.ending.load() == Ending::stopped;
}

} // namespace

// Two loops per processor this process may run on, and no more than clients:
// on a processor shared with other work, a loop that serves many clients
// waits longer for its turns than one that serves few, and a second loop
// costs no more CPU time a request.
int loop_count(int max_clients) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int processors = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    return std::clamp(std::min(2 * processors, max_clients), 1, kMaxLoops);
}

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
    return fd;
}

bool serve(const Config &config, const Device &device, int listener, int stop_fd, Safety &safety,
           Gateway *gateway) {
    LoopsShared shared(config, device, safety);
    shared.loops = loop_count(config.max_clients);
    std::fill(std::begin(shared.wake), std::end(shared.wake), -1);
    Loop loops[kMaxLoops];
    bool ready = shared.slots.allocate(static_cast<std::size_t>(config.max_clients), shared.loops);
    for (int loop = 0; ready && loop < shared.loops; ++loop) {
        ready = loops[loop].prepare(shared, loop);
    }
    if (!ready) {
        log_line("giving up: out of memory for %d clients", config.max_clients);
    }
    for (int loop = 0; ready && loop < shared.loops; ++loop) {
        shared.wake[loop] = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (shared.wake[loop] < 0) {
            log_line("giving up: cannot make a descriptor to wake an event loop: %s",
                     std::strerror(errno));
            ready = false;
        }
    }
    if (ready && gateway != nullptr) {
        shared.gateway = gateway;
        ready = gateway->start(wake_loops, &shared);
    }
    const bool stopped = ready && run_loops(shared, loops, listener, stop_fd);
    if (gateway != nullptr) {
        gateway->stop();
    }
    for (const int fd : shared.wake) {
        if (fd >= 0) {
            close(fd);
        }
    }
    close(listener);
    return stopped;
}

} // namespace modbusd
