// One event loop: a thread with non-blocking sockets that serves the
// connections in its slots, answering each whole frame as it arrives, so a
// slow, silent or hostile client only ever holds its own connection. There
// are two loops per processor; the first also takes new connections in,
// hears the stop signal and keeps the watchdog's time.
#ifndef MODBUSD_LOOP_H
#define MODBUSD_LOOP_H

#include "options.h"
#include "rtu/gateway.h"
#include "safe_outputs_server.h"
#include "slots.h"

#include <atomic>
#include <poll.h>
#include <sys/socket.h>

namespace modbusd {

enum class Ending { running, stopped, failed };

// The clock the loops and the safe outputs run on, in milliseconds.
long long now_ms();

// What the loops share: the slots, the safe outputs, a descriptor that wakes
// each loop, and why they end.
struct LoopsShared {
    LoopsShared(const Config &config_, const Device &device_, Safety &safety_)
        : config(config_), device(device_), safety(safety_) {}

    const Config &config;
    const Device &device;
    Safety &safety;             // the first loop gives it its turns
    Gateway *gateway = nullptr; // the serial bus behind the server, if any
    Slots slots;
    int loops = 1;
    int wake[kMaxLoops] = {}; // eventfds
    std::atomic<Ending> ending{Ending::running};
    std::atomic<bool> resting{false}; // the first loop takes no connection in for now
    std::atomic<bool> freed{false};   // a connection closed while it rested

    void wake_up(int loop) const;
    // Ends every loop; the first reason given stays. False when one was given before.
    bool end(Ending why);
};

class Loop {
  public:
    Loop() = default;
    ~Loop();
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;

    // Loop `index` of the group. False when out of memory.
    bool prepare(LoopsShared &shared, int index);
    // Serves until the loops end, then closes its connections. The first
    // loop gets the listener and the stop signal's descriptor, the others
    // -1; it logs where it listens as it starts.
    void run(int listener, int stop_fd);

  private:
    void log_listening() const;
    long long next_deadline() const;
    bool accepting(long long now);
    void fill(long long now);
    void take_handed(long long now);
    bool take_in(Client &client, int fd, const char *name, bool if_owed_nothing, long long now);
    void serve_ready(long long now);
    void serve_client(Client &client, short events, long long now);
    void answer_one(Client &client, std::size_t offset, std::size_t length);
    bool take(Client &client, long long now);
    bool flush(Client &client);
    void sent_all(Client &client);
    void close_if_answered(Client &client);
    void expire(long long now);
    void accept_all(long long now);
    void admit(int fd, const sockaddr_storage &address);
    void refuse(int fd, const char *name);
    bool owed_answers(const Client &client);
    void rest(int error, long long now);
    void drop(Client &client, const char *why);
    void collect_answers();
    std::size_t slot_of(const Client &client) {
        return static_cast<std::size_t>(&client - &shared_->slots.at(0));
    }
    void close_all();

    LoopsShared *shared_ = nullptr;
    int index_ = 0;
    int listener_ = -1;
    int stop_fd_ = -1;
    pollfd *fds_ = nullptr;         // the wake-up, the stop signal, the listener, then clients
    std::size_t *polled_ = nullptr; // the slot of each entry past the first three
    std::size_t used_ = 0;
    int accept_error_ = 0;            // the failure of accept last logged; 0: accept works
    long long accept_rest_until_ = 0; // the listener is not polled before this
};

} // namespace modbusd

#endif
