/*
 * Drives the safe output pattern at start, at stop and when the watchdog trips, and tries again
 * about every 100 ms while the device refuses it. Requests hold outputs_ shared while they are
 * answered; applying takes it alone and then mutex_, so the pattern never goes out in the middle
 * of a request. The short calls take just mutex_, which guards the watchdog and the retry state.
 * timeout_ms() bounds the event loop's sleep, turn() trips or retries, and written() feeds the
 * watchdog and drops a pending retry.
 */
#include "safe_outputs_server.h"

#include "common/log.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace modbusd {

namespace {

// A failed application is tried again this often until it succeeds: each try
// is one device request per output, so retrying often costs little.
constexpr int kRetryMs = 100;

} // namespace

// The state, for a look or a change.
class Safety::Locked {
  public:
    explicit Locked(const Safety &safety) : mutex_(safety.mutex_) { pthread_mutex_lock(&mutex_); }
    ~Locked() { pthread_mutex_unlock(&mutex_); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

  private:
    pthread_mutex_t &mutex_;
};

// The outputs, with no request under way, and the state.
class Safety::Alone {
  public:
    // Waiting for outputs_ with mutex_ already held would block the written() of a request still
    // under way, which could then never release outputs_.
    explicit Alone(Safety &safety) : safety_(safety) {
        pthread_rwlock_wrlock(&safety_.outputs_);
        pthread_mutex_lock(&safety_.mutex_);
    }
    ~Alone() {
        pthread_mutex_unlock(&safety_.mutex_);
        pthread_rwlock_unlock(&safety_.outputs_);
    }
    Alone(const Alone &) = delete;
    Alone &operator=(const Alone &) = delete;

  private:
    Safety &safety_;
};

Safety::Safety(const Config &config, const Device &device)
    : pattern_(config.safe_outputs), device_(device), watchdog_(config.watchdog_ms) {
    // Requests come one after another from every loop: a trip waiting for
    // them to pause could wait long.
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    // With this kind a thread must not hold serving() twice at once: if a writer queues in
    // between, the second read lock waits forever.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&outputs_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

Safety::~Safety() {
    pthread_rwlock_destroy(&outputs_);
    pthread_mutex_destroy(&mutex_);
}

// The caller holds Alone, as this changes the retry state and drives the outputs. A failure at
// 5000 makes the first retry due at 5100.
bool Safety::apply(const char *when, long long now) {
    if (!pattern_.given()) {
        return true;
    }
    const Outcome outcome = apply_pattern(pattern_, device_.write_output);
    if (outcome.ok()) {
        log_line("safe outputs %s applied %s", pattern_.text, when);
        retrying_ = false;
        return true;
    }
    log_line("safe outputs %s not applied %s: output %d: %s", pattern_.text, when,
             outcome.output + 1, std::strerror(outcome.error));
    retrying_ = true;
    retry_at_ = now + kRetryMs;
    failure_ = outcome;
    return false;
}

void Safety::retry(long long now) {
    const Outcome outcome = apply_pattern(pattern_, device_.write_output);
    if (outcome.ok()) {
        log_line("safe outputs %s applied on retrying", pattern_.text);
        retrying_ = false;
        return;
    }
    if (outcome != failure_) {
        log_line("safe outputs %s still not applied: output %d: %s", pattern_.text,
                 outcome.output + 1, std::strerror(outcome.error));
        failure_ = outcome;
    }
    retry_at_ = now + kRetryMs;
}

void Safety::start(long long now) {
    const Alone alone(*this);
    apply("at start", now);
}

bool Safety::stop() {
    const Alone alone(*this);
    return apply("at stop", 0);
}

// Runs inside the request's shared hold on outputs_, so it takes Locked; Alone would wait for the
// caller's own hold.
bool Safety::written(long long now) {
    const Locked locked(*this);
    // Read before feed(), since it asks whether a deadline was already running when this write
    // came.
    const bool started = watchdog_.timeout_ms() > 0 && watchdog_.next_deadline() < 0;
    if (watchdog_.tripped()) {
        log_line("watchdog cleared: the outputs were written");
    }
    if (retrying_) {
        log_line("safe outputs %s no longer retried: the outputs were written", pattern_.text);
        retrying_ = false;
    }
    watchdog_.feed(now);
    return started;
}

bool Safety::tripped() const {
    const Locked locked(*this);
    return watchdog_.tripped();
}

int Safety::timeout_ms(long long now, int other_ms) const {
    const Locked locked(*this);
    long long soonest = watchdog_.next_deadline();
    if (retrying_ && (soonest < 0 || retry_at_ < soonest)) {
        soonest = retry_at_;
    }
    if (soonest < 0) {
        return other_ms;
    }
    // With now 1000, a deadline of 1500 and a retry at 1100, this gives 100; a moment already past
    // gives 0, so the poll returns at once.
    const int mine =
        static_cast<int>(std::clamp(soonest - now, 0LL, static_cast<long long>(INT_MAX)));
    return other_ms < 0 ? mine : std::min(mine, other_ms);
}

bool Safety::due(long long now) const {
    const Locked locked(*this);
    const long long deadline = watchdog_.next_deadline();
    return (deadline >= 0 && now >= deadline) || (retrying_ && now >= retry_at_);
}

void Safety::turn(long long now) {
    // Most turns have nothing due: they leave the requests alone.
    if (!due(now)) {
        return;
    }
    // A request may have fed the watchdog or dropped the retry since due() let go of mutex_, so
    // both conditions are tested again here.
    const Alone alone(*this);
    if (watchdog_.check(now)) {
        log_line("watchdog tripped: no write for %d ms", watchdog_.timeout_ms());
        apply("by the watchdog", now);
    } else if (retrying_ && now >= retry_at_) {
        retry(now);
    }
}

} // namespace modbusd
