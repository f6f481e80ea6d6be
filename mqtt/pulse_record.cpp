/*
 * Keeps the running pulses on disk as one pattern line and turns that line back into the pattern
 * that ends them. store() rewrites the file through the descriptor create() opened, while
 * read_pulse_record() opens the path by itself. A '0' stands both for a pulse running and for the
 * level that ends it, so the text read needs no translation.
 */
#include "pulse_record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mqtt {

namespace {

constexpr std::size_t kRecordSize = lineio::kOutputs + 1; // the pattern and a newline

} // namespace

bool read_pulse_record(const char *path, lineio::Pattern *ends, char *why, std::size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
        *ends = lineio::Pattern{};
        return true;
    }
    if (fd < 0) {
        std::snprintf(why, size, "--pulse-file '%s': %s", path, std::strerror(errno));
        return false;
    }
    // A pipe or a device is no record: its reads and writes do not keep one.
    struct stat file {};
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
        ::close(fd);
        std::snprintf(why, size, "--pulse-file '%s': not a regular file", path);
        return false;
    }
    // One byte more than a record and zeroed: a longer file gives a count of six instead of five
    // and is refused below.
    char text[kRecordSize + 1] = {};
    const ssize_t got = ::read(fd, text, sizeof text);
    // close() may change errno, so the read's error is kept first.
    const int error = errno;
    ::close(fd);
    if (got < 0) {
        std::snprintf(why, size, "--pulse-file '%s': %s", path, std::strerror(error));
        return false;
    }
    // An empty file was created and never written: no pulse ran.
    if (got == 0) {
        *ends = lineio::Pattern{};
        return true;
    }
    lineio::Pattern read;
    // The order matters: the length is checked before the newline is looked for, and the newline
    // gives way to a terminator before the parse. A '1' is refused even in a pattern that parses,
    // since store() writes only '0' and '-'.
    const bool record = static_cast<std::size_t>(got) == kRecordSize &&
                        text[lineio::kOutputs] == '\n' &&
                        (text[lineio::kOutputs] = '\0', lineio::parse_pattern(text, &read)) &&
                        std::strpbrk(text, "1") == nullptr;
    if (!record) {
        std::snprintf(why, size, "--pulse-file '%s': not a record of running pulses", path);
        return false;
    }
    *ends = read;
    return true;
}

lineio::Pattern pulses_outside(const lineio::Pattern &ends, const lineio::Pattern &pattern) {
    lineio::Pattern left;
    bool any = false;
    for (std::size_t i = 0; i < lineio::kOutputs; ++i) {
        // With `ends` "00--" and `pattern` "1---" the result is "-0--": the first output is left
        // to the pattern, the second still has to be ended.
        const bool ended = ends.levels[i] == 0 && pattern.levels[i] == lineio::kLeaveAlone;
        left.levels[i] = ended ? 0 : lineio::kLeaveAlone;
        left.text[i] = ended ? '0' : '-';
        any = any || ended;
    }
    if (!any) {
        left.text[0] = '\0';
    }
    return left;
}

PulseRecord::~PulseRecord() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool PulseRecord::create(const char *path) {
    fd_ = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
    return fd_ >= 0;
}

bool PulseRecord::store(const PulsesRunning &running) const {
    if (fd_ < 0) {
        return true;
    }
    char text[kRecordSize];
    for (std::size_t i = 0; i < lineio::kOutputs; ++i) {
        text[i] = running[i] ? '0' : '-';
    }
    text[lineio::kOutputs] = '\n';
    // One write of five bytes at the start of the file: a reader sees the
    // old record or the new one.
    const ssize_t wrote = ::pwrite(fd_, text, sizeof text, 0);
    if (wrote == static_cast<ssize_t>(sizeof text)) {
        return true;
    }
    // A short write sets no errno, so one is supplied for the caller to report.
    if (wrote >= 0) {
        errno = ENOSPC;
    }
    return false;
}

} // namespace mqtt
