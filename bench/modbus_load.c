/*
 * Modbus TCP load: CLIENTS connections on loopback, each sending "read
 * discrete inputs 0..3" and waiting for the answer, back to back, for MS
 * milliseconds. Prints answers per second, counted from the first answer
 * to the last so that connecting and stopping do not dilute the rate, and
 * the median and p99 latency in microseconds; any wrong answer fails the
 * run.
 *
 *   modbus_load [-n COUNT] [-p CONNECTIONS] PORT CLIENTS MS
 *
 * -n COUNT: each of the CLIENTS stops after COUNT answers (MS still bounds
 * the run). -p CONNECTIONS: as many more connections, each keeping 4
 * requests outstanding (a new one sent as each answer comes) for the same
 * time; the rate then counts their answers too, the latencies stay those
 * of the CLIENTS, which wait their turn among them, and a fourth figure is
 * the mean time between answers in microseconds, unrounded.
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

enum { kMaxSamples = 400000, kDepth = 4, kAnswerSize = 10 };

struct Client {
    pthread_t thread;
    int port;
    long long end_ns;
    long limit;
    long count;
    long long first_ns; /* the first answer came */
    long long last_ns;
    int failed;
    float *latencies_us; /* NULL for a pipelining connection */
};

static long long now_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* A server that stops answering fails the run instead of hanging it. */
static int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const struct timeval patience = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, (struct sockaddr *)&address, sizeof address) == 0 ? fd : -1;
}

static int send_request(int fd, long id) {
    uint8_t request[12] = {(uint8_t)(id >> 8), (uint8_t)id, 0, 0, 0, 6, 1, 2, 0, 0, 0, 4};
    return send(fd, request, sizeof request, 0) == sizeof request ? 0 : -1;
}

/* The answer to request `id`: its transaction, the function, no exception. */
static int receive_answer(int fd, long id) {
    uint8_t answer[kAnswerSize];
    size_t got = 0;
    while (got < sizeof answer) {
        const ssize_t part = recv(fd, answer + got, sizeof answer - got, 0);
        if (part <= 0) {
            return -1;
        }
        got += (size_t)part;
    }
    return answer[0] == (uint8_t)(id >> 8) && answer[1] == (uint8_t)id && answer[7] == 2 ? 0 : -1;
}

/* The rate counts from the first answer to the last. */
static long long answered(struct Client *client) {
    const long long now = now_ns();
    client->first_ns = client->count == 0 ? now : client->first_ns;
    client->last_ns = now;
    return now;
}

static void one_at_a_time(struct Client *client, int fd) {
    while (now_ns() < client->end_ns && client->count < client->limit) {
        const long long start = now_ns();
        if (send_request(fd, client->count) != 0 || receive_answer(fd, client->count) != 0) {
            client->failed = 1;
            break;
        }
        client->latencies_us[client->count] = (float)(answered(client) - start) / 1000.0f;
        ++client->count;
    }
}

static void pipelined(struct Client *client, int fd) {
    long sent = 0;
    for (; sent < kDepth; ++sent) {
        if (send_request(fd, sent) != 0) {
            client->failed = 1;
            return;
        }
    }
    while (now_ns() < client->end_ns) {
        if (receive_answer(fd, client->count) != 0) {
            client->failed = 1;
            break;
        }
        answered(client);
        ++client->count;
        if (send_request(fd, sent++) != 0) {
            client->failed = 1;
            break;
        }
    }
}

static void *run(void *argument) {
    struct Client *client = argument;
    const int fd = connect_to(client->port);
    if (fd < 0) {
        client->failed = 1;
        return NULL;
    }
    if (client->latencies_us != NULL) {
        one_at_a_time(client, fd);
    } else {
        pipelined(client, fd);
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
    long limit = kMaxSamples;
    int pipelining = 0;
    int unknown = 0;
    for (int option; (option = getopt(argc, argv, "n:p:")) != -1;) {
        if (option == 'n') {
            limit = atol(optarg);
        } else if (option == 'p') {
            pipelining = atoi(optarg);
        } else {
            unknown = 1;
        }
    }
    if (unknown || argc - optind != 3 || limit < 1 || limit > kMaxSamples || pipelining < 0) {
        fprintf(stderr, "usage: modbus_load [-n COUNT] [-p CONNECTIONS] PORT CLIENTS MS\n");
        return 2;
    }
    const int port = atoi(argv[optind]);
    const int count = atoi(argv[optind + 1]);
    const long long ms = atoll(argv[optind + 2]);
    const int connections = count + pipelining;
    struct Client *clients = calloc((size_t)connections, sizeof *clients);
    const long long start = now_ns();
    for (int i = 0; i < connections; ++i) {
        clients[i].port = port;
        clients[i].end_ns = start + ms * 1000000LL;
        clients[i].limit = limit;
        clients[i].latencies_us = i < count ? malloc(kMaxSamples * sizeof(float)) : NULL;
        pthread_create(&clients[i].thread, NULL, run, &clients[i]);
    }
    long answers = 0;
    long total = 0;
    int failed = 0;
    long long first = 0;
    long long last = 0;
    for (int i = 0; i < connections; ++i) {
        pthread_join(clients[i].thread, NULL);
        answers += clients[i].count;
        total += i < count ? clients[i].count : 0;
        failed |= clients[i].failed;
        if (clients[i].count > 0) {
            first = first == 0 || clients[i].first_ns < first ? clients[i].first_ns : first;
            last = clients[i].last_ns > last ? clients[i].last_ns : last;
        }
    }
    float *all = malloc((size_t)(total > 0 ? total : 1) * sizeof(float));
    long at = 0;
    for (int i = 0; i < count; ++i) {
        memcpy(all + at, clients[i].latencies_us, (size_t)clients[i].count * sizeof(float));
        at += clients[i].count;
    }
    qsort(all, (size_t)total, sizeof(float), by_value);
    if (failed || total == 0 || answers < 2) {
        fprintf(stderr, "modbus_load: a request failed or got a wrong answer\n");
        return 1;
    }
    const double between_us = (double)(last - first) / 1000.0 / (double)(answers - 1);
    printf("%.0f %.1f %.1f", 1e6 / between_us, all[total / 2],
           all[(long)(0.99 * (double)(total - 1))]);
    if (pipelining > 0) {
        printf(" %.1f", between_us);
    }
    printf("\n");
    return 0;
}
