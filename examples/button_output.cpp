/*
 * button_output: a button on an input drives an output, once the button has
 * kept its new level for a hold time, through the C++ API: an event queue
 * read in a poll loop that also takes the stop signals.
 *
 *   button_output INPUT OUTPUT HOLD_MS
 *
 * INPUT and OUTPUT are 0-based ports (0..3); HOLD_MS is 0 (act at once) or
 * 40..3600000 in steps of 20. Each held change drives the output to the
 * button's level and prints "output N high" or "output N low"; a failed read
 * of the input, and its recovery, are printed too. SIGINT or SIGTERM ends it
 * with status 0. Status 2 for arguments that are not numbers, or an output
 * outside 0..3; 1 when the library refuses the input or hold time, or the
 * device fails.
 */
#include <lineio/dio.hpp>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <poll.h>
#include <span>
#include <string_view>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

namespace {

struct Options {
    int input = 0;
    int output = 0;
    std::chrono::milliseconds hold{};
};

std::optional<long> number(std::string_view text) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The input and hold time are left to the library to judge, so its own
// message says what is wrong with them.
std::optional<Options> parse(int argc, char **argv) {
    if (argc != 4) {
        return std::nullopt;
    }
    const auto input = number(argv[1]);
    const auto output = number(argv[2]);
    const auto hold = number(argv[3]);
    if (!input || !output || !hold || *input < -1000 || *input > 1000 || *output < 0 ||
        *output >= lineio::port_count) {
        return std::nullopt;
    }
    return Options{static_cast<int>(*input), static_cast<int>(*output),
                   std::chrono::milliseconds(*hold)};
}

// What one event does to the output, and the line that says so.
void act(const lineio::event &event, int output) {
    switch (event.kind) {
    case lineio::event_kind::edge:
    case lineio::event_kind::held:
        lineio::write_output(output, event.level == 1);
        std::printf("output %d %s\n", output, event.level == 1 ? "high" : "low");
        break;
    case lineio::event_kind::read_failed:
        std::printf("input %d: read failed: %s\n", event.port, event.error.message().c_str());
        break;
    case lineio::event_kind::read_resumed:
        std::printf("input %d: read again\n", event.port);
        break;
    case lineio::event_kind::lost:
        std::printf("%llu events lost\n", static_cast<unsigned long long>(event.lost));
        break;
    }
}

// Until a stop signal: status 0.
int run(const Options &options, int signals) {
    lineio::event_queue queue({options.input}, lineio::edge::both, options.hold, 64);
    std::printf("input %d drives output %d after %lld ms\n", options.input, options.output,
                static_cast<long long>(options.hold.count()));
    std::fflush(stdout);
    std::array<pollfd, 2> waiting{{{queue.fd(), POLLIN, 0}, {signals, POLLIN, 0}}};
    std::array<lineio::event, 16> events;
    for (;;) {
        if (::poll(waiting.data(), waiting.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::system_category(), "poll");
        }
        if (waiting[1].revents != 0) {
            return 0;
        }
        const std::size_t count = queue.read(std::span(events), std::chrono::milliseconds(0));
        for (const lineio::event &event : std::span(events).first(count)) {
            act(event, options.output);
        }
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv) {
    const std::optional<Options> options = parse(argc, argv);
    if (!options) {
        std::fputs("usage: button_output INPUT OUTPUT HOLD_MS\n", stderr);
        return 2;
    }
    // Blocked before the library's poll thread exists, so only the
    // signalfd ever takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    const int signals = signalfd(-1, &stop, SFD_CLOEXEC);
    if (signals < 0) {
        std::perror("button_output: signalfd");
        return 1;
    }
    try {
        return run(*options, signals);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "button_output: %s\n", error.what());
        return 1;
    }
}
