// The watcher's cost and latency at a chosen poll interval, on the in-memory
// stand-in for the driver, linked in so that this program changes the input
// itself: no file work of a simulator hides the cost of a cycle.
//
//   poll_interval cpu INTERVAL_US PORTS MS
//     Prints the CPU seconds the process used over MS of wall time while the
//     poll thread watched PORTS inputs and nothing else ran, and the number
//     of poll cycles in that time.
//   poll_interval bare INTERVAL_US PORTS MS
//     The same figures for the least a program could do instead: one thread
//     reading the inputs (open, request, close) and sleeping INTERVAL_US
//     after each round, without the library.
//   poll_interval latency INTERVAL_US PORTS EVENTS
//     Changes input 1 EVENTS times at random moments and prints, one a line,
//     the µs from each change to the handler's call.
//   poll_interval queue-cpu INTERVAL_US PORTS MS
//   poll_interval queue-latency INTERVAL_US PORTS EVENTS
//     The same with one event queue for the PORTS inputs instead of a handler
//     per input; the latency runs to the return of dio_queue_read in the
//     program's own thread.
#include "dio.h"
#include "latency.h"
#include "memdev.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

std::atomic<long> handled{0};
std::atomic<long long> handled_at_ns{0};

void on_change(int /*port*/) {
    handled_at_ns = now_ns();
    ++handled;
    handled.notify_one();
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void sleep_us(long long microseconds) {
    const timespec pause{static_cast<time_t>(microseconds / 1000000),
                         static_cast<long>(microseconds % 1000000 * 1000)};
    nanosleep(&pause, nullptr);
}

void print_cpu(int ports, double cpu_before, unsigned long requests_before) {
    const double cpu = cpu_seconds() - cpu_before;
    const unsigned long cycles =
        (memdev_requests() - requests_before) / static_cast<unsigned long>(ports);
    std::printf("%.4f %lu\n", cpu, cycles);
}

int measure_cpu(int ports, long long wall_ms) {
    sleep_us(200000); // the poll thread's first cycles are not its steady state
    const unsigned long requests_before = memdev_requests();
    const double cpu_before = cpu_seconds();
    sleep_us(wall_ms * 1000);
    print_cpu(ports, cpu_before, requests_before);
    return 0;
}

int measure_bare(unsigned long interval_us, int ports, long long wall_ms) {
    const long long end_ns = now_ns() + wall_ms * 1000000;
    const unsigned long requests_before = memdev_requests();
    const double cpu_before = cpu_seconds();
    while (now_ns() < end_ns) {
        for (int port = 0; port < ports; ++port) {
            DioRequest record{port, 0};
            const int fd = open("/dev/dio", O_RDWR);
            ioctl(fd, DIO_CMD_GET_INPUT, &record);
            close(fd);
        }
        sleep_us(static_cast<long long>(interval_us));
    }
    print_cpu(ports, cpu_before, requests_before);
    return 0;
}

// Waits for the event of change `i` and returns when the program had it:
// the handler's call, or the return of its read of the queue.
using Await = long long (*)(long i, int queue);

long long await_handler(long i, int /*queue*/) {
    for (long seen = handled.load(); seen <= i; seen = handled.load()) {
        handled.wait(seen); // sleeps, so the poll thread has the machine to itself
    }
    return handled_at_ns.load();
}

long long await_queue(long /*i*/, int queue) {
    DioEvent events[4];
    unsigned count = 0;
    while (dio_queue_read(queue, events, 4, -1, &count) == DIO_OK && count == 0) {
    }
    return now_ns();
}

int measure_latency(unsigned long interval_us, long events, Await await, int queue) {
    // This thread's pauses must not wake on the poll thread's timer ticks, or
    // every change would land just before a read.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // Pauses of up to two periods put the changes at every phase of the cycle.
    const long long period_us = std::max(1000LL, static_cast<long long>(interval_us));
    std::mt19937 random(12345);
    std::uniform_int_distribution<long long> pause_us(0, 2 * period_us);
    for (long i = 0; i < events; ++i) {
        const long long changed = now_ns();
        memdev_set_input(0, static_cast<int>((i + 1) % 2));
        std::printf("%.1f\n", static_cast<double>(await(i, queue) - changed) / 1e3);
        sleep_us(pause_us(random));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc == 5 ? argv[1] : "";
    if (mode != "cpu" && mode != "bare" && mode != "latency" && mode != "queue-cpu" &&
        mode != "queue-latency") {
        std::fprintf(stderr, "usage: poll_interval cpu|bare|queue-cpu INTERVAL_US PORTS MS\n"
                             "       poll_interval latency|queue-latency INTERVAL_US PORTS "
                             "EVENTS\n");
        return 2;
    }
    const unsigned long interval_us = std::strtoul(argv[2], nullptr, 10);
    const int ports = std::clamp(std::atoi(argv[3]), 1, DIO_PORT_COUNT);
    const long long count = std::max(1LL, std::atoll(argv[4]));
    if (dio_set_poll_interval(interval_us) != DIO_OK) {
        std::fprintf(stderr, "poll_interval: interval out of range\n");
        return 2;
    }
    if (mode == "bare") {
        return measure_bare(interval_us, ports, count);
    }
    memdev_set_input(0, 0);
    if (mode.rfind("queue-", 0) == 0) {
        const DioQueueConfig config{(1U << ports) - 1U, DIO_TRIGGER_ANY, 0, 1024, 0};
        int queue = 0;
        if (dio_queue_open(&config, &queue, nullptr) != DIO_OK) {
            return 1;
        }
        return mode == "queue-cpu"
                   ? measure_cpu(ports, count)
                   : measure_latency(interval_us, static_cast<long>(count), await_queue, queue);
    }
    for (int port = 0; port < ports; ++port) {
        if (dio_watch_input(port, on_change, DIO_TRIGGER_ANY, 0) != DIO_OK) {
            return 1;
        }
    }
    return mode == "cpu" ? measure_cpu(ports, count)
                         : measure_latency(interval_us, static_cast<long>(count), await_handler, 0);
}
