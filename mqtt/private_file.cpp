/*
 * Opens a file of secrets for the caller to read. The checks run on the open descriptor, not on
 * the path, so the file that passed is the one read even if the path is replaced meanwhile.
 */
#include "private_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mqtt {

int open_private(const char *path, unsigned *mode, char *why, std::size_t size) {
    // Non-blocking: a FIFO given by mistake must not hold the start up.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::snprintf(why, size, "%s", std::strerror(errno));
        return -1;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        std::snprintf(why, size, "not a regular file");
        close(fd);
        return -1;
    }
    *mode = static_cast<unsigned>(status.st_mode & 0777U);
    // Only the read bits refuse here: 0640 fails, while 0620 passes and reaches the caller through
    // `mode`, to judge for itself.
    if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        std::snprintf(
            why, size,
            "readable by its group or others (mode %03o): make it readable by its owner only "
            "(chmod 600)",
            *mode);
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace mqtt
