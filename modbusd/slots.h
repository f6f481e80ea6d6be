// The client slots every event loop shares, and who gets one: allocated once
// at start, never grown. A slot belongs to one loop (its index modulo the
// number of loops), and only that loop touches its socket and buffers. The
// accepting loop chooses a slot for each new connection and hands the
// connection over; the slot's loop takes it in at its next turn.
#ifndef MODBUSD_SLOTS_H
#define MODBUSD_SLOTS_H

#include "protocol.h"

#include <atomic>
#include <cstddef>
#include <pthread.h>

namespace modbusd {

constexpr std::size_t kOutSize = 4096; // answers waiting for a client that reads slowly
// A client in good standing sent a whole request this recently; when every
// slot is taken, only the others give way.
constexpr long long kStandingMs = 10000;
constexpr int kMaxLoops = 64;

struct Client {
    // The owning loop's alone.
    int fd = -1;
    char name[64] = {}; // "ADDRESS port N", for the log
    uint8_t in[kMaxFrameSize] = {};
    std::size_t in_size = 0;
    uint8_t out[kOutSize] = {};
    std::size_t out_size = 0;
    long long idle_deadline_ms = 0;  // from the last byte received
    long long frame_deadline_ms = 0; // while mid_frame: from the frame's first byte
    bool sent_all = false; // the client shut its sending side: answers still owed go out first

    // Written by the owning loop, read when a slot is chosen.
    std::atomic<bool> mid_frame{false};        // `in` ends in a frame still missing bytes
    std::atomic<bool> requested{false};        // it has sent a whole request
    std::atomic<long long> last_request_ms{0}; // the last whole request, or the connection

    // Under the slots' lock.
    bool open = false;  // the owning loop serves a connection in it
    int open_fd = -1;   // that connection, open while the lock is held: the owning loop
                        // releases the slot before it closes the descriptor
    int handed_fd = -1; // a connection handed over for it, not yet taken in
    char handed_name[64] = {};
    long long handed_ms = 0;
    bool handed_if_owed_nothing = false; // handed over because its client had closed: the
                                         // owning loop refuses it if answers are still owed
};

// The peer has closed its side and everything it sent has been read.
bool peer_closed(int fd);

class Slots {
  public:
    Slots() = default;
    ~Slots();
    Slots(const Slots &) = delete;
    Slots &operator=(const Slots &) = delete;

    // False when out of memory. `loops`: 1 to kMaxLoops.
    bool allocate(std::size_t count, int loops);
    int loops() const { return loops_; }
    std::size_t count() const { return count_; }
    Client &at(std::size_t index) { return clients_[index]; }

    // Chooses a slot for a new connection and hands the connection over to
    // it: a free slot of the loop serving the fewest connections; when none
    // is free, the slot of a client that has closed its connection (one that
    // reconnects at once comes before its loop has seen the close); failing
    // that, the slot of the client longest without a whole request (counted
    // from its connection if it sent none), unless that client is in good
    // standing. Returns the loop to wake, or -1: every client is in good
    // standing and nothing was handed over. A connection handed over and
    // replaced before its loop took it in is closed here.
    int hand_over(int fd, const char *name, long long now);

    // Calls take_in(client, fd, name, if_owed_nothing) for each connection
    // handed over to a slot of loop `loop`, under the lock; `client.fd` is
    // still the connection it replaces, if any. take_in returns false when
    // it refused the connection (and closed it): the slot keeps its client.
    template <typename TakeIn> void take_handed(int loop, TakeIn take_in) {
        pthread_mutex_lock(&lock_);
        for (std::size_t i = static_cast<std::size_t>(loop); i < count_;
             i += static_cast<std::size_t>(loops_)) {
            Client &client = clients_[i];
            if (client.handed_fd >= 0) {
                if (take_in(client, client.handed_fd, client.handed_name,
                            client.handed_if_owed_nothing)) {
                    client.open_fd = client.handed_fd;
                }
                client.handed_fd = -1;
                client.handed_if_owed_nothing = false;
                client.open = true;
            }
        }
        pthread_mutex_unlock(&lock_);
    }

    // The owning loop is about to close the slot's connection.
    void release(Client &client);

  private:
    Client *free_slot();
    Client *closed_by_its_client();
    Client *oldest_not_in_good_standing(long long now);
    static long long since(const Client &client);

    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    Client *clients_ = nullptr;
    std::size_t count_ = 0;
    int loops_ = 1;
};

} // namespace modbusd

#endif
