// The watcher under load: event latency from a simulated input change to the
// handler call, the poll cycle period, and the poll thread's CPU use.
// Usage: watch_latency PORTS EVENTS LATENCY_FILE
#include "dio.h"
#include "iosim.h"
#include "latency.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<long> handled{0};
std::atomic<long long> handled_at_ns{0};

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void on_change(int /*port*/) {
    handled_at_ns = now_ns();
    ++handled;
    handled.notify_one();
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: watch_latency PORTS EVENTS LATENCY_FILE\n");
        return 2;
    }
    const int ports = std::clamp(std::atoi(argv[1]), 1, DIO_PORT_COUNT);
    const long events = std::max(1L, std::atol(argv[2]));
    const std::string dir = make_state_dir("watch-latency");
    setenv("IOSIM_DIR", dir.c_str(), 1);
    set_input(dir, 0);
    for (int port = 0; port < ports; ++port) {
        if (dio_watch_input(port, on_change, DIO_TRIGGER_ANY, 0) != DIO_OK) {
            return 1;
        }
    }

    // An idle stretch: only the poll thread runs.
    const auto requests_before = iosim_request_count();
    const double cpu_before = cpu_seconds();
    const long long idle_start = now_ns();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idle_s = static_cast<double>(now_ns() - idle_start) / 1e9;
    const double cycles = static_cast<double>(iosim_request_count() - requests_before) / ports;
    const double cycle_us = idle_s * 1e6 / cycles;
    const double cpu_percent = (cpu_seconds() - cpu_before) / idle_s * 100.0;

    // This thread's own pauses must not wake on the poll thread's timer ticks,
    // or every change would land just before a read. The poll thread, already
    // running, keeps the default slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<double> latencies_us;
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause_us(0, 2000);
    for (long i = 0; i < events; ++i) {
        const long long changed = set_input(dir, static_cast<int>((i + 1) % 2));
        for (long seen = handled.load(); seen <= i; seen = handled.load()) {
            handled.wait(seen); // sleeps, so the poll thread has the machine to itself
        }
        latencies_us.push_back(static_cast<double>(handled_at_ns.load() - changed) / 1e3);
        const timespec pause{0, pause_us(random) * 1000L};
        nanosleep(&pause, nullptr);
    }

    const auto [median, p99] = summarise(latencies_us, argv[3]);
    std::printf("%d %.1f %.1f %.1f %.2f\n", ports, median, p99, cycle_us, cpu_percent);
    return remove_state_dir(dir) ? 0 : 1;
}
