/* The least a program can do for `wiremode /dev/ttyQ1`: the node held open
 * for the run, a second non-blocking open for the request, one line. */
#include <fcntl.h>
#include <linux/serial.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(void) {
    static const char *const lines[] = {
        "Now setting is RS232 interface.\n",         "Now setting is RS485-2WIRES interface.\n",
        "Now setting is RS422 interface.\n",         "Now setting is RS485-4WIRES interface.\n",
        "Now does not set to any type interface.\n", "Unknow interface is set.\n",
    };
    int held = open("/dev/ttyQ1", O_RDWR);
    int fd = open("/dev/ttyQ1", O_RDWR | O_NONBLOCK);
    struct serial_struct info;
    if (held < 0 || fd < 0 || ioctl(fd, TIOCGSERIAL, &info) != 0) {
        return 1;
    }
    close(fd);
    const char *line = lines[info.port < 5 ? info.port : 5];
    write(1, line, strlen(line));
    close(held);
    return 0;
}
