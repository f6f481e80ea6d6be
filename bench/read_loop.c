/*
 * The same read from C that bench/py_read.py makes from Python: N reads of
 * input 0 through the DIO library, timed together. Prints ns per read.
 *
 *   read_loop N
 */
#include <dio.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long now_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

int main(int argc, char **argv) {
    const long count = argc > 1 ? atol(argv[1]) : 100000;
    int level = 0;
    const long long start = now_ns();
    for (long i = 0; i < count; ++i) {
        if (dio_read_input(0, &level) != DIO_OK) {
            return 1;
        }
    }
    printf("%.1f\n", (double)(now_ns() - start) / (double)count);
    return 0;
}
