/*
 * Turns a host name into numeric addresses on a detached thread. start() shares a heap block with
 * the thread that executes run(), the loop polls fd(), and take() copies the result out once the
 * eventfd has been written. Both sides count as owners of the block, so a new start() or the
 * destructor can let go of a lookup without waiting for it.
 */
#include "resolver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace mqtt {

// Shared by the loop and the lookup's thread; whichever lets go last frees it.
struct Resolver::Lookup {
    int owners; // atomic: 2 while both hold it
    int fd;     // readable once `found` and `why` are written
    char host[256];
    char port[8];
    Addresses found;
    char why[160];
};

Resolver::~Resolver() {
    if (lookup_ != nullptr) {
        release(lookup_);
    }
}

void Resolver::release(Lookup *lookup) {
    // Exactly one side sees the count reach zero, and it frees the block. The acquire-release
    // order puts the other side's last use of the block before that.
    if (__atomic_sub_fetch(&lookup->owners, 1, __ATOMIC_ACQ_REL) == 0) {
        close(lookup->fd);
        std::free(lookup);
    }
}

void *Resolver::run(void *raw) {
    auto *lookup = static_cast<Lookup *>(raw);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *results = nullptr;
    const int code = getaddrinfo(lookup->host, lookup->port, &hints, &results);
    if (code != 0) {
        std::snprintf(lookup->why, sizeof lookup->why, "the name does not resolve: %s",
                      code == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(code));
    }
    for (const addrinfo *at = results; at != nullptr && lookup->found.count < kMaxAddresses;
         at = at->ai_next) {
        char *text = lookup->found.text[lookup->found.count];
        // The count moves only on success, so an address that cannot be converted leaves its slot
        // to the next one.
        if (getnameinfo(at->ai_addr, at->ai_addrlen, text, kAddressSize, nullptr, 0,
                        NI_NUMERICHOST) == 0) {
            ++lookup->found.count;
        }
    }
    if (results != nullptr) {
        freeaddrinfo(results);
    }
    if (code == 0 && lookup->found.count == 0) {
        std::snprintf(lookup->why, sizeof lookup->why, "the name has no address");
    }
    // `found` and `why` must be complete by now, because this write lets take() succeed. The
    // thread's own share keeps the descriptor open until the release below.
    eventfd_write(lookup->fd, 1);
    release(lookup);
    return nullptr;
}

bool Resolver::start(const char *host, int port) {
    if (lookup_ != nullptr) {
        release(lookup_);
        lookup_ = nullptr;
    }
    // No constructor runs here: the zeroed memory is what makes `found.count` 0 and `why` empty.
    auto *lookup = static_cast<Lookup *>(std::calloc(1, sizeof(Lookup)));
    if (lookup == nullptr) {
        return false;
    }
    lookup->owners = 2;
    lookup->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::snprintf(lookup->host, sizeof lookup->host, "%s", host);
    std::snprintf(lookup->port, sizeof lookup->port, "%d", port);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int error = lookup->fd < 0 ? errno : pthread_create(&thread, &attributes, run, lookup);
    pthread_attr_destroy(&attributes);
    // Without a thread there is no second owner: release() would only bring the count from 2 to 1,
    // so the block is freed directly.
    if (error != 0) {
        if (lookup->fd >= 0) {
            close(lookup->fd);
        }
        std::free(lookup);
        errno = error;
        return false;
    }
    lookup_ = lookup;
    return true;
}

int Resolver::fd() const {
    return lookup_ != nullptr ? lookup_->fd : -1;
}

bool Resolver::take(Addresses *found, char *why, std::size_t size) {
    eventfd_t done = 0;
    // The descriptor does not block: while the thread still works its counter is zero and the read
    // fails at once.
    if (lookup_ == nullptr || eventfd_read(lookup_->fd, &done) != 0) {
        return false;
    }
    *found = lookup_->found;
    std::snprintf(why, size, "%s", lookup_->why);
    release(lookup_);
    lookup_ = nullptr;
    return true;
}

} // namespace mqtt
