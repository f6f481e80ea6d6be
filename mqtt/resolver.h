// The broker's name looked up off the loop: each lookup runs getaddrinfo on
// a thread of its own and tells the loop it is done through an eventfd, so
// a slow name server never holds up pulses, commands or a stop. A lookup
// nobody waits for any more finishes on its own and frees what it used.
#ifndef MQTT_RESOLVER_H
#define MQTT_RESOLVER_H

#include <cstddef>

namespace mqtt {

constexpr int kMaxAddresses = 8;
constexpr std::size_t kAddressSize = 46; // INET6_ADDRSTRLEN

struct Addresses {
    char text[kMaxAddresses][kAddressSize] = {};
    int count = 0;
};

class Resolver {
  public:
    Resolver() = default;
    ~Resolver();
    Resolver(const Resolver &) = delete;
    Resolver &operator=(const Resolver &) = delete;

    // Starts looking `host` up, dropping a lookup still running. False with
    // errno when it cannot start.
    bool start(const char *host, int port);
    // The descriptor to poll while a lookup runs; -1 otherwise.
    int fd() const;
    // True once the lookup is done and its result taken: the addresses, in
    // the order to try them, or none with the reason in `why`. False while
    // it runs, or when none was started.
    bool take(Addresses *found, char *why, std::size_t size);

  private:
    struct Lookup;
    static void *run(void *lookup);
    static void release(Lookup *lookup);

    Lookup *lookup_ = nullptr;
};

} // namespace mqtt

#endif
