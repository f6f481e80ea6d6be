/*
 * The least a program watching one input could do: read it through
 * "/dev/dio" (open, request 17, close) and sleep 100 µs, for the given
 * number of milliseconds. The reference for pinwatch's CPU use while idle.
 *
 *   ref_poll_loop MS
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

struct Request {
    int32_t port;
    int32_t level;
};

static long long now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int main(int argc, char **argv) {
    const long long end = now_ms() + (argc > 1 ? atoll(argv[1]) : 1000);
    const struct timespec pause = {0, 100000};
    while (now_ms() < end) {
        struct Request record = {0, 0};
        const int fd = open("/dev/dio", O_RDWR);
        if (fd >= 0) {
            ioctl(fd, 17, &record);
            close(fd);
        }
        nanosleep(&pause, NULL);
    }
    return 0;
}
