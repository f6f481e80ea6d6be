/* The least a program can do for `pinstate -s 1 -n 2`: one open, one
 * request, one close; a successful set prints nothing. */
#include <fcntl.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(void) {
    struct {
        int32_t port;
        int32_t level;
    } request = {1, 1};
    int fd = open("/dev/dio", O_RDWR);
    if (fd < 0 || ioctl(fd, 15, &request) != 0) {
        return 255;
    }
    close(fd);
    return 0;
}
