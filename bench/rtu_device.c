/*
 * A Modbus RTU device that answers at once, for the gateway's benchmark:
 * unit 1, functions 1 and 2 (the points read 1, 0, 1, 0 and so on)
 * and 3 and 4 (registers read 0). A pseudo-terminal has no bit time, so the
 * line's time is computed by the benchmark, not waited for here.
 *
 *   rtu_device PATH    attach to PATH, a simulated port's other end
 *   rtu_device --pty   make a pseudo-terminal, print the path of its other
 *                      end (where a master attaches), and serve on it
 */
#define _DEFAULT_SOURCE
#define _XOPEN_SOURCE 700
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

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

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: rtu_device PATH|--pty\n");
        return 2;
    }
    const int fd = open_line(argv[1]);
    struct termios settings;
    if (fd < 0 || tcgetattr(fd, &settings) != 0) {
        perror("rtu_device");
        return 1;
    }
    cfmakeraw(&settings);
    tcsetattr(fd, TCSANOW, &settings);
    uint8_t pending[512];
    size_t have = 0;
    for (;;) {
        const ssize_t got = read(fd, pending + have, sizeof pending - have);
        if (got <= 0) {
            return 0; /* the other end is gone */
        }
        have += (size_t)got;
        while (have >= 8) {
            const uint16_t crc = crc16(pending, 6);
            if (pending[0] == 1 && pending[6] == (crc & 0xFFU) && pending[7] == (crc >> 8U)) {
                uint8_t out[300];
                const size_t size = answer(pending, out);
                if (write(fd, out, size) != (ssize_t)size) {
                    return 1;
                }
            }
            memmove(pending, pending + 8, have - 8);
            have -= 8;
        }
    }
}
