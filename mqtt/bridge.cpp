/*
 * Runs one poll loop that mirrors digital inputs and outputs to MQTT topics and carries out
 * commands from the broker. run() waits on its descriptors, lets the link do its work and then
 * calls tend(), which does what the clock or a flag has made due. connected() and disconnected()
 * just set fields that tend() reads later, while received() acts on a command at once. Levels pass
 * through PointState, so that publish_state() sends only what the broker lacks. start() must
 * succeed before run(), and every return from run() goes through finish().
 */
#include "bridge.h"

#include "common/clock.h"
#include "common/log.h"
#include "device_calls.h"
#include "input_queue.h"
#include "link.h"
#include "pulse_record.h"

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
// Home Assistant's "online" is answered at most this often: anyone on the
// broker can publish it, and the configurations are retained anyway.
constexpr long long kDiscoveryGapMs = 10000;
// Also the size of PointState::why, so fail() keeps a reason built in a buffer of this size whole.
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

// What is known of one input or output. level and published differ while a change has not reached
// the broker; failing and why outlast a connection, so that a reconnection can send the error
// again.
struct PointState {
    int level = -1;     // the last level read; -1: none yet
    int published = -1; // the level the broker has from this connection; -1: none
    bool failing = false;
    char why[kWhySize] = {};
};

// The state behind the loop. The arrays are indexed by port, from 0, while topics, log lines and
// Command::output count from 1, hence the port + 1 and output - 1 throughout.
class Bridge final : public Link::Listener {
  public:
    // link_ is given *this while the members declared after it are not yet initialised, so the
    // Link constructor must not call back into the bridge.
    explicit Bridge(const Config &config)
        : config_(config), names_(names_of(config)), link_(config, *this) {}

    bool start(Credentials *credentials, int wake_fd);
    int run(int stop_fd, int wake_fd);

    void connected() override;
    // offline_applied_ is left alone: only connected() clears it, so a further call during the
    // same outage cannot apply the safe outputs twice.
    void disconnected(long long since) override { offline_since_ms_ = since; }
    void received(const mosquitto_message &message) override;

  private:
    // The port is not checked here: callers must keep it within 0 to kPoints - 1.
    PointState &state(Point point, int port) {
        return (point == Point::input ? inputs_ : outputs_)[static_cast<std::size_t>(port)];
    }
    void watch_inputs();
    void take_inputs();
    void take_level(const InputNews &news);
    void poll_outputs();
    void poll_output(int port);
    bool end_earlier_pulses();
    void end_pulses(long long now, bool stopping);
    bool record_pulse(int port, bool running);
    bool apply_safe(const char *when);
    void watch_link(long long now);
    void act(const Command &command, long long now);
    void publish_state(Point point, int port);
    void publish_error(Point point, int port);
    void fail(Point point, int port, const char *why);
    void recover(Point point, int port);
    void publish_discovery();
    void republish_all();
    int timeout_ms(long long now) const;
    void tend(long long now);
    int finish(int status);

    // A reference, so the Config must outlive the bridge.
    const Config &config_;
    const Names names_;
    Link link_;
    std::array<PointState, kPoints> inputs_{};
    std::array<PointState, kPoints> outputs_{};
    // Set when inputs_watch() succeeds and not cleared again, so a watched port is not asked for
    // twice.
    std::array<bool, kPoints> watched_{};
    std::array<long long, kPoints> pulse_end_ms_{}; // 0: no pulse running
    PulsesRunning pulses_recorded_{};
    PulseRecord record_;
    long long next_poll_ms_ = 0;
    unsigned long unsent_events_ = 0;
    // Set in connected() and taken up by tend(), so subscriptions and states go out from the loop,
    // not from inside the callback.
    bool republish_ = false;
    bool safe_pending_ = false; // the safe outputs failed: tried again with each poll
    long long offline_since_ms_ = 0;
    bool offline_applied_ = false;               // the link watchdog has applied the safe outputs
    long long discovery_at_ms_ = 0;              // a republication asked for; 0: none
    // Starting one gap in the past lets a first request through without delay: max(now, -10000 +
    // 10000) is now.
    long long discovered_ms_ = -kDiscoveryGapMs; // the last one
};

// Clearing offline_applied_ arms the link watchdog again for the next outage.
void Bridge::connected() {
    republish_ = true;
    offline_applied_ = false;
}

// Trouble with the client, the poll interval or the pulse file ends the start. A device that fails
// does not: safe outputs and input watches that fail here are tried again from tend().
bool Bridge::start(Credentials *credentials, int wake_fd) {
    if (wake_fd < 0) {
        std::fprintf(stderr, "lineio-mqtt: cannot start: %s\n", std::strerror(errno));
        return false;
    }
    // The result is held back until the credentials are wiped, so a failed set-up wipes them too.
    const bool set_up = link_.set_up(credentials);
    if (credentials != nullptr) {
        forget(credentials); // the client keeps its own copy
    }
    if (!set_up) {
        return false;
    }
    // 0 means the option was not used, and the library's interval is left as it is. This comes
    // before watch_inputs(), so the watches begin with the interval chosen.
    if (config_.poll_interval_us != 0 && !set_poll_interval(config_.poll_interval_us)) {
        std::fprintf(stderr, "lineio-mqtt: --poll-interval: the DIO library refused %lu us\n",
                     config_.poll_interval_us);
        return false;
    }
    if (!end_earlier_pulses()) {
        return false;
    }
    log_line("bridging to %s port %d as %s under %s, %s%s", config_.host, config_.port, config_.id,
             config_.prefix, config_.writable ? "outputs writable" : "read-only",
             config_.discovery ? ", with discovery" : "");
    // The result can be dropped: a failure sets safe_pending_, and tend() tries again.
    apply_safe("at start");
    // Time without a broker counts from here, so --offline-safe also covers a broker that is never
    // reached.
    offline_since_ms_ = now_ms();
    watch_inputs();
    poll_outputs();
    return true;
}

// A pulse an earlier run recorded and could not end, killed or crashed, ends
// before anything else drives the outputs; the record then starts afresh.
bool Bridge::end_earlier_pulses() {
    if (config_.pulse_file == nullptr) {
        return true;
    }
    lineio::Pattern ends;
    char why[kWhySize + 256];
    if (!read_pulse_record(config_.pulse_file, &ends, why, sizeof why)) {
        std::fprintf(stderr, "lineio-mqtt: %s\n", why);
        return false;
    }
    if (!record_.create(config_.pulse_file)) {
        std::fprintf(stderr, "lineio-mqtt: --pulse-file '%s': %s\n", config_.pulse_file,
                     std::strerror(errno));
        return false;
    }
    for (int port = 0; port < kPoints; ++port) {
        // A 0 in the record marks an output whose pulse had not ended; with any other value the
        // output is left alone.
        const bool cut_short = ends.levels[static_cast<std::size_t>(port)] == 0;
        pulses_recorded_[static_cast<std::size_t>(port)] = cut_short;
        if (!cut_short) {
            continue;
        }
        char failure[kWhySize];
        if (drive_output(port, 0, failure, sizeof failure)) {
            log_line("output %d: a pulse cut short by an earlier exit ended", port + 1);
            pulses_recorded_[static_cast<std::size_t>(port)] = false;
        } else {
            // The flag stays set, so the store below names this output again and a later run can
            // retry.
            log_line("output %d: a pulse cut short by an earlier exit not ended: %s", port + 1,
                     failure);
        }
    }
    record_.store(pulses_recorded_);
    return true;
}

bool Bridge::record_pulse(int port, bool running) {
    bool &recorded = pulses_recorded_[static_cast<std::size_t>(port)];
    if (recorded == running) {
        return true;
    }
    recorded = running;
    if (record_.store(pulses_recorded_)) {
        return true;
    }
    log_line("--pulse-file '%s': %s", config_.pulse_file, std::strerror(errno));
    return false;
}

// The pattern wins over any pulse running on an output it names: the pulse
// must not end later and undo the safe level.
bool Bridge::apply_safe(const char *when) {
    const lineio::Pattern &pattern = config_.safe_outputs;
    if (!pattern.given()) {
        return true;
    }
    for (int port = 0; port < kPoints; ++port) {
        if (pattern.levels[static_cast<std::size_t>(port)] != lineio::kLeaveAlone) {
            pulse_end_ms_[static_cast<std::size_t>(port)] = 0;
        }
    }
    const lineio::Outcome outcome = lineio::apply_pattern(pattern, dio_write_output);
    if (!outcome.ok()) {
        // Only the first failure is logged; the retries, one with each 250 ms poll, would flood
        // the log.
        if (!safe_pending_) {
            log_line("safe outputs %s not applied %s: output %d: %s", pattern.text, when,
                     outcome.output + 1, std::strerror(outcome.error));
        }
        safe_pending_ = true;
        return false;
    }
    log_line("safe outputs %s applied %s", pattern.text, safe_pending_ ? "on retrying" : when);
    safe_pending_ = false;
    // The record is cleared only now: after a failed write the output may still be on, and its
    // entry must outlast this process.
    for (int port = 0; port < kPoints; ++port) {
        if (pattern.levels[static_cast<std::size_t>(port)] != lineio::kLeaveAlone) {
            record_pulse(port, false);
        }
    }
    return true;
}

// The link watchdog: a broker away for --offline-safe seconds gets the
// outputs to their safe levels, once for each time it goes away.
void Bridge::watch_link(long long now) {
    // With offline_safe_s at 30 and the link lost at 5000 ms, this passes from 35000 ms on. 1000LL
    // makes the product a long long, so a large setting does not overflow int.
    if (config_.offline_safe_s == 0 || link_.is_connected() || offline_applied_ ||
        now - offline_since_ms_ < config_.offline_safe_s * 1000LL) {
        return;
    }
    // Set before the attempt and whatever its result: a failure is retried through safe_pending_,
    // not by coming here again.
    offline_applied_ = true;
    char when[64];
    std::snprintf(when, sizeof when, "after %d s without the broker", config_.offline_safe_s);
    apply_safe(when);
}

// Called at the start and again with each output poll, so an input that cannot be watched is
// retried about every 250 ms. fail() stays quiet about the repeats.
void Bridge::watch_inputs() {
    for (int port = 0; port < kPoints; ++port) {
        if (watched_[static_cast<std::size_t>(port)]) {
            continue;
        }
        int level = 0;
        // Cleared so that a call that fails without setting errno does not report a stale reason;
        // the value is copied right after the call, before formatting can change it.
        errno = 0;
        const int code = inputs_watch(port, config_.hold_ms, &level);
        const int error = errno;
        if (code != DIO_OK) {
            char why[kWhySize];
            if (code == DIO_ERR_DEVICE) {
                watch_failure(port, error, why, sizeof why);
            } else if (code == DIO_ERR_RESOURCE) {
                std::snprintf(why, sizeof why, "cannot watch it: %s", std::strerror(error));
            } else {
                std::snprintf(why, sizeof why, "cannot watch it (DIO error %d)", code);
            }
            fail(Point::input, port, why);
            continue;
        }
        watched_[static_cast<std::size_t>(port)] = true;
        // The watch begins with a level, which gives the input a state before its first change.
        state(Point::input, port).level = level;
        recover(Point::input, port);
        publish_state(Point::input, port);
    }
}

// Sends the state, then the event. A state that is not sent goes out after the next connection,
// but an event is not kept: it is only counted, and republish_all() logs the count.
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
        // state() indexes without a check, so a port out of range must stop here.
        if (news.port < 0 || news.port >= kPoints) {
            continue;
        }
        if (news.news == News::level) {
            take_level(news);
        } else if (news.news == News::failed) {
            char why[kWhySize];
            read_failure(news.error, news.reported_level, why, sizeof why);
            fail(Point::input, news.port, why);
        } else {
            recover(Point::input, news.port);
        }
    }
    if (const unsigned long dropped = inputs_take_dropped(); dropped != 0) {
        log_line("%lu input events dropped: the queue was full", dropped);
    }
    // A queue that lost events may have lost the last change: its input is read again.
    for (int port = 0; port < kPoints; ++port) {
        // A negative value means there is no level to take. A level found this way goes out as a
        // state only, without an event, since no time comes with it.
        const int latest = inputs_latest_level(port);
        if (latest >= 0 && latest != state(Point::input, port).level) {
            state(Point::input, port).level = latest;
            publish_state(Point::input, port);
        }
    }
}

// end_pulses() and act() call this right after a write, so the state published is the level read
// back and not the one asked for.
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
    // Counted from the end of the round, so slow device reads stretch the interval instead of
    // making the next poll overdue at once.
    next_poll_ms_ = now_ms() + kOutputPollMs;
}

// Drives low each output whose pulse is due, or every running pulse when stopping. The end time is
// cleared only once the device has accepted the write.
void Bridge::end_pulses(long long now, bool stopping) {
    for (int port = 0; port < kPoints; ++port) {
        long long &end = pulse_end_ms_[static_cast<std::size_t>(port)];
        if (end == 0 || (now < end && !stopping)) {
            continue;
        }
        char why[kWhySize];
        if (drive_output(port, 0, why, sizeof why)) {
            end = 0;
            record_pulse(port, false);
            log_line("output %d: pulse ended", port + 1);
            poll_output(port);
        } else {
            // The end time stays non-zero, which also shows finish() that a pulse did not end.
            fail(Point::output, port, why);
            end = now + kOutputPollMs; // the output must not stay on: try again
        }
    }
}

// Expects an action other than ignore, which received() filters out, and an output from 1 to
// kPoints. The pulse and retry fields change only after the device has accepted the level.
void Bridge::act(const Command &command, long long now) {
    const int port = command.output - 1;
    // On and pulse both drive the output high; what sets a pulse apart is the end time stored
    // below.
    const int level = command.action == Action::off ? 0 : 1;
    // A pulse is recorded before its output goes on, so that it ends even
    // when the bridge cannot end it.
    if (command.action == Action::pulse && !record_pulse(port, true)) {
        log_line("output %d: command not carried out: the pulse cannot be recorded",
                 command.output);
        return;
    }
    char why[kWhySize];
    if (!drive_output(port, level, why, sizeof why)) {
        log_line("output %d: command not carried out: %s", command.output, why);
        fail(Point::output, port, why);
        return;
    }
    // Only a command carried out cancels a pulse or a retry of the safe
    // outputs: a refused OFF must not leave a pulse's output on for good.
    pulse_end_ms_[static_cast<std::size_t>(port)] = 0;
    safe_pending_ = false;
    if (command.action != Action::pulse) {
        record_pulse(port, false);
    }
    // A second pulse starts the time over: 500 ms asked for at 10000 ends at 10500, but the same
    // command again at 10300 moves the end to 10800. now was read before the write, so a slow
    // write counts towards the pulse.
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
    // The payload is passed on with this size rather than as a C string; a length of 0 or less
    // becomes 0.
    const std::size_t size =
        message.payloadlen > 0 ? static_cast<std::size_t>(message.payloadlen) : 0;
    if (config_.discovery) {
        char status[kTopicSize];
        std::snprintf(status, sizeof status, "%s/status", config_.discovery_prefix);
        // Every message on this topic ends here, whatever it holds, so that it is not logged as an
        // ignored command.
        if (std::strcmp(message.topic, status) == 0) {
            if (asks_for_discovery(names_, message.topic, message.payload, size) &&
                discovery_at_ms_ == 0) {
                // After a publication at 50000, a request at 53000 is set for 60000, and another
                // at 55000 changes nothing because one is pending. A request at 75000 is due at
                // once.
                discovery_at_ms_ = std::max(now_ms(), discovered_ms_ + kDiscoveryGapMs);
            }
            return;
        }
    }
    const Command command =
        decide_command(names_, message.topic, message.payload, size, message.retain);
    if (command.action == Action::ignore) {
        // Topic and payload come from the broker: printable() prepares them for the log, and the
        // small buffers bound what one message can add to it.
        char topic[96];
        char payload[48];
        printable(message.topic, std::strlen(message.topic), topic, sizeof topic);
        printable(message.payload, size, payload, sizeof payload);
        log_line("ignored %s '%s': %s", topic, payload, command.why);
        return;
    }
    act(command, now_ms());
}

// Does nothing before the first level is read or when the broker already has it. published moves
// only when the publish succeeds, so the next call tries again after a failure; for outputs that
// is the next good poll.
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

// Sends an empty text when the point is not failing, which replaces an earlier error. The result
// is not needed: republish_all() sends every point's error again after a connection.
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
    // A different reason is dropped too until recover() runs, so the published text is that of the
    // first failure.
    if (point_state.failing) {
        return;
    }
    point_state.failing = true;
    std::snprintf(point_state.why, sizeof point_state.why, "%s", why);
    log_line("%s %d: %s", point_name(point), port + 1, why);
    publish_error(point, port);
}

// Returns at once unless the point was failing, so it can be called after each good read. failing
// must be cleared before publish_error(), which chooses its text by it.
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
    // Noted for a publication after a connection as well, so a request that follows soon after
    // waits out the gap.
    discovered_ms_ = now_ms();
    discovery_at_ms_ = 0;
    Message message{};
    for (const Point point : {Point::input, Point::output}) {
        for (int number = 1; number <= kPoints; ++number) {
            if (discovery_message(names_, point, number, &message)) {
                link_.publish(message);
            }
        }
    }
    for (int number = 1; number <= kPoints; ++number) {
        if (discovery_removal(names_, number, &message)) {
            link_.publish(message);
        }
    }
}

// After a (re)connection: the broker may have forgotten everything. Status
// goes last, so whoever sees "online" finds every state in place.
void Bridge::republish_all() {
    // Cleared first, so that a connection reported while this runs sets it again for the next
    // turn.
    republish_ = false;
    if (unsent_events_ != 0) {
        log_line("%lu input events were not published: not connected", unsent_events_);
        unsent_events_ = 0;
    }
    char topic[kTopicSize];
    // A read-only bridge does not subscribe to the command topics at all.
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
            // Forgetting what was published makes publish_state() send levels that have not
            // changed.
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

// The wait until the earliest time tend() must act on. At 1000, with the next poll at 1180 and a
// pulse ending at 1100, it is 100 ms. A new deadline in tend() needs its counterpart here, or it
// is served only when something else ends the wait.
int Bridge::timeout_ms(long long now) const {
    long long soonest = std::min(next_poll_ms_, now + link_.timeout_ms(now));
    for (const long long end : pulse_end_ms_) {
        soonest = end != 0 ? std::min(soonest, end) : soonest;
    }
    if (discovery_at_ms_ != 0) {
        soonest = std::min(soonest, discovery_at_ms_);
    }
    if (config_.offline_safe_s != 0 && !link_.is_connected() && !offline_applied_) {
        soonest = std::min(soonest, offline_since_ms_ + config_.offline_safe_s * 1000LL);
    }
    // An overdue time gives 0, since a negative value would make poll() wait without limit.
    // next_poll_ms_ bounds the result from above, so it fits an int.
    return static_cast<int>(std::max(0LL, soonest - now));
}

// Every way out: pulses end low, the safe outputs are applied, and the
// broker hears "offline" if it is there to hear it.
int Bridge::finish(int status) {
    // Pulses end first, so the safe pattern has the last word on the outputs it names.
    end_pulses(now_ms(), true);
    if (!apply_safe("at stop")) {
        status = 1;
    }
    // A pulse the device would not end stays in the record for the service's
    // stop command; the exit says it failed.
    if (std::any_of(pulse_end_ms_.begin(), pulse_end_ms_.end(),
                    [](long long end) { return end != 0; })) {
        status = 1;
    }
    // Changes still queued are sent before the watcher stops and before "offline" goes out.
    take_inputs();
    inputs_stop();
    Message offline{};
    status_message(names_, false, &offline);
    link_.close(offline, kCloseMs);
    return status;
}

int Bridge::run(int stop_fd, int wake_fd) {
    for (;;) {
        // Asked for on each turn, as the link may have changed it; the copy lets the test after
        // poll() refer to the same descriptor.
        const int socket = link_.socket();
        // poll skips a negative descriptor.
        pollfd fds[4] = {{stop_fd, POLLIN, 0},
                         {wake_fd, POLLIN, 0},
                         {socket, socket >= 0 ? link_.events() : short{0}, 0},
                         {link_.lookup_fd(), POLLIN, 0}};
        // An interrupted wait is treated as an ordinary turn, so work that is due still gets done.
        if (poll(fds, 4, timeout_ms(now_ms())) < 0 && errno != EINTR) {
            log_line("giving up: poll: %s", std::strerror(errno));
            return finish(1);
        }
        if ((fds[0].revents & POLLIN) != 0) {
            return finish(0);
        }
        // Called on every turn, even with no events. The wake and lookup descriptors only end the
        // wait: their results are not examined, because step() and tend() run anyway. The clock is
        // read again since poll() may have waited.
        link_.step(socket >= 0 ? fds[2].revents : short{0}, now_ms());
        if (link_.refused()) {
            return finish(1);
        }
        tend(now_ms());
    }
}

// Everything due after a turn of the loop.
void Bridge::tend(long long now) {
    take_inputs();
    end_pulses(now, false);
    watch_link(now);
    if (now >= next_poll_ms_) {
        // Retried before poll_outputs(), so the same turn reads and publishes the resulting
        // levels.
        if (safe_pending_) {
            apply_safe("on retrying");
        }
        watch_inputs();
        poll_outputs();
    }
    // Comes after the polls, so a new connection gets the latest levels. It also publishes the
    // discovery and clears a pending request, so the test below does not send it twice.
    if (republish_) {
        republish_all();
    }
    if (discovery_at_ms_ != 0 && now >= discovery_at_ms_ && link_.is_connected()) {
        publish_discovery();
    }
}

} // namespace

int run_bridge(const Config &config, Credentials *credentials, int stop_fd) {
    const int wake_fd = inputs_open();
    Bridge bridge(config);
    // A failed start skips finish(): its failing returns all come before the safe outputs are
    // applied and the inputs watched.
    if (!bridge.start(credentials, wake_fd)) {
        return 1;
    }
    return bridge.run(stop_fd, wake_fd);
}

} // namespace mqtt
