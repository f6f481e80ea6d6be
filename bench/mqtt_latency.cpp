// lineio-mqtt end to end: the time from a simulated input change to its
// state message arriving at a subscriber, through a broker of its own.
// Usage: mqtt_latency LINEIO_MQTT SIMULATOR EVENTS LATENCY_FILE
// Prints: median and p99 in µs.
#include "broker.h"
#include "latency.h"

#include <atomic>
#include <cstring>
#include <mosquitto.h>
#include <random>
#include <sys/prctl.h>
#include <vector>

namespace {

// Starts a broker, subscribes to the bridge's topics, then spawns the bridge with the simulator
// preloaded and waits for its "online" status. Each event flips the input and blocks until its
// state message arrives, so one change is outstanding at a time. The message callback runs on the
// mosquitto thread and hands over to main through these atomics.
std::atomic<long> arrived{0};
std::atomic<long long> arrived_at_ns{0};
std::atomic<bool> online{false};

void on_message(mosquitto * /*client*/, void * /*context*/, const mosquitto_message *message) {
    if (std::strcmp(message->topic, "lineio/bench/status") == 0) {
        // The length is checked first, as a payload need not end in a null byte.
        online = message->payloadlen == 6 && std::memcmp(message->payload, "online", 6) == 0;
        online.notify_one();
    } else if (std::strcmp(message->topic, "lineio/bench/input/1") == 0 && !message->retain) {
        // Stored before the count goes up, so main reads the matching time once it sees the new
        // count.
        arrived_at_ns = now_ns();
        ++arrived;
        arrived.notify_one();
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: mqtt_latency LINEIO_MQTT SIMULATOR EVENTS LATENCY_FILE\n");
        return 2;
    }
    const long events = std::max(1L, std::atol(argv[3]));
    const std::string dir = make_state_dir("mqtt-latency");
    // Starts low so that the first event, which writes 1, is a real change.
    set_input(dir, 0);
    const BenchBroker broker;

    mosquitto_lib_init();
    mosquitto *client = mosquitto_new(nullptr, true, nullptr);
    mosquitto_message_callback_set(client, on_message);
    if (mosquitto_connect(client, "127.0.0.1", broker.port(), 30) != MOSQ_ERR_SUCCESS) {
        return 1;
    }
    mosquitto_subscribe(client, nullptr, "lineio/bench/#", 1);
    mosquitto_loop_start(client);

    const std::string port = std::to_string(broker.port());
    std::string state = "IOSIM_DIR=" + dir;
    std::string preload = std::string("LD_PRELOAD=") + argv[2];
    char *env[] = {state.data(), preload.data(), nullptr};
    const char *words[] = {argv[1], "--host", "127.0.0.1",      "--port", port.c_str(),
                           "--id",  "bench",  "--no-discovery", nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[1], nullptr, nullptr, const_cast<char **>(words), env) != 0) {
        return 1;
    }
    while (!online) {
        online.wait(false);
    }
    // The loop below needs a count from zero: event 0 is done when it reaches 1.
    arrived = 0; // the states of the start came before "online"

    // Cuts this thread's timer slack to 1 ns, keeping the short pauses close to their drawn
    // length.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<double> latencies_us;
    std::mt19937 random(12345);
    // Varied pauses keep changes from locking to one point of a poll cycle; the fixed seed repeats
    // the same sequence.
    std::uniform_int_distribution<int> pause_us(0, 2000);
    for (long i = 0; i < events; ++i) {
        const long long changed = set_input(dir, static_cast<int>((i + 1) % 2));
        // Passing the value just read means an arrival between load and wait is not missed.
        for (long seen = arrived.load(); seen <= i; seen = arrived.load()) {
            arrived.wait(seen);
        }
        latencies_us.push_back(static_cast<double>(arrived_at_ns.load() - changed) / 1e3);
        const timespec pause{0, pause_us(random) * 1000L};
        nanosleep(&pause, nullptr);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // Disconnecting first lets the network thread end, which the unforced stop waits for.
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);

    const auto [median, p99] = summarise(latencies_us, argv[4]);
    std::printf("%.1f %.1f\n", median, p99);
    return remove_state_dir(dir) ? 0 : 1;
}
