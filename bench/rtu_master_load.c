/*
 * The floor for the gateway's benchmark: a plain libmodbus RTU master
 * reading discrete inputs 0..3 of unit 1 on PATH back to back, for MS
 * milliseconds, the same request the TCP clients send through the gateway.
 * Prints requests per second and the median and p99 latency in
 * microseconds; any wrong answer fails the run.
 *
 *   rtu_master_load [-n COUNT] PATH BAUD MS
 *
 * -n COUNT stops after COUNT answers (MS still bounds the run).
 */
#include <errno.h>
#include <modbus/modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

enum { kMaxSamples = 400000 };

static long long now_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static int by_value(const void *a, const void *b) {
    const float x = *(const float *)a;
    const float y = *(const float *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv) {
    long limit = kMaxSamples;
    int unknown = 0;
    for (int option; (option = getopt(argc, argv, "n:")) != -1;) {
        if (option == 'n') {
            limit = atol(optarg);
        } else {
            unknown = 1;
        }
    }
    if (unknown || argc - optind != 3 || limit < 1 || limit > kMaxSamples) {
        fprintf(stderr, "usage: rtu_master_load [-n COUNT] PATH BAUD MS\n");
        return 2;
    }
    char **args = argv + optind;
    /* 8N1: a pseudo-terminal keeps no parity, and the C library refuses it there. */
    modbus_t *ctx = modbus_new_rtu(args[0], atoi(args[1]), 'N', 8, 1);
    if (ctx == NULL || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
        fprintf(stderr, "rtu_master_load: %s\n", modbus_strerror(errno));
        return 1;
    }
    modbus_set_response_timeout(ctx, 1, 0);
    float *latencies = malloc(sizeof(float) * kMaxSamples);
    const long long end = now_ns() + atoll(args[2]) * 1000000LL;
    const long long begin = now_ns();
    long count = 0;
    while (now_ns() < end && count < limit) {
        uint8_t bits[4];
        const long long start = now_ns();
        if (modbus_read_input_bits(ctx, 0, 4, bits) != 4 || bits[0] != 1 || bits[1] != 0 ||
            bits[2] != 1 || bits[3] != 0) {
            fprintf(stderr, "rtu_master_load: wrong answer: %s\n", modbus_strerror(errno));
            return 1;
        }
        latencies[count++] = (float)(now_ns() - start) / 1000.0f;
    }
    const double seconds = (double)(now_ns() - begin) / 1e9;
    qsort(latencies, (size_t)count, sizeof(float), by_value);
    printf("%.0f %.1f %.1f\n", (double)count / seconds, latencies[count / 2],
           latencies[count * 99 / 100]);
    modbus_close(ctx);
    modbus_free(ctx);
    free(latencies);
    return 0;
}
