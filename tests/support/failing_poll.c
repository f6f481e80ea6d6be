/* Preloaded into a program to make poll fail with ENOMEM, as it does when
 * the kernel is out of memory, from the moment the file named by
 * LINEIO_TEST_POLL_FAILS exists. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

int poll(struct pollfd *fds, nfds_t count, int timeout) {
    const char *marker = getenv("LINEIO_TEST_POLL_FAILS");
    if (marker != NULL && access(marker, F_OK) == 0) {
        errno = ENOMEM;
        return -1;
    }
    return (int)syscall(SYS_poll, fds, count, timeout);
}
