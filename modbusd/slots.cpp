#include "slots.h"

#include "common/log.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

namespace modbusd {

namespace {

// Being in the middle of a frame does not count against a client: a request
// that arrives in two segments is no sign of a trickler, and the frame
// time-out bounds one that trickles.
bool in_good_standing(const Client &client, long long now) {
    return client.requested.load(std::memory_order_relaxed) &&
           now - client.last_request_ms.load(std::memory_order_relaxed) < kStandingMs;
}

} // namespace

Slots::~Slots() {
    for (std::size_t i = 0; i < count_; ++i) {
        clients_[i].~Client();
    }
    std::free(clients_);
}

bool Slots::allocate(std::size_t count, int loops) {
    clients_ = static_cast<Client *>(std::calloc(count, sizeof(Client)));
    if (clients_ == nullptr) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        new (&clients_[i]) Client();
    }
    count_ = count;
    loops_ = loops;
    return true;
}

bool peer_closed(int fd) {
    uint8_t byte = 0;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

int Slots::hand_over(int fd, const char *name, long long now) {
    pthread_mutex_lock(&lock_);
    Client *slot = free_slot();
    Client *closed = slot == nullptr ? closed_by_its_client() : nullptr;
    if (closed != nullptr) {
        slot = closed;
        slot->handed_if_owed_nothing = true;
    }
    if (slot == nullptr) {
        slot = oldest_not_in_good_standing(now);
    }
    int loop = -1;
    if (slot != nullptr && slot->handed_fd >= 0) {
        log_line("disconnected %s: no request yet, its slot given to %s", slot->handed_name, name);
        close(slot->handed_fd);
    }
    if (slot != nullptr) {
        slot->handed_fd = fd;
        slot->handed_ms = now;
        std::memcpy(slot->handed_name, name, sizeof slot->handed_name);
        loop = static_cast<int>(static_cast<std::size_t>(slot - clients_) %
                                static_cast<std::size_t>(loops_));
    }
    pthread_mutex_unlock(&lock_);
    return loop;
}

void Slots::release(Client &client) {
    pthread_mutex_lock(&lock_);
    client.open = false;
    client.open_fd = -1;
    pthread_mutex_unlock(&lock_);
}

// A free slot of the loop serving the fewest connections.
Client *Slots::free_slot() {
    int served[kMaxLoops] = {}; // connections per loop
    for (std::size_t i = 0; i < count_; ++i) {
        if (clients_[i].open || clients_[i].handed_fd >= 0) {
            ++served[i % static_cast<std::size_t>(loops_)];
        }
    }
    Client *best = nullptr;
    int fewest = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        const int load = served[i % static_cast<std::size_t>(loops_)];
        if (!clients_[i].open && clients_[i].handed_fd < 0 && (best == nullptr || load < fewest)) {
            best = &clients_[i];
            fewest = load;
        }
    }
    return best;
}

// A slot whose connection its client has closed, none handed over for it
// yet. Whether answers are still owed to it only its loop knows: it decides
// when it takes the new connection in.
Client *Slots::closed_by_its_client() {
    for (std::size_t i = 0; i < count_; ++i) {
        Client &client = clients_[i];
        if (client.open && client.open_fd >= 0 && client.handed_fd < 0 &&
            peer_closed(client.open_fd)) {
            return &client;
        }
    }
    return nullptr;
}

// A connection handed over and not yet taken in has sent no request.
Client *Slots::oldest_not_in_good_standing(long long now) {
    Client *oldest = nullptr;
    for (std::size_t i = 0; i < count_; ++i) {
        Client &client = clients_[i];
        if ((client.handed_fd >= 0 || !in_good_standing(client, now)) &&
            (oldest == nullptr || since(client) < since(*oldest))) {
            oldest = &client;
        }
    }
    return oldest;
}

// When the client last sent a whole request, or connected.
long long Slots::since(const Client &client) {
    return client.handed_fd >= 0 ? client.handed_ms
                                 : client.last_request_ms.load(std::memory_order_relaxed);
}

} // namespace modbusd
