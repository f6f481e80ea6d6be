/*
 * Turns clock readings into single nanosecond counts, and such counts back into timespecs.
 */
#include "common/clock.h"

uint64_t lineio_clock_ns(clockid_t clock) {
    struct timespec now = {0, 0};
    clock_gettime(clock, &now);
    return (uint64_t)now.tv_sec * LINEIO_NS_PER_SECOND + (uint64_t)now.tv_nsec;
}

uint64_t lineio_monotonic_ns(void) {
    return lineio_clock_ns(CLOCK_MONOTONIC);
}

long long lineio_monotonic_ms(void) {
    return (long long)(lineio_monotonic_ns() / LINEIO_NS_PER_MS);
}

uint64_t lineio_realtime_of(uint64_t monotonic_ns) {
    /* The offset is the one at this call, not at monotonic_ns; unsigned wraparound keeps the sum
       right even where realtime is behind monotonic. */
    return monotonic_ns + (lineio_clock_ns(CLOCK_REALTIME) - lineio_clock_ns(CLOCK_MONOTONIC));
}

struct timespec lineio_timespec_of(uint64_t ns) {
    /* 1500000000 gives 1 s and 500000000 ns. */
    struct timespec span = {(time_t)(ns / LINEIO_NS_PER_SECOND), (long)(ns % LINEIO_NS_PER_SECOND)};
    return span;
}
