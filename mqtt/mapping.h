// What the bridge says on the broker and what it takes from it, as pure
// functions of the configuration and the values: every topic and payload it
// publishes, and the decision on each message it receives. Tests and the
// fuzzer call them directly; nothing here touches the device or the network.
//
// Topics, under the prefix (default "lineio/<id>"):
//   status              "online" / "offline", retained (also the last will)
//   input/N, output/N   "ON" / "OFF", retained, N = 1..4
//   input/N/error,
//   output/N/error      why the point cannot be read, retained; empty once it can
//   event               one JSON object per input event, not retained
//   output/N/set        commands, with --writable: "ON", "OFF", "PULSE <ms>"
// and Home Assistant's discovery configurations under the discovery prefix.
#ifndef MQTT_MAPPING_H
#define MQTT_MAPPING_H

#include <cstddef>
#include <cstdint>

namespace mqtt {

constexpr int kPoints = 4;                  // inputs and outputs alike, numbered 1..4
constexpr std::size_t kMaxIdSize = 64;      // --id
constexpr std::size_t kMaxPrefixSize = 128; // --prefix and --discovery-prefix
constexpr unsigned long kMaxPulseMs = 3600000UL;
constexpr std::size_t kTopicSize = 320;    // fits every topic built from the limits above
constexpr std::size_t kPayloadSize = 4096; // fits every payload, however the prefix escapes

// What every topic and payload is built from.
struct Names {
    const char *id = "";
    const char *prefix = "";
    const char *discovery_prefix = "homeassistant";
    bool writable = false;
    unsigned long hold_ms = 0; // reported with each event when not 0
};

enum class Point { input, output };

// One message to publish: QoS 1 for all of them.
struct Message {
    char topic[kTopicSize];
    char payload[kPayloadSize];
    std::size_t payload_size;
    bool retain;
};

// Each builder fills `out` and returns true; false when the result would
// not fit (impossible within the option limits, checked all the same).
bool status_message(const Names &names, bool online, Message *out);
bool state_message(const Names &names, Point point, int number, int level, Message *out);
// `reason` empty: the point works again, and the retained reason is cleared.
bool error_message(const Names &names, Point point, int number, const char *reason, Message *out);
bool discovery_message(const Names &names, Point point, int number, Message *out);
// Home Assistant's component for a point: "switch" for an output the bridge
// takes commands for, "binary_sensor" otherwise.
const char *component_of(const Names &names, Point point);
// The empty retained configuration that removes output `number` as the other
// component, announced when the bridge last ran with or without --writable.
bool discovery_removal(const Names &names, int number, Message *out);

struct InputEvent {
    int input;        // 1..4
    int level;        // 0 or 1
    uint64_t time_ns; // CLOCK_REALTIME
};
bool event_message(const Names &names, const InputEvent &event, Message *out);

enum class Action { on, off, pulse, ignore };

struct Command {
    Action action = Action::ignore;
    int output = 0;             // 1..4, for every action but ignore
    unsigned long pulse_ms = 0; // for pulse: 1..kMaxPulseMs
    const char *why = "";       // for ignore: the reason, for the log
};

// Decides what a message received on `topic` asks for. Only a live message
// on "<prefix>/output/N/set" of a writable bridge is acted on: a retained one
// was left there earlier and is never a command.
Command decide_command(const Names &names, const char *topic, const void *payload, std::size_t size,
                       bool retained);

// True for Home Assistant's "online" on "<discovery prefix>/status": it has
// (re)started and wants the discovery configurations again.
bool asks_for_discovery(const Names &names, const char *topic, const void *payload,
                        std::size_t size);

// Writes up to `size` - 1 characters of `data` for a log line: printable
// ASCII as it is, anything else as '?', and "..." when cut short.
void printable(const void *data, std::size_t length, char *out, std::size_t size);

} // namespace mqtt

#endif
