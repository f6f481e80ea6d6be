/*
 * Keeps the simulator's state as plain files in a temporary directory, one file for each name,
 * which tests write and read back as text.
 */
#include "sim_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

SimDir::SimDir() {
    std::string pattern = "/tmp/iosim-test.XXXXXX";
    // mkdtemp writes the name it chose over the X's, so `pattern` holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

SimDir::~SimDir() {
    // FTW_DEPTH visits contents before their directory, which could not be removed otherwise;
    // FTW_PHYS removes links, not their targets.
    nftw(
        path_.c_str(),
        [](const char *file, const struct stat *, int, struct FTW *) { return ::remove(file); }, 8,
        FTW_DEPTH | FTW_PHYS);
}

void SimDir::set(const std::string &name, const std::string &content) const {
    std::ofstream(path_ + "/" + name) << content;
}

void SimDir::set(const Files &files) const {
    for (const auto &[name, content] : files) {
        set(name, content);
    }
}

void SimDir::remove(const std::string &name) const {
    ::unlink((path_ + "/" + name).c_str());
}

std::string SimDir::get(const std::string &name) const {
    std::ifstream file(path_ + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void SimDir::use_in_process() const {
    setenv("IOSIM_DIR", path_.c_str(), 1);
}
