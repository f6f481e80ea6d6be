/* The clocks the programs read, in whole nanoseconds or milliseconds. */
#ifndef LINEIO_COMMON_CLOCK_H
#define LINEIO_COMMON_CLOCK_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LINEIO_NS_PER_MS UINT64_C(1000000)
#define LINEIO_NS_PER_SECOND UINT64_C(1000000000)

uint64_t lineio_clock_ns(clockid_t clock);

/* CLOCK_MONOTONIC in nanoseconds and in milliseconds. */
uint64_t lineio_monotonic_ns(void);
long long lineio_monotonic_ms(void);

/* A CLOCK_MONOTONIC time in CLOCK_REALTIME's terms. */
uint64_t lineio_realtime_of(uint64_t monotonic_ns);

/* `ns` nanoseconds as a timespec. */
struct timespec lineio_timespec_of(uint64_t ns);

#ifdef __cplusplus
}
#endif

#endif
