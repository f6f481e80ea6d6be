// The gateway: requests for the units behind the server wait in one queue,
// in the order they arrived from every client, and a thread of their own
// puts them on the serial bus one at a time. Nothing a client's event loop
// does waits on the line: it hands a request over and takes the answer
// back when it is ready, woken like for any other work.
#ifndef MODBUSD_RTU_GATEWAY_H
#define MODBUSD_RTU_GATEWAY_H

#include "rtu/route.h"
#include "../options.h"
#include "rtu/frame.h"
#include "slots.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace modbusd {

constexpr std::size_t kQueueLimit = 32; // requests waiting for the bus, from all clients
constexpr std::size_t kClientShare = 4; // requests one client may have waiting or on the bus
constexpr long long kReopenMs = 1000;   // a failed port is opened again this often
// After a broadcast the devices act on it before the next frame; the
// standard leaves the time to the master.
constexpr long long kBroadcastTurnaroundMs = 100;

class Gateway {
  public:
    explicit Gateway(const Config &config) : config_(config) {}
    ~Gateway();
    Gateway(const Gateway &) = delete;
    Gateway &operator=(const Gateway &) = delete;

    // Makes room for `slots` clients, switches the interface and opens the
    // port and the bus's wake-up descriptor; a port that cannot be opened is
    // tried again every second. False after logging why: out of memory or
    // descriptors, or the interface not switched.
    bool prepare(std::size_t slots);
    // Starts the bus's thread; `wake(context, loop)` wakes a client loop
    // that has answers to collect. False after logging why it could not.
    bool start(void (*wake)(void *context, int loop), void *context);
    // Ends the thread, closes the port and logs the bus's counts.
    void stop();

    // From the event loop `loop` serving slot `slot`: takes one whole TCP
    // frame. False: a request for the computer's own inputs and outputs.
    // True: the gateway has it; `*size` bytes of answer are in `out` (a
    // refusal), or none (an answer will come, or none for a broadcast).
    bool take(std::size_t slot, int loop, const uint8_t *frame, std::size_t length, uint8_t *out,
              std::size_t *size);
    // Answers the slot is still owed: room to keep for them.
    std::size_t owed(std::size_t slot);
    // Moves the slot's ready answers into `out` while they fit in `room`.
    std::size_t collect(std::size_t slot, uint8_t *out, std::size_t room);
    // Whether answers may wait for slots of `loop`; clears the sign.
    bool mail_for(int loop);
    // The slot's connection is gone or new: what it asked is dropped.
    void forget(std::size_t slot);

    struct Counts {
        unsigned long answered = 0;  // replies carried back
        unsigned long retries = 0;   // requests sent again
        unsigned long failed = 0;    // answered 0x0B
        unsigned long discarded = 0; // frames and bytes from the line that answered nothing asked
        unsigned long broadcasts = 0;
    };
    // Read once the thread has ended.
    const Counts &counts() const { return counts_; }

  private:
    struct Request {
        std::size_t slot;
        unsigned generation;
        int loop;
        uint8_t head[kHeadSize];
        uint8_t rtu[kMaxRtuFrame];
        std::size_t size;
        bool broadcast;
    };
    struct Slot { // all zero at first
        unsigned generation;
        int loop;
        std::size_t outstanding; // waiting, on the bus, or answered and not yet collected
        uint8_t mail[kClientShare][kMaxFrameSize];
        std::size_t mail_size[kClientShare];
        std::size_t mail_count;
    };
    // The bus thread's own.
    struct Bus {
        LineTimes times{};
        int fd = -1;
        int interface = -1;
        bool direction_logged = false;
        int error = 0; // the failure last logged; 0 while the port works
        long long next_open_ns = 0;
        bool busy = false;    // `current` is this bus's request
        bool on_line = false; // sent, or being sent: its reply is awaited
        Request current{};
        int attempts_left = 0;
        std::size_t sent = 0;
        long long deadline_ns = 0;
        long long quiet_until_ns = 0; // the silence before the next frame ends
        uint8_t rx[2 * kMaxRtuFrame] = {};
        std::size_t rx_size = 0;
    };
    static void *thread_main(void *gateway);

    void run();
    void act(long long now);
    bool writing() const;
    short wait_for_line();
    void handle(short line, long long now);
    long long due();
    void reopen(long long now);
    void fail_port(long long now, int error);
    void begin(long long now);
    void write_rest(long long now);
    void receive(long long now);
    void scan(long long now);
    void attempt_failed(long long now);
    void finish(const uint8_t *answer, std::size_t size);
    void post(const Request &request, const uint8_t *answer, std::size_t size); // under the lock
    void refuse_all(int code);

    const Config &config_;
    Slot *slots_ = nullptr;    // calloc'd
    Request *queue_ = nullptr; // calloc'd, kQueueLimit of them
    std::size_t queued_ = 0;
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<bool> mail_[kMaxLoops] = {};
    void (*wake_)(void *, int) = nullptr;
    void *wake_context_ = nullptr;
    Bus bus_;
    bool port_up_ = false; // under the lock
    Counts counts_;        // the bus thread's
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    pthread_t thread_{};
    bool started_ = false;
};

} // namespace modbusd

#endif
