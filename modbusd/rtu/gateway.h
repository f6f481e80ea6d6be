// The gateway: the bus engine behind a lock, and a thread of its own that
// carries out what the engine decides on the serial port. Nothing a
// client's event loop does waits on the line: it hands a request over and
// takes the answer back when it is ready, woken like for any other work.
#ifndef MODBUSD_RTU_GATEWAY_H
#define MODBUSD_RTU_GATEWAY_H

#include "protocol.h"
#include "rtu/bus.h"
#include "rtu/options.h"
#include "slots.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace modbusd {

// Blocks SIGUSR1 in the calling thread, and so in the threads it starts
// later, and returns a descriptor that reads it; -1 with errno on failure.
int counts_signal_fd();

class Gateway {
  public:
    Gateway(const Rtu &rtu, const Policy &policy) : rtu_(rtu), policy_(policy) {}
    ~Gateway();
    Gateway(const Gateway &) = delete;
    Gateway &operator=(const Gateway &) = delete;

    // Makes room for `slots` clients, switches the interface and makes the
    // bus's wake-up descriptor; the thread opens the port, and tries again
    // every second while it cannot. False after logging why: out of memory
    // or descriptors, or the interface not switched. The bus's counts are
    // logged whenever `counts_fd` (from counts_signal_fd) is readable.
    bool prepare(std::size_t slots, int counts_fd);
    // Starts the bus's thread; `wake(context, loop)` wakes a client loop
    // that has answers to collect. False after logging why it could not.
    bool start(void (*wake)(void *context, int loop), void *context);
    // Ends the thread, closes the port and logs the bus's counts.
    void stop();

    // From the event loop `loop` serving slot `slot`: one whole TCP frame
    // for a unit other than the computer's own. `*size` bytes of answer are
    // in `out` (a refusal), or none (an answer will come, or none for a
    // broadcast).
    void take(std::size_t slot, int loop, const uint8_t *frame, std::size_t length, uint8_t *out,
              std::size_t *size);
    // Answers the slot is still owed: room to keep for them.
    std::size_t owed(std::size_t slot);
    // Moves the slot's ready answers into `out` while they fit in `room`.
    std::size_t collect(std::size_t slot, int loop, uint8_t *out, std::size_t room);
    // Whether answers may wait for slots of `loop`; clears the sign.
    bool mail_for(int loop);
    // The slot's connection is gone or new: what it asked is dropped.
    void forget(std::size_t slot);
    // The slot's client has shut its side: its writes not yet sent never will be.
    void closing(std::size_t slot);
    // Logs what the bus has done so far.
    void log_counts();

  private:
    static void *thread_main(void *gateway);
    void run();
    long long act(long long now);
    void wait(long long until, bool for_room);
    void open_port(long long now);
    void fail_port(long long now, int error);
    void write_out(const Step &step);
    void read_in();
    void carry_out(); // under the lock: takes the wakes and notes that deliver() then acts on
    void deliver();

    const Rtu &rtu_;
    const Policy &policy_;
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    BusEngine engine_; // under the lock
    std::atomic<bool> mail_[kMaxLoops] = {};
    void (*wake_)(void *, int) = nullptr;
    void *wake_context_ = nullptr;
    Note notes_[16] = {}; // taken under the lock, logged outside it
    std::size_t note_count_ = 0;
    uint64_t wakes_ = 0;

    // The bus thread's own.
    int fd_ = -1;
    int interface_ = -1;
    bool direction_logged_ = false;
    int error_ = 0; // the failure last logged; 0 while the port works
    bool waiting_for_room_ = false;

    int wake_fd_ = -1;
    int counts_fd_ = -1;
    std::atomic<bool> stopping_{false};
    pthread_t thread_{};
    bool started_ = false;
};

} // namespace modbusd

#endif
