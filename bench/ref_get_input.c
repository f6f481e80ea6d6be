/* The least a program can do for `pinstate -g 1 -n 2`: one open, one
 * request, one close, one line written. */
#include <fcntl.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(void) {
    struct {
        int32_t port;
        int32_t level;
    } request = {1, 0};
    int fd = open("/dev/dio", O_RDWR);
    if (fd < 0 || ioctl(fd, 17, &request) != 0) {
        return 255;
    }
    close(fd);
    static const char high[] = "DIN(2):High \n";
    static const char low[] = "DIN(2):Low  \n";
    write(1, request.level == 1 ? high : low, sizeof high - 1);
    return 0;
}
