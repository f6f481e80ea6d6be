// The server's side of the safe outputs and the watchdog: when the pattern
// is applied, what is logged, and when the event loop must wake for them.
// Every event loop serves requests, so any of them feeds the watchdog and
// reads its trip; one loop alone keeps its deadline and gives it its turns.
#ifndef MODBUSD_SAFE_OUTPUTS_SERVER_H
#define MODBUSD_SAFE_OUTPUTS_SERVER_H

#include "options.h"
#include "watchdog.h"

#include <pthread.h>

namespace modbusd {

class Safety {
  public:
    Safety(const Config &config, const Device &device);
    ~Safety();
    Safety(const Safety &) = delete;
    Safety &operator=(const Safety &) = delete;

    // Held by each request while it is answered, so that applying the
    // pattern never falls between a write and its written(): the write
    // either feeds the watchdog before it is due, or comes after the pattern
    // and clears the trip.
    class Serving {
      public:
        explicit Serving(pthread_rwlock_t &outputs) : outputs_(outputs) {
            pthread_rwlock_rdlock(&outputs_);
        }
        ~Serving() { pthread_rwlock_unlock(&outputs_); }
        Serving(const Serving &) = delete;
        Serving &operator=(const Serving &) = delete;

      private:
        pthread_rwlock_t &outputs_;
    };
    Serving serving() { return Serving(outputs_); }

    // Applies the pattern before the server listens; a failure is retried.
    void start(long long now);
    // Applies the pattern as the server ends. False when the device refused.
    bool stop();
    // A successful write request: feeds the watchdog and clears its trip; a
    // retry still pending is dropped, as it would undo the write. True when
    // it started the watchdog: the loop that gives the turns may be waiting
    // with no deadline and must be woken to take this one.
    bool written(long long now);
    bool tripped() const;
    // The event loop's poll time-out: `other_ms` (-1: none), or less when the
    // watchdog or a retry is due sooner.
    int timeout_ms(long long now, int other_ms) const;
    // After each turn of the event loop: trips the watchdog when it is due,
    // and retries a failed application.
    void turn(long long now);

  private:
    class Alone;
    class Locked;
    bool due(long long now) const;
    bool apply(const char *when, long long now);
    void retry(long long now);

    const Pattern &pattern_;
    const Device &device_;
    Watchdog watchdog_;
    bool retrying_ = false;
    long long retry_at_ = 0;
    Outcome failure_; // the last failure, logged once however often it recurs
    // Held alone while the pattern is applied, shared while a request is
    // answered; taken before mutex_.
    pthread_rwlock_t outputs_{};
    mutable pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER; // the members above outputs_
};

} // namespace modbusd

#endif
