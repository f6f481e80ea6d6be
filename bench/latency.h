// What the latency benchmarks share: a state directory in memory, input
// changes made in one step, and the figures of a set of latencies.
#ifndef BENCH_LATENCY_H
#define BENCH_LATENCY_H

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

inline long long now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// The state lives in memory (/dev/shm where there is one): on a journalled
// disk the rename that changes an input takes longer than a poll cycle.
inline std::string make_state_dir(const char *name) {
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/" + name + ".XXXXXX";
    const std::string dir = mkdtemp(pattern.data());
    std::ofstream(dir + "/nolog");
    return dir;
}

inline bool remove_state_dir(const std::string &dir) {
    for (const char *name : {"/nolog", "/dio.in0", "/lock", "/dio.tx"}) {
        unlink((dir + name).c_str());
    }
    return rmdir(dir.c_str()) == 0;
}

// Replaces input 1's state file in one step, so no poll reads it
// half-written; returns the time of the change.
inline long long set_input(const std::string &dir, int level) {
    const std::string path = dir + "/dio.in0";
    const std::string scratch = path + ".new";
    std::ofstream(scratch) << level << '\n';
    const long long changed = now_ns();
    std::rename(scratch.c_str(), path.c_str());
    return changed;
}

// Writes every latency to `file`, one a line; returns the median and the p99.
inline std::pair<double, double> summarise(std::vector<double> latencies_us, const char *file) {
    std::ofstream out(file);
    for (const double latency : latencies_us) {
        out << latency << '\n';
    }
    std::sort(latencies_us.begin(), latencies_us.end());
    const auto at = [&](double q) {
        return latencies_us[static_cast<std::size_t>(q *
                                                     static_cast<double>(latencies_us.size() - 1))];
    };
    return {at(0.5), at(0.99)};
}

#endif
