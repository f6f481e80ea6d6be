/*
 * Modbus TCP load: CLIENTS connections on loopback, each sending "read
 * discrete inputs 0..3" and waiting for the answer, back to back, for MS
 * milliseconds. Prints requests per second and the median and p99 latency
 * in microseconds; any wrong answer fails the run.
 *
 *   modbus_load PORT CLIENTS MS
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kMaxSamples = 400000 };

struct Client {
    pthread_t thread;
    int port;
    long long end_ns;
    long count;
    int failed;
    float *latencies_us;
};

static long long now_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, (struct sockaddr *)&address, sizeof address) == 0 ? fd : -1;
}

static void *run(void *argument) {
    struct Client *client = argument;
    const int fd = connect_to(client->port);
    if (fd < 0) {
        client->failed = 1;
        return NULL;
    }
    uint8_t request[12] = {0, 0, 0, 0, 0, 6, 1, 2, 0, 0, 0, 4};
    while (now_ns() < client->end_ns && client->count < kMaxSamples) {
        request[0] = (uint8_t)(client->count >> 8);
        request[1] = (uint8_t)client->count;
        const long long start = now_ns();
        uint8_t answer[64];
        ssize_t got = 0;
        if (send(fd, request, sizeof request, 0) != sizeof request) {
            client->failed = 1;
            break;
        }
        while (got < 10) {
            const ssize_t part = recv(fd, answer + got, sizeof answer - (size_t)got, 0);
            if (part <= 0) {
                client->failed = 1;
                break;
            }
            got += part;
        }
        if (client->failed || got != 10 || memcmp(answer, request, 2) != 0 || answer[7] != 2) {
            client->failed = 1;
            break;
        }
        client->latencies_us[client->count++] = (float)(now_ns() - start) / 1000.0f;
    }
    close(fd);
    return NULL;
}

static int by_value(const void *a, const void *b) {
    const float x = *(const float *)a;
    const float y = *(const float *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: modbus_load PORT CLIENTS MS\n");
        return 2;
    }
    const int port = atoi(argv[1]);
    const int count = atoi(argv[2]);
    const long long ms = atoll(argv[3]);
    struct Client *clients = calloc((size_t)count, sizeof *clients);
    const long long start = now_ns();
    for (int i = 0; i < count; ++i) {
        clients[i].port = port;
        clients[i].end_ns = start + ms * 1000000LL;
        clients[i].latencies_us = malloc(kMaxSamples * sizeof(float));
        pthread_create(&clients[i].thread, NULL, run, &clients[i]);
    }
    long total = 0;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        pthread_join(clients[i].thread, NULL);
        total += clients[i].count;
        failed |= clients[i].failed;
    }
    const double seconds = (double)(now_ns() - start) / 1e9;
    float *all = malloc((size_t)(total > 0 ? total : 1) * sizeof(float));
    long at = 0;
    for (int i = 0; i < count; ++i) {
        memcpy(all + at, clients[i].latencies_us, (size_t)clients[i].count * sizeof(float));
        at += clients[i].count;
    }
    qsort(all, (size_t)total, sizeof(float), by_value);
    if (failed || total == 0) {
        fprintf(stderr, "modbus_load: a request failed or got a wrong answer\n");
        return 1;
    }
    printf("%.0f %.1f %.1f\n", (double)total / seconds, all[total / 2],
           all[(long)(0.99 * (double)(total - 1))]);
    return 0;
}
