/*
 * Makes absolute paths from the running program's own location, and keeps each in a map so that
 * the returned text stays valid.
 */
#include "build_path.h"

#include <climits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

std::string build_directory() {
    char self[PATH_MAX];
    const ssize_t size = readlink("/proc/self/exe", self, sizeof self);
    // A completely filled buffer may hold a cut-off path, so it counts as a failure.
    if (size <= 0 || static_cast<std::size_t>(size) >= sizeof self) {
        throw std::runtime_error("cannot read /proc/self/exe");
    }
    std::string path(self, static_cast<std::size_t>(size));
    // /b/tests/prog becomes /b/tests, then /b.
    for (int up = 0; up < 2; ++up) { // the program, then tests/
        path.erase(path.rfind('/'));
    }
    return path;
}

} // namespace

const char *build_path(const char *relative) {
    static const std::string root = build_directory();
    static std::mutex lock;
    static std::map<std::string, std::string> paths; // a node never moves
    const std::lock_guard<std::mutex> held(lock);
    auto found = paths.find(relative);
    if (found == paths.end()) {
        found = paths.emplace(relative, root + "/" + relative).first;
    }
    return found->second.c_str();
}
