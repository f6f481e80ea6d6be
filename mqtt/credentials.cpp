/*
 * Loads a user name and a password from a private file into fixed buffers, and wipes such buffers.
 * read_credentials() checks the file's mode, reads the text onto the stack, splits it with two
 * calls of take_line() and judges the result as a whole. The stack copy is wiped before that
 * verdict is reported, and a refused file leaves both output fields wiped.
 */
#include "credentials.h"
#include "private_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace mqtt {

namespace {

// Two lines of the greatest length, each ending in "\r\n": 2 * 256 + 4 = 516 bytes.
constexpr std::size_t kMaxFileSize = 2 * kMaxCredentialSize + 4;

// Reads the whole file into `text`; -1 with errno on failure.
ssize_t read_all(int fd, char *text, std::size_t size) {
    std::size_t used = 0;
    for (;;) {
        const ssize_t got = ::read(fd, text + used, size - used);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        // Stops at the end of the file or when the buffer is full.
        if (got == 0 || used + static_cast<std::size_t>(got) == size) {
            return static_cast<ssize_t>(used + static_cast<std::size_t>(got));
        }
        used += static_cast<std::size_t>(got);
    }
}

// Copies the line starting at `at` (without its "\r\n" or "\n") into `out`;
// returns where the next line starts, or null when it is too long.
const char *take_line(const char *at, const char *end, char *out) {
    // `out` must hold kMaxCredentialSize + 1 bytes. From "bob\r\n" it gets "bob".
    const char *line_end = at;
    while (line_end < end && *line_end != '\n') {
        ++line_end;
    }
    std::size_t size = static_cast<std::size_t>(line_end - at);
    if (size > 0 && at[size - 1] == '\r') {
        --size;
    }
    if (size > kMaxCredentialSize) {
        return nullptr;
    }
    std::memcpy(out, at, size);
    out[size] = '\0';
    // A last line gives `end` with or without its newline, so the caller accepts both forms.
    return line_end < end ? line_end + 1 : end;
}

} // namespace

bool read_credentials(const char *path, Credentials *out, char *message, std::size_t size) {
    unsigned mode = 0;
    char why[160];
    const int fd = open_private(path, &mode, why, sizeof why);
    if (fd < 0) {
        std::snprintf(message, size, "lineio-mqtt: --credentials '%s': %s", path, why);
        return false;
    }
    // Whoever can write the file chooses the account the bridge uses.
    if ((mode & (S_IWGRP | S_IWOTH)) != 0) {
        std::snprintf(message, size,
                      "lineio-mqtt: --credentials '%s': writable by others (mode %03o): "
                      "make it writable by its owner only (chmod 600)",
                      path, mode);
        close(fd);
        return false;
    }
    // One byte more than allowed: a result of 517 shows that the file is too long.
    char text[kMaxFileSize + 1];
    const ssize_t got = read_all(fd, text, sizeof text);
    // Saved before close() can change it.
    const int error = errno;
    close(fd);
    if (got < 0) {
        std::snprintf(message, size, "lineio-mqtt: --credentials '%s': %s", path,
                      std::strerror(error));
        return false;
    }
    const char *end = text + got;
    const char *next =
        static_cast<std::size_t>(got) > kMaxFileSize ? nullptr : take_line(text, end, out->user);
    // "bob\n" alone leaves next at end, so there is no second line and the file is refused.
    next = next != nullptr && next < end ? take_line(next, end, out->password) : nullptr;
    // Text after the second line leaves next short of end, and a zero byte would cut a field short
    // unnoticed. An empty password passes; an empty user name does not.
    const bool two_lines = next == end &&
                           std::memchr(text, '\0', static_cast<std::size_t>(got)) == nullptr &&
                           out->user[0] != '\0';
    // Unlike a plain memset, this is not optimised away for a buffer that is not read again.
    explicit_bzero(text, sizeof text);
    if (!two_lines) {
        forget(out);
        std::snprintf(message, size,
                      "lineio-mqtt: --credentials '%s': must hold two lines: the user name, then "
                      "the password (%zu characters at most each)",
                      path, kMaxCredentialSize);
        return false;
    }
    return true;
}

// Wipes the whole arrays, not just up to the terminator. The pointer must not be null;
// Bridge::start() checks it first.
void forget(Credentials *credentials) {
    explicit_bzero(credentials->user, sizeof credentials->user);
    explicit_bzero(credentials->password, sizeof credentials->password);
}

} // namespace mqtt
