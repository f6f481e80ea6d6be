// The connection watchdog as a state machine over a millisecond clock the
// caller reads: fed by every successful write, it trips once when no write
// came for its time-out, and stays tripped until the next write. Before the
// first write it is not running.
#ifndef MODBUSD_WATCHDOG_H
#define MODBUSD_WATCHDOG_H

namespace modbusd {

// The range --watchdog accepts, in milliseconds.
constexpr int kWatchdogMinMs = 100;
constexpr int kWatchdogMaxMs = 3600000;

class Watchdog {
  public:
    // A time-out of 0: no watchdog; it never runs or trips.
    explicit Watchdog(int timeout_ms) : timeout_ms_(timeout_ms) {}

    // A successful write at `now`: running until now + the time-out, and the
    // trip cleared.
    void feed(long long now);
    // When check() trips it; -1 when it is not running.
    long long next_deadline() const { return running_ ? deadline_ : -1; }
    // True once, when the deadline has passed: the caller applies the safe
    // outputs. It stays tripped, and stops running, until the next feed.
    bool check(long long now);
    bool tripped() const { return tripped_; }
    int timeout_ms() const { return timeout_ms_; }

  private:
    int timeout_ms_;
    bool running_ = false;
    bool tripped_ = false;
    long long deadline_ = 0;
};

} // namespace modbusd

#endif
