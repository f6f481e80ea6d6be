/*
 * For a program linked with the in-memory stand-in (bench/memdev.c) rather
 * than preloaded with it: the program changes inputs itself, as the driver
 * would report them, and counts the requests the stand-in answered.
 */
#ifndef BENCH_MEMDEV_H
#define BENCH_MEMDEV_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sets input `port` (0-based) to `level`; a port out of range is ignored. */
void memdev_set_input(int port, int level);

/* The requests answered so far. */
unsigned long memdev_requests(void);

#ifdef __cplusplus
}
#endif

#endif
