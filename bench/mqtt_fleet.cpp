// What one broker serves to a fleet of bridges: CLIENTS connections that
// each say on the wire what lineio-mqtt says (status, eight retained states
// and eight discovery configurations on connecting; a retained state and an
// event per input change), CHANGES input changes a second spread over them,
// and one subscriber to everything, as a historian or Home Assistant is.
// Usage: mqtt_fleet CLIENTS CHANGES_PER_SECOND SECONDS
// Prints: connect-storm ms, messages/s sent, messages/s delivered, event
// latency median and p99 in µs, broker CPU % during the changes.
#include "broker.h"
#include "latency.h"

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <mosquitto.h>
#include <mutex>
#include <vector>

namespace {

std::atomic<long> delivered{0};
std::atomic<long> acknowledged{0};
std::mutex latency_lock;
std::vector<double> latencies_us; // guarded by latency_lock

void on_message(mosquitto * /*client*/, void * /*context*/, const mosquitto_message *message) {
    ++delivered;
    const char *time =
        message->payloadlen > 0
            ? std::strstr(static_cast<const char *>(message->payload), "\"time_ns\":")
            : nullptr;
    if (time != nullptr && !message->retain) {
        const long long sent = std::atoll(time + 10);
        const std::lock_guard<std::mutex> guard(latency_lock);
        latencies_us.push_back(static_cast<double>(now_ns() - sent) / 1e3);
    }
}

void on_publish(mosquitto * /*client*/, void * /*context*/, int /*mid*/) {
    ++acknowledged;
}

void publish(mosquitto *client, const std::string &topic, const std::string &payload, bool retain) {
    mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 1, retain);
}

// What a bridge publishes on connecting: 17 retained messages.
void announce(mosquitto *client, int n) {
    const std::string prefix = "lineio/b" + std::to_string(n);
    const std::string config(420, 'c'); // the size of a discovery configuration
    for (int point = 1; point <= 4; ++point) {
        publish(client, prefix + "/input/" + std::to_string(point), "OFF", true);
        publish(client, prefix + "/output/" + std::to_string(point), "OFF", true);
        publish(client,
                "homeassistant/binary_sensor/b" + std::to_string(n) + "/input" +
                    std::to_string(point) + "/config",
                config, true);
        publish(client,
                "homeassistant/switch/b" + std::to_string(n) + "/output" + std::to_string(point) +
                    "/config",
                config, true);
    }
    publish(client, prefix + "/status", "online", true);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: mqtt_fleet CLIENTS CHANGES_PER_SECOND SECONDS\n");
        return 2;
    }
    const int clients = std::max(1, std::atoi(argv[1]));
    const double rate = std::max(1.0, std::atof(argv[2]));
    const double seconds = std::max(1.0, std::atof(argv[3]));
    const BenchBroker broker;
    mosquitto_lib_init();

    mosquitto *historian = mosquitto_new(nullptr, true, nullptr);
    mosquitto_message_callback_set(historian, on_message);
    mosquitto_connect(historian, "127.0.0.1", broker.port(), 30);
    mosquitto_subscribe(historian, nullptr, "#", 1);
    mosquitto_loop_start(historian);

    // The storm: every bridge connects and announces itself at once.
    std::vector<mosquitto *> bridges;
    const long long storm_start = now_ns();
    for (int n = 0; n < clients; ++n) {
        mosquitto *client = mosquitto_new(("b" + std::to_string(n)).c_str(), true, nullptr);
        mosquitto_publish_callback_set(client, on_publish);
        mosquitto_will_set(client, ("lineio/b" + std::to_string(n) + "/status").c_str(), 7,
                           "offline", 1, true);
        if (mosquitto_connect(client, "127.0.0.1", broker.port(), 30) != MOSQ_ERR_SUCCESS) {
            return 1;
        }
        mosquitto_loop_start(client);
        announce(client, n);
        bridges.push_back(client);
    }
    while (acknowledged < 17L * clients) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double storm_ms = static_cast<double>(now_ns() - storm_start) / 1e6;

    const long changes = static_cast<long>(rate * seconds);
    const long delivered_before = delivered;
    const double cpu_before = broker.cpu_seconds();
    const long long start = now_ns();
    for (long i = 0; i < changes; ++i) {
        const long long due = start + static_cast<long long>(static_cast<double>(i) * 1e9 / rate);
        while (now_ns() < due) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        const int n = static_cast<int>(i % clients);
        const int input = static_cast<int>(i / clients % 4) + 1;
        const int level = static_cast<int>(i / clients / 4 % 2) == 0 ? 1 : 0;
        const std::string prefix = "lineio/b" + std::to_string(n);
        publish(bridges[static_cast<std::size_t>(n)], prefix + "/input/" + std::to_string(input),
                level != 0 ? "ON" : "OFF", true);
        char event[128];
        std::snprintf(event, sizeof event,
                      "{\"input\":%d,\"level\":%d,\"edge\":\"%s\",\"time_ns\":%lld}", input, level,
                      level != 0 ? "rising" : "falling", now_ns());
        publish(bridges[static_cast<std::size_t>(n)], prefix + "/event", event, false);
    }
    const long expected = delivered_before + 2 * changes;
    for (int i = 0; i < 10000 && delivered < expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double elapsed = static_cast<double>(now_ns() - start) / 1e9;
    const double cpu_percent = (broker.cpu_seconds() - cpu_before) / elapsed * 100.0;

    for (mosquitto *client : bridges) {
        mosquitto_disconnect(client);
        mosquitto_loop_stop(client, false);
        mosquitto_destroy(client);
    }
    mosquitto_disconnect(historian);
    mosquitto_loop_stop(historian, false);
    const std::lock_guard<std::mutex> guard(latency_lock);
    const auto [median, p99] = summarise(latencies_us, "/dev/null");
    std::printf(
        "%.0f %.0f %.0f %.1f %.1f %.1f\n", storm_ms, 2.0 * static_cast<double>(changes) / elapsed,
        static_cast<double>(delivered - delivered_before) / elapsed, median, p99, cpu_percent);
    return 0;
}
