#include "file_limit.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace modbusd {

namespace {

// Descriptors open now, without the one that lists them.
long open_descriptors(rlim_t limit) {
    DIR *listing = opendir("/proc/self/fd");
    if (listing != nullptr) {
        long count = 0;
        // A stream of this call's own: readdir is safe on it.
        // cppcheck-suppress readdirCalled
        while (readdir(listing) != nullptr) {
            ++count;
        }
        closedir(listing);
        return count - 3; // ".", ".." and the listing's own
    }
    // Without /proc: the descriptors below the limit that are open.
    long count = 0;
    for (rlim_t fd = 0; fd < limit && fd < 65536; ++fd) {
        count += fcntl(static_cast<int>(fd), F_GETFD) >= 0 ? 1 : 0;
    }
    return count;
}

} // namespace

int descriptors_needed(int max_clients, int loops, bool bus) {
    return max_clients + 3 * loops + 1 + (bus ? 2 : 0);
}

bool fit_file_limit(int max_clients, int loops, bool bus, char *message, std::size_t size) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return true; // nothing to fit
    }
    const rlim_t needed = static_cast<rlim_t>(open_descriptors(limit.rlim_cur) +
                                              descriptors_needed(max_clients, loops, bus));
    if (limit.rlim_cur == RLIM_INFINITY || needed <= limit.rlim_cur) {
        return true;
    }
    if (limit.rlim_max == RLIM_INFINITY || needed <= limit.rlim_max) {
        limit.rlim_cur = needed;
        if (setrlimit(RLIMIT_NOFILE, &limit) == 0) {
            return true;
        }
    }
    std::snprintf(message, size,
                  "lineio-modbusd: --max-clients %d needs %llu open files, more than the limit "
                  "of %llu: lower --max-clients or raise the limit (LimitNOFILE= in the unit)",
                  max_clients, static_cast<unsigned long long>(needed),
                  static_cast<unsigned long long>(limit.rlim_max));
    return false;
}

} // namespace modbusd
