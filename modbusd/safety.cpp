/*
 * Applies the safe output pattern and keeps the watchdog for a single event loop, without locks,
 * so every call must come from that loop's thread. A refused application leaves a retry time
 * behind; timeout_ms() shortens the poll to meet it or the watchdog's deadline, and turn() then
 * acts on whichever is due. A successful write ends both concerns through written().
 */
#include "safety.h"

#include "log.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace modbusd {

namespace {

// A failed application is tried again this often until it succeeds: each try
// is one device request per output, so retrying often costs little.
constexpr int kRetryMs = 100;

} // namespace

Safety::Safety(const Config &config, const Device &device)
    : pattern_(config.safe_outputs), device_(device), watchdog_(config.watchdog_ms) {}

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
    // Kept so that retry() can tell a repeated refusal from a new one.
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
    // Output and errno are both compared: output 2 failing the same way ten times is logged once,
    // but a different errno is logged again.
    if (outcome != failure_) {
        log_line("safe outputs %s still not applied: output %d: %s", pattern_.text,
                 outcome.output + 1, std::strerror(outcome.error));
        failure_ = outcome;
    }
    retry_at_ = now + kRetryMs;
}

void Safety::start(long long now) {
    apply("at start", now);
}

bool Safety::stop() {
    return apply("at stop", 0);
}

void Safety::written(long long now) {
    if (watchdog_.tripped()) {
        log_line("watchdog cleared: the outputs were written");
    }
    if (retrying_) {
        log_line("safe outputs %s no longer retried: the outputs were written", pattern_.text);
        retrying_ = false;
    }
    watchdog_.feed(now);
}

int Safety::timeout_ms(long long now, int other_ms) const {
    long long due = watchdog_.next_deadline();
    if (retrying_ && (due < 0 || retry_at_ < due)) {
        due = retry_at_;
    }
    if (due < 0) {
        return other_ms;
    }
    // Clamped before the cast, so an overdue moment gives 0 rather than a negative time-out, which
    // would mean none. With 300 ms left and other_ms 50, the result is 50.
    const int mine = static_cast<int>(std::clamp(due - now, 0LL, static_cast<long long>(INT_MAX)));
    return other_ms < 0 ? mine : std::min(mine, other_ms);
}

void Safety::turn(long long now) {
    // A trip comes before a due retry, and its apply() sets or clears the retry itself, so the
    // outputs are driven at most once a turn.
    if (watchdog_.check(now)) {
        log_line("watchdog tripped: no write for %d ms", watchdog_.timeout_ms());
        apply("by the watchdog", now);
    } else if (retrying_ && now >= retry_at_) {
        retry(now);
    }
}

} // namespace modbusd
