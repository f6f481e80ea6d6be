// The server's side of the safe outputs and the watchdog: when the pattern
// is applied, what is logged, and when the event loop must wake for them.
// Called from the event loop's thread only.
#ifndef MODBUSD_SAFETY_H
#define MODBUSD_SAFETY_H

#include "options.h"
#include "watchdog.h"

namespace modbusd {

class Safety {
  public:
    Safety(const Config &config, const Device &device);

    // Applies the pattern before the server listens; a failure is retried.
    void start(long long now);
    // Applies the pattern as the server ends. False when the device refused.
    bool stop();
    // A successful write request: feeds the watchdog and clears its trip; a
    // retry still pending is dropped, as it would undo the write.
    void written(long long now);
    bool tripped() const { return watchdog_.tripped(); }
    // The event loop's poll time-out: `other_ms` (-1: none), or less when the
    // watchdog or a retry is due sooner.
    int timeout_ms(long long now, int other_ms) const;
    // After each turn of the event loop: trips the watchdog when it is due,
    // and retries a failed application.
    void turn(long long now);

  private:
    bool apply(const char *when, long long now);
    void retry(long long now);

    const Pattern &pattern_;
    const Device &device_;
    Watchdog watchdog_;
    bool retrying_ = false;
    long long retry_at_ = 0;
    Outcome failure_; // the last failure, logged once however often it recurs
};

} // namespace modbusd

#endif
