// pinwatch end to end: the time from a simulated input change to its line
// arriving on a pipe. Usage: pinwatch_latency PINWATCH SIMULATOR EVENTS LATENCY_FILE
// Prints: median and p99 in µs.
#include "latency.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Reads up to and including the next newline. pinwatch writes each line
// whole in one write, so one read takes it.
bool read_line(int fd) {
    char text[256];
    for (;;) {
        const ssize_t size = read(fd, text, sizeof text);
        if (size <= 0) {
            return false;
        }
        if (text[size - 1] == '\n') {
            return true;
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: pinwatch_latency PINWATCH SIMULATOR EVENTS LATENCY_FILE\n");
        return 2;
    }
    const long events = std::max(1L, std::atol(argv[3]));
    const std::string dir = make_state_dir("pinwatch-latency");
    set_input(dir, 0);

    int out[2];
    if (pipe(out) != 0) {
        return 1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string state = "IOSIM_DIR=" + dir;
    std::string preload = std::string("LD_PRELOAD=") + argv[2];
    char *env[] = {state.data(), preload.data(), nullptr};
    char initial[] = "-I";
    char input[] = "1";
    char *args[] = {argv[1], initial, input, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[1], &actions, nullptr, args, env) != 0) {
        return 1;
    }
    close(out[1]);
    read_line(out[0]); // the initial state: watching from here on

    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<double> latencies_us;
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause_us(0, 2000);
    for (long i = 0; i < events; ++i) {
        const long long changed = set_input(dir, static_cast<int>((i + 1) % 2));
        if (!read_line(out[0])) {
            return 1;
        }
        latencies_us.push_back(static_cast<double>(now_ns() - changed) / 1e3);
        const timespec pause{0, pause_us(random) * 1000L};
        nanosleep(&pause, nullptr);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);

    const auto [median, p99] = summarise(latencies_us, argv[4]);
    std::printf("%.1f %.1f\n", median, p99);
    return remove_state_dir(dir) ? 0 : 1;
}
