/*
 * A Modbus RTU device for the gateway's benchmark: unit 1, functions 1 and
 * 2 (the points read 1, 0, 1, 0 and so on) and 3 and 4 (registers read 0).
 * A pseudo-terminal has no bit time, so the line's time is computed by the
 * benchmark, not waited for here.
 *
 *   rtu_device [-d MS] [-l LOG] PATH    attach to PATH, a simulated port's
 *                                       other end
 *   rtu_device [-d MS] [-l LOG] --pty   make a pseudo-terminal, print the
 *                                       path of its other end (where a
 *                                       master attaches), and serve on it
 *
 * -d MS waits MS milliseconds before each reply, as a slow device does
 * (none by default). -l LOG appends a line for each request that follows a
 * reply: the CLOCK_MONOTONIC nanoseconds when the reply's write was called,
 * when it returned, and when the read that brought the request's first
 * byte returned, so the silence the master kept can be read off. The master
 * may read the reply before the write returns, so a device preempted there
 * stamps the reply's end late: the time of the call shows how much of a gap
 * that can take off. Run it at real-time priority to keep stamps close.
 */
#define _DEFAULT_SOURCE
#define _XOPEN_SOURCE 700
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

struct Device {
    int fd;
    long delay_ms;
    int log;              /* -1: no stamps */
    long long writing_ns; /* the last reply's write was called */
    long long replied_ns; /* and returned; 0 before any reply */
};

static long long now_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static uint16_t crc16(const uint8_t *data, size_t size) {
    unsigned crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1U) != 0 ? (crc >> 1U) ^ 0xA001U : crc >> 1U;
        }
    }
    return (uint16_t)crc;
}

static int open_line(const char *path) {
    if (strcmp(path, "--pty") != 0) {
        return open(path, O_RDWR | O_NOCTTY);
    }
    const int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
        return -1;
    }
    /* Held open, so the line stays up while one master after another comes. */
    if (open(ptsname(fd), O_RDWR | O_NOCTTY) < 0) {
        return -1;
    }
    printf("%s\n", ptsname(fd));
    fflush(stdout);
    return fd;
}

/* The answer to one 8-byte read request, CRC included; 0 when none. */
static size_t answer(const uint8_t *request, uint8_t *out) {
    const unsigned function = request[1];
    const unsigned count = (unsigned)request[4] << 8U | request[5];
    size_t size = 0;
    out[size++] = request[0];
    out[size++] = (uint8_t)function;
    if ((function == 1 || function == 2) && count >= 1 && count <= 2000) {
        out[size++] = (uint8_t)((count + 7) / 8);
        for (unsigned i = 0; i < (count + 7) / 8; ++i) {
            out[size++] = 0x55;
        }
    } else if ((function == 3 || function == 4) && count >= 1 && count <= 125) {
        out[size++] = (uint8_t)(2 * count);
        memset(out + size, 0, 2 * count);
        size += 2 * count;
    } else {
        out[1] = (uint8_t)(function | 0x80U);
        out[size++] = 1;
    }
    const uint16_t crc = crc16(out, size);
    out[size++] = (uint8_t)(crc & 0xFFU);
    out[size++] = (uint8_t)(crc >> 8U);
    return size;
}

/* Stamped here, before the delay and the reply, so the log's own write
 * falls outside the silence it measures. */
static void request_began(struct Device *device, long long heard_ns) {
    if (device->log >= 0 && device->replied_ns != 0) {
        dprintf(device->log, "%lld %lld %lld\n", device->writing_ns, device->replied_ns, heard_ns);
    }
    device->replied_ns = 0;
}

static int reply(struct Device *device, const uint8_t *request) {
    if (device->delay_ms > 0) {
        const struct timespec delay = {device->delay_ms / 1000, device->delay_ms % 1000 * 1000000};
        nanosleep(&delay, NULL);
    }
    uint8_t out[300];
    const size_t size = answer(request, out);
    device->writing_ns = now_ns();
    if (write(device->fd, out, size) != (ssize_t)size) {
        return -1;
    }
    device->replied_ns = now_ns();
    return 0;
}

static int serve(struct Device *device) {
    uint8_t pending[512];
    size_t have = 0;
    for (;;) {
        const ssize_t got = read(device->fd, pending + have, sizeof pending - have);
        const long long heard = now_ns();
        if (got <= 0) {
            return 0; /* the other end is gone */
        }
        if (have == 0) {
            request_began(device, heard);
        }
        have += (size_t)got;
        while (have >= 8) {
            const uint16_t crc = crc16(pending, 6);
            if (pending[0] == 1 && pending[6] == (crc & 0xFFU) && pending[7] == (crc >> 8U) &&
                reply(device, pending) != 0) {
                return 1;
            }
            memmove(pending, pending + 8, have - 8);
            have -= 8;
        }
    }
}

int main(int argc, char **argv) {
    struct Device device = {.fd = -1, .delay_ms = 0, .log = -1, .writing_ns = 0, .replied_ns = 0};
    int at = 1;
    for (; at + 1 < argc && argv[at][0] == '-' && strcmp(argv[at], "--pty") != 0; at += 2) {
        if (strcmp(argv[at], "-d") == 0) {
            device.delay_ms = atol(argv[at + 1]);
        } else if (strcmp(argv[at], "-l") == 0) {
            device.log = open(argv[at + 1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (device.log < 0) {
                perror(argv[at + 1]);
                return 1;
            }
        } else {
            break;
        }
    }
    if (at != argc - 1 || device.delay_ms < 0) {
        fprintf(stderr, "usage: rtu_device [-d MS] [-l LOG] PATH|--pty\n");
        return 2;
    }
    device.fd = open_line(argv[at]);
    struct termios settings;
    if (device.fd < 0 || tcgetattr(device.fd, &settings) != 0) {
        perror("rtu_device");
        return 1;
    }
    cfmakeraw(&settings);
    tcsetattr(device.fd, TCSANOW, &settings);
    return serve(&device);
}
