#include "bridge.h"

#include "common/clock.h"
#include "common/log.h"
#include "device_calls.h"
#include "input_queue.h"
#include "link.h"

#include "dio.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mosquitto.h>
#include <poll.h>

namespace mqtt {

namespace {

constexpr int kOutputPollMs = 250; // an output changed elsewhere shows within this
constexpr int kCloseMs = 2000;     // for the broker to take "offline" at a stop
constexpr std::size_t kWhySize = 160;

long long now_ms() {
    return lineio_monotonic_ms();
}

// Events carry the watcher's monotonic time; historians want the wall clock.
uint64_t wall_time_ns(uint64_t monotonic) {
    return lineio_realtime_of(monotonic);
}

const char *point_name(Point point) {
    return point == Point::input ? "input" : "output";
}

struct PointState {
    int level = -1;     // the last level read; -1: none yet
    int published = -1; // the level the broker has from this connection; -1: none
    bool failing = false;
    char why[kWhySize] = {};
};

class Bridge final : public Link::Listener {
  public:
    explicit Bridge(const Config &config)
        : config_(config), names_(names_of(config)), link_(config, *this) {}

    bool start(Credentials *credentials, int wake_fd);
    int run(int stop_fd, int wake_fd);

    void connected() override { republish_ = true; }
    void received(const mosquitto_message &message) override;

  private:
    PointState &state(Point point, int port) {
        return (point == Point::input ? inputs_ : outputs_)[static_cast<std::size_t>(port)];
    }
    void watch_inputs();
    void take_inputs();
    void take_level(const InputNews &news);
    void poll_outputs();
    void poll_output(int port);
    void end_pulses(long long now, bool stopping);
    void act(const Command &command, long long now);
    void publish_state(Point point, int port);
    void publish_error(Point point, int port);
    void fail(Point point, int port, const char *why);
    void recover(Point point, int port);
    void publish_discovery();
    void republish_all();
    int timeout_ms(long long now) const;
    void stop();

    const Config &config_;
    const Names names_;
    Link link_;
    std::array<PointState, kPoints> inputs_{};
    std::array<PointState, kPoints> outputs_{};
    std::array<bool, kPoints> watched_{};
    std::array<long long, kPoints> pulse_end_ms_{}; // 0: no pulse running
    long long next_poll_ms_ = 0;
    unsigned long unsent_events_ = 0;
    bool republish_ = false;
};

bool Bridge::start(Credentials *credentials, int wake_fd) {
    if (wake_fd < 0) {
        std::fprintf(stderr, "lineio-mqtt: cannot start: %s\n", std::strerror(errno));
        return false;
    }
    const bool set_up = link_.set_up(credentials);
    if (credentials != nullptr) {
        forget(credentials); // the client keeps its own copy
    }
    if (!set_up) {
        return false;
    }
    if (config_.poll_interval_us != 0 && !set_poll_interval(config_.poll_interval_us)) {
        std::fprintf(stderr, "lineio-mqtt: --poll-interval: the DIO library refused %lu us\n",
                     config_.poll_interval_us);
        return false;
    }
    log_line("bridging to %s port %d as %s under %s, %s%s", config_.host, config_.port, config_.id,
             config_.prefix, config_.writable ? "outputs writable" : "read-only",
             config_.discovery ? ", with discovery" : "");
    watch_inputs();
    poll_outputs();
    return true;
}

void Bridge::watch_inputs() {
    for (int port = 0; port < kPoints; ++port) {
        if (watched_[static_cast<std::size_t>(port)]) {
            continue;
        }
        int level = 0;
        errno = 0;
        const int code = inputs_watch(port, config_.hold_ms, &level);
        const int error = errno;
        if (code != DIO_OK) {
            char why[kWhySize];
            if (code == DIO_ERR_DEVICE) {
                read_failure(error, why, sizeof why);
            } else {
                std::snprintf(why, sizeof why, "cannot watch it (DIO error %d)", code);
            }
            fail(Point::input, port, why);
            continue;
        }
        watched_[static_cast<std::size_t>(port)] = true;
        state(Point::input, port).level = level;
        recover(Point::input, port);
        publish_state(Point::input, port);
    }
}

void Bridge::take_level(const InputNews &news) {
    state(Point::input, news.port).level = news.level;
    publish_state(Point::input, news.port);
    const InputEvent event{news.port + 1, news.level, wall_time_ns(news.time_ns)};
    Message message{};
    if (!event_message(names_, event, &message) || !link_.publish(message)) {
        ++unsent_events_;
    }
}

void Bridge::take_inputs() {
    InputNews news;
    while (inputs_take(&news)) {
        if (news.port < 0 || news.port >= kPoints) {
            continue;
        }
        if (news.news == News::level) {
            take_level(news);
        } else if (news.news == News::failed) {
            char why[kWhySize];
            read_failure(news.error, why, sizeof why);
            fail(Point::input, news.port, why);
        } else {
            recover(Point::input, news.port);
        }
    }
    if (const unsigned long dropped = inputs_take_dropped(); dropped != 0) {
        log_line("%lu input events dropped: the queue was full", dropped);
    }
    // The queue may have lost the last change: the latest level is kept apart.
    for (int port = 0; port < kPoints; ++port) {
        const int latest = inputs_latest_level(port);
        if (latest >= 0 && latest != state(Point::input, port).level) {
            state(Point::input, port).level = latest;
            publish_state(Point::input, port);
        }
    }
}

void Bridge::poll_output(int port) {
    char why[kWhySize];
    int level = 0;
    if (!read_output(port, &level, why, sizeof why)) {
        fail(Point::output, port, why);
        return;
    }
    recover(Point::output, port);
    state(Point::output, port).level = level;
    publish_state(Point::output, port);
}

void Bridge::poll_outputs() {
    for (int port = 0; port < kPoints; ++port) {
        poll_output(port);
    }
    next_poll_ms_ = now_ms() + kOutputPollMs;
}

void Bridge::end_pulses(long long now, bool stopping) {
    for (int port = 0; port < kPoints; ++port) {
        long long &end = pulse_end_ms_[static_cast<std::size_t>(port)];
        if (end == 0 || (now < end && !stopping)) {
            continue;
        }
        char why[kWhySize];
        if (drive_output(port, 0, why, sizeof why)) {
            end = 0;
            log_line("output %d: pulse ended", port + 1);
            poll_output(port);
        } else {
            fail(Point::output, port, why);
            end = now + kOutputPollMs; // the output must not stay on: try again
        }
    }
}

void Bridge::act(const Command &command, long long now) {
    const int port = command.output - 1;
    pulse_end_ms_[static_cast<std::size_t>(port)] = 0; // a later command cancels a pulse
    const int level = command.action == Action::off ? 0 : 1;
    char why[kWhySize];
    if (!drive_output(port, level, why, sizeof why)) {
        log_line("output %d: command not carried out: %s", command.output, why);
        fail(Point::output, port, why);
        return;
    }
    if (command.action == Action::pulse) {
        pulse_end_ms_[static_cast<std::size_t>(port)] =
            now + static_cast<long long>(command.pulse_ms);
        log_line("output %d: PULSE %lu ms", command.output, command.pulse_ms);
    } else {
        log_line("output %d: %s", command.output, level != 0 ? "ON" : "OFF");
    }
    poll_output(port);
}

void Bridge::received(const mosquitto_message &message) {
    const std::size_t size =
        message.payloadlen > 0 ? static_cast<std::size_t>(message.payloadlen) : 0;
    if (config_.discovery) {
        char status[kTopicSize];
        std::snprintf(status, sizeof status, "%s/status", config_.discovery_prefix);
        if (std::strcmp(message.topic, status) == 0) {
            if (asks_for_discovery(names_, message.topic, message.payload, size)) {
                publish_discovery();
            }
            return;
        }
    }
    const Command command =
        decide_command(names_, message.topic, message.payload, size, message.retain);
    if (command.action == Action::ignore) {
        char topic[96];
        char payload[48];
        printable(message.topic, std::strlen(message.topic), topic, sizeof topic);
        printable(message.payload, size, payload, sizeof payload);
        log_line("ignored %s '%s': %s", topic, payload, command.why);
        return;
    }
    act(command, now_ms());
}

void Bridge::publish_state(Point point, int port) {
    PointState &point_state = state(point, port);
    if (point_state.level < 0 || point_state.level == point_state.published) {
        return;
    }
    Message message{};
    if (state_message(names_, point, port + 1, point_state.level, &message) &&
        link_.publish(message)) {
        point_state.published = point_state.level;
    }
}

void Bridge::publish_error(Point point, int port) {
    const PointState &point_state = state(point, port);
    Message message{};
    if (error_message(names_, point, port + 1, point_state.failing ? point_state.why : "",
                      &message)) {
        link_.publish(message);
    }
}

// A failure is logged and published once, when it starts; the state topic
// keeps the last level read rather than a guess.
void Bridge::fail(Point point, int port, const char *why) {
    PointState &point_state = state(point, port);
    if (point_state.failing) {
        return;
    }
    point_state.failing = true;
    std::snprintf(point_state.why, sizeof point_state.why, "%s", why);
    log_line("%s %d: %s", point_name(point), port + 1, why);
    publish_error(point, port);
}

void Bridge::recover(Point point, int port) {
    PointState &point_state = state(point, port);
    if (!point_state.failing) {
        return;
    }
    point_state.failing = false;
    log_line("%s %d: reads again", point_name(point), port + 1);
    publish_error(point, port);
}

void Bridge::publish_discovery() {
    Message message{};
    for (const Point point : {Point::input, Point::output}) {
        for (int number = 1; number <= kPoints; ++number) {
            if (discovery_message(names_, point, number, &message)) {
                link_.publish(message);
            }
        }
    }
}

// After a (re)connection: the broker may have forgotten everything. Status
// goes last, so whoever sees "online" finds every state in place.
void Bridge::republish_all() {
    republish_ = false;
    if (unsent_events_ != 0) {
        log_line("%lu input events were not published: not connected", unsent_events_);
        unsent_events_ = 0;
    }
    char topic[kTopicSize];
    if (config_.writable) {
        std::snprintf(topic, sizeof topic, "%s/output/+/set", config_.prefix);
        link_.subscribe(topic);
    }
    if (config_.discovery) {
        std::snprintf(topic, sizeof topic, "%s/status", config_.discovery_prefix);
        link_.subscribe(topic);
    }
    for (const Point point : {Point::input, Point::output}) {
        for (int port = 0; port < kPoints; ++port) {
            state(point, port).published = -1;
            publish_error(point, port);
            publish_state(point, port);
        }
    }
    if (config_.discovery) {
        publish_discovery();
    }
    Message online{};
    status_message(names_, true, &online);
    link_.publish(online);
}

int Bridge::timeout_ms(long long now) const {
    long long soonest = std::min(next_poll_ms_, now + link_.timeout_ms(now));
    for (const long long end : pulse_end_ms_) {
        soonest = end != 0 ? std::min(soonest, end) : soonest;
    }
    return static_cast<int>(std::max(0LL, soonest - now));
}

void Bridge::stop() {
    end_pulses(now_ms(), true);
    inputs_stop();
    take_inputs();
    Message offline{};
    status_message(names_, false, &offline);
    link_.close(offline, kCloseMs);
}

int Bridge::run(int stop_fd, int wake_fd) {
    for (;;) {
        const int socket = link_.socket();
        pollfd fds[3] = {{stop_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {socket, 0, 0}};
        if (socket >= 0) {
            fds[2].events = link_.events();
        }
        const nfds_t count = socket >= 0 ? 3 : 2;
        if (poll(fds, count, timeout_ms(now_ms())) < 0 && errno != EINTR) {
            log_line("poll: %s", std::strerror(errno));
            return 1;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            stop();
            return 0;
        }
        link_.step(socket >= 0 ? fds[2].revents : short{0}, now_ms());
        if (link_.refused()) {
            return 1;
        }
        take_inputs();
        const long long now = now_ms();
        end_pulses(now, false);
        if (now >= next_poll_ms_) {
            watch_inputs();
            poll_outputs();
        }
        if (republish_) {
            republish_all();
        }
    }
}

} // namespace

int run_bridge(const Config &config, Credentials *credentials, int stop_fd) {
    const int wake_fd = inputs_open();
    Bridge bridge(config);
    if (!bridge.start(credentials, wake_fd)) {
        return 1;
    }
    return bridge.run(stop_fd, wake_fd);
}

} // namespace mqtt
