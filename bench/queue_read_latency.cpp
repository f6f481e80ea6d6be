// The C reader that bench/py_queue.py's latency is held against: the same
// changes of input 0, at random moments, each timed to the return of
// dio_queue_read in the thread that made it, at a given poll interval.
// Usage: queue_read_latency INTERVAL_US EVENTS LATENCY_FILE
#include "dio.h"
#include "latency.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sys/prctl.h>

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: queue_read_latency INTERVAL_US EVENTS LATENCY_FILE\n");
        return 2;
    }
    const auto interval_us = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const long events = std::max(1L, std::atol(argv[2]));
    const std::string dir = make_state_dir("queue-read-latency");
    setenv("IOSIM_DIR", dir.c_str(), 1);
    set_input(dir, 0);
    DioQueueConfig config{1U, DIO_TRIGGER_ANY, 0, 1024, interval_us};
    int queue = 0;
    if (dio_queue_open(&config, &queue, nullptr) != DIO_OK) {
        std::fprintf(stderr, "queue_read_latency: the queue did not open\n");
        return 1;
    }
    // As in bench/py_queue.py: pauses that do not wake on the poll thread's ticks.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<double> latencies_us;
    std::mt19937 random(12345);
    std::uniform_int_distribution<long> pause_us(0, 2L * interval_us);
    for (long i = 0; i < events; ++i) {
        const long long changed = set_input(dir, static_cast<int>((i + 1) % 2));
        DioEvent event{};
        unsigned count = 0;
        if (dio_queue_read(queue, &event, 1, 10000, &count) != DIO_OK || count != 1 ||
            event.kind != DIO_EVENT_EDGE) {
            std::fprintf(stderr, "queue_read_latency: change %ld did not arrive\n", i);
            return 1;
        }
        latencies_us.push_back(static_cast<double>(now_ns() - changed) / 1e3);
        const timespec pause{0, pause_us(random) * 1000L};
        nanosleep(&pause, nullptr);
    }
    dio_queue_close(queue);
    const auto [median, p99] = summarise(latencies_us, argv[3]);
    std::printf("%.1f %.1f\n", median, p99);
    return remove_state_dir(dir) ? 0 : 1;
}
