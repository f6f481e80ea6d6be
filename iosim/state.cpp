/*
 * Keeps small values as text files in a directory, with nothing held in memory between calls.
 * Writing, reading and removing a value start by joining directory and name in path_of, and fail
 * if the path does not fit. A new value is prepared in a scratch file in that same directory,
 * because rename cannot cross file systems.
 */
#include "state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace iosim_cli {

namespace {

// snprintf returns the length it needed, so a length equal to size already means the text was cut.
bool path_of(char *out, std::size_t size, const char *dir, const char *name) {
    const int length = std::snprintf(out, size, "%s/%s", dir, name);
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

bool write_whole(int fd, const char *text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t written = ::write(fd, text, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        text += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

bool write_state(const char *dir, const char *name, const char *text) {
    char path[4096];
    char scratch[4096];
    if (!path_of(path, sizeof path, dir, name) ||
        !path_of(scratch, sizeof scratch, dir, ".iosim.XXXXXX")) {
        return false;
    }
    const int fd = ::mkstemp(scratch);
    if (fd < 0) {
        return false;
    }
    // mkstemp gives access to the owner alone, so the mode is widened before the rename makes the
    // file visible.
    const bool written = ::fchmod(fd, 0644) == 0 && write_whole(fd, text);
    // close and unlink may overwrite errno, so the first failure's value is kept for the caller.
    const int saved = errno;
    ::close(fd);
    if (!written || ::rename(scratch, path) != 0) {
        const int error = written ? errno : saved;
        ::unlink(scratch);
        errno = error;
        return false;
    }
    return true;
}

bool read_state(const char *dir, const char *name, int64_t fallback, int64_t *value) {
    char path[4096];
    if (!path_of(path, sizeof path, dir, name)) {
        return false;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *value = fallback;
        return errno == ENOENT;
    }
    char text[32] = {};
    // One byte stays unread so that the zeroed buffer ends the string for strtoll.
    const ssize_t size = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    char *end = nullptr;
    // Base 0 reads 0x10 as 16 and 010 as 8; a newline after the number is ignored.
    const long long parsed = size > 0 ? std::strtoll(text, &end, 0) : 0;
    if (size <= 0 || end == text) {
        return false;
    }
    *value = parsed;
    return true;
}

bool remove_state(const char *dir, const char *name) {
    char path[4096];
    return path_of(path, sizeof path, dir, name) && (::unlink(path) == 0 || errno == ENOENT);
}

// Best effort: a subdirectory is not unlinked, and rmdir then leaves the directory in place.
void remove_directory(const char *dir) {
    DIR *entries = ::opendir(dir);
    if (entries != nullptr) {
        // cppcheck-suppress readdirCalled ; one thread, and readdir_r is deprecated
        for (dirent *entry; (entry = ::readdir(entries)) != nullptr;) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                ::unlinkat(::dirfd(entries), entry->d_name, 0);
            }
        }
        ::closedir(entries);
    }
    ::rmdir(dir);
}

} // namespace iosim_cli
