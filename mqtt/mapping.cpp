/*
 * Turns the configured names and point values into MQTT topics and payloads, and received messages
 * into decisions, keeping no state between calls. A builder writes straight into the caller's
 * Message through two Text objects, one for the topic and one for the payload; finish then records
 * the payload length and says whether both fitted. In the other direction, decide_command checks
 * topic, permission, retain flag and payload in that order and hands back a Command. The same
 * topic formats appear in the builders, the discovery payload and the command parser, so a change
 * to one has to be made in the others.
 */
#include "mapping.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace mqtt {

namespace {

// Appends to a fixed buffer and remembers whether everything fitted.
class Text {
  public:
    // Needs a size of at least 1. The terminator written here also makes a text that nothing is
    // added to a valid empty string, which discovery_removal relies on for its payload.
    Text(char *out, std::size_t size) : out_(out), size_(size) { out_[0] = '\0'; }

    __attribute__((format(printf, 2, 3))) void add(const char *format, ...) {
        va_list args;
        va_start(args, format);
        const int written = std::vsnprintf(out_ + used_, size_ - used_, format, args);
        va_end(args);
        // vsnprintf returns the length it wanted, without the terminator, so a result equal to the
        // room left is already cut: 8 characters do not fit 8 bytes. Parking used_ on the last
        // byte keeps size_ - used_ at 1, so it cannot wrap and later calls stay inside the buffer.
        // fits_ is not set back to true.
        if (written < 0 || static_cast<std::size_t>(written) >= size_ - used_) {
            fits_ = false;
            used_ = size_ - 1;
            return;
        }
        used_ += static_cast<std::size_t>(written);
    }

    // A JSON string: quotes, backslashes and control characters escaped.
    void add_json(const char *text) {
        add("\"");
        for (const char *at = text; *at != '\0'; ++at) {
            // Where char is signed, the bytes of multi-byte UTF-8 are negative and would pass the
            // test for control characters below; as unsigned they are 0x80 or more and go out
            // unchanged.
            const auto byte = static_cast<unsigned char>(*at);
            if (byte == '"' || byte == '\\') {
                add("\\%c", *at);
            } else if (byte < 0x20) {
                add("\\u%04x", byte);
            } else {
                add("%c", *at);
            }
        }
        add("\"");
    }

    bool fits() const { return fits_; }
    std::size_t size() const { return used_; }

  private:
    char *out_;
    std::size_t size_;
    std::size_t used_ = 0;
    bool fits_ = true;
};

const char *point_name(Point point) {
    return point == Point::input ? "input" : "output";
}

// The callers test the point number first, so with a bad number this does not run and payload_size
// and retain keep their old values. A Message is fit to use only after a builder returned true.
bool finish(const Text &topic, const Text &payload, bool retain, Message *out) {
    out->payload_size = payload.size();
    out->retain = retain;
    return topic.fits() && payload.fits();
}

bool valid_number(int number) {
    return number >= 1 && number <= kPoints;
}

// The output number N of "<prefix>/output/N/set"; 0 for any other topic.
int command_output(const Names &names, const char *topic) {
    const std::size_t prefix_size = std::strlen(names.prefix);
    if (std::strncmp(topic, names.prefix, prefix_size) != 0) {
        return 0;
    }
    // With the prefix "lineio/a", the topic "lineio/a/output/3/set" leaves "/output/3/set" here
    // and gives 3. A topic under "lineio/ab" passes the prefix test too, but then leaves
    // "b/output/...", which fails on the slash that begins kHead.
    const char *rest = topic + prefix_size;
    constexpr const char kHead[] = "/output/";
    if (std::strncmp(rest, kHead, sizeof kHead - 1) != 0) {
        return 0;
    }
    rest += sizeof kHead - 1;
    // Exactly one digit is read, which holds as long as kPoints is at most 9: "10/set" fails
    // because "0/set" is not "/set". The range test comes first so that a topic ending right after
    // the head stops at its terminator.
    if (rest[0] < '1' || rest[0] > '0' + kPoints || std::strcmp(rest + 1, "/set") != 0) {
        return 0;
    }
    return rest[0] - '0';
}

// The payload has a length and need not end in a NUL. Comparing the sizes first keeps memcmp
// inside it, and the match is exact: case and surrounding spaces count.
bool equals(const void *payload, std::size_t size, const char *word) {
    return size == std::strlen(word) && std::memcmp(payload, word, size) == 0;
}

// "PULSE <ms>": one space, then 1 to kMaxPulseMs in plain digits.
bool pulse_ms(const void *payload, std::size_t size, unsigned long *ms) {
    constexpr const char kWord[] = "PULSE ";
    constexpr std::size_t kWordSize = sizeof kWord - 1;
    const auto *text = static_cast<const char *>(payload);
    // Also rules out "PULSE " without digits and keeps memcmp from reading past a short payload.
    // At most 7 digits means at most 9999999, which cannot overflow a 32-bit unsigned long before
    // the limit is checked.
    if (size <= kWordSize || size > kWordSize + 7 || std::memcmp(text, kWord, kWordSize) != 0) {
        return false;
    }
    unsigned long value = 0;
    for (std::size_t i = kWordSize; i < size; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    }
    if (value == 0 || value > kMaxPulseMs) {
        return false;
    }
    *ms = value;
    return true;
}

Command ignore(const char *why) {
    Command command;
    command.why = why;
    return command;
}

} // namespace

bool status_message(const Names &names, bool online, Message *out) {
    Text topic(out->topic, sizeof out->topic);
    Text payload(out->payload, sizeof out->payload);
    topic.add("%s/status", names.prefix);
    payload.add("%s", online ? "online" : "offline");
    return finish(topic, payload, true, out);
}

bool state_message(const Names &names, Point point, int number, int level, Message *out) {
    Text topic(out->topic, sizeof out->topic);
    Text payload(out->payload, sizeof out->payload);
    topic.add("%s/%s/%d", names.prefix, point_name(point), number);
    payload.add("%s", level != 0 ? "ON" : "OFF");
    return valid_number(number) && finish(topic, payload, true, out);
}

// An empty reason gives a retained message of size 0, which in MQTT makes the broker drop the
// retained one.
bool error_message(const Names &names, Point point, int number, const char *reason, Message *out) {
    Text topic(out->topic, sizeof out->topic);
    Text payload(out->payload, sizeof out->payload);
    topic.add("%s/%s/%d/error", names.prefix, point_name(point), number);
    payload.add("%s", reason);
    return valid_number(number) && finish(topic, payload, true, out);
}

const char *component_of(const Names &names, Point point) {
    return point == Point::output && names.writable ? "switch" : "binary_sensor";
}

namespace {

// Shared by the announcement and the removal, since a removal works only on exactly the topic that
// was announced. At the option limits the longest result is 222 characters, within kTopicSize.
void discovery_topic(const Names &names, const char *component, Point point, int number,
                     Text &topic) {
    topic.add("%s/%s/%s/%s%d/config", names.discovery_prefix, component, names.id,
              point_name(point), number);
}

} // namespace

// An output is a switch when the bridge takes commands for it, and a binary
// sensor when it does not: Home Assistant's switch requires a command topic.
bool discovery_message(const Names &names, Point point, int number, Message *out) {
    const bool input = point == Point::input;
    const bool writable_output = !input && names.writable;
    Text topic(out->topic, sizeof out->topic);
    discovery_topic(names, component_of(names, point), point, number, topic);
    char state[kTopicSize];
    char command[kTopicSize];
    char status[kTopicSize];
    // These three have to match what state_message and status_message publish on and what
    // command_output accepts.
    std::snprintf(state, sizeof state, "%s/%s/%d", names.prefix, point_name(point), number);
    std::snprintf(command, sizeof command, "%s/output/%d/set", names.prefix, number);
    std::snprintf(status, sizeof status, "%s/status", names.prefix);

    Text payload(out->payload, sizeof out->payload);
    // The id goes in without escaping because valid_id admits only letters, digits, '-' and '_'.
    // The topics contain the prefix, which may hold quotes or backslashes, so they go through
    // add_json.
    payload.add("{\"name\":\"%s %d\",\"unique_id\":\"lineio_%s_%s%d\",\"state_topic\":",
                input ? "Input" : "Output", number, names.id, point_name(point), number);
    payload.add_json(state);
    if (writable_output) {
        payload.add(",\"command_topic\":");
        payload.add_json(command);
    }
    payload.add(",\"payload_on\":\"ON\",\"payload_off\":\"OFF\",");
    if (writable_output) {
        payload.add("\"state_on\":\"ON\",\"state_off\":\"OFF\",");
    }
    payload.add("\"qos\":1,\"availability_topic\":");
    payload.add_json(status);
    payload.add(",\"payload_available\":\"online\",\"payload_not_available\":\"offline\","
                "\"device\":{\"identifiers\":[\"lineio_%s\"],\"name\":\"%s\","
                "\"model\":\"lineio digital I/O\"}}",
                names.id, names.id);
    return valid_number(number) && finish(topic, payload, true, out);
}

bool discovery_removal(const Names &names, int number, Message *out) {
    Text topic(out->topic, sizeof out->topic);
    Text payload(out->payload, sizeof out->payload);
    // The reverse of what component_of picks for an output: a writable bridge with id "a" clears
    // "homeassistant/binary_sensor/a/output2/config" and announces output 2 under "switch".
    discovery_topic(names, names.writable ? "binary_sensor" : "switch", Point::output, number,
                    topic);
    return valid_number(number) && finish(topic, payload, true, out);
}

bool event_message(const Names &names, const InputEvent &event, Message *out) {
    Text topic(out->topic, sizeof out->topic);
    Text payload(out->payload, sizeof out->payload);
    topic.add("%s/event", names.prefix);
    payload.add("{\"input\":%d,\"level\":%d,\"edge\":\"%s\",\"time_ns\":%llu", event.input,
                event.level, event.level != 0 ? "rising" : "falling",
                static_cast<unsigned long long>(event.time_ns));
    if (names.hold_ms != 0) {
        payload.add(",\"held\":%lu", names.hold_ms);
    }
    payload.add("}");
    // Not retained, so that a later subscriber is not handed an old edge as if it had just
    // happened.
    return valid_number(event.input) && finish(topic, payload, false, out);
}

Command decide_command(const Names &names, const char *topic, const void *payload, std::size_t size,
                       bool retained) {
    const int output = command_output(names, topic);
    if (output == 0) {
        return ignore("not a command topic");
    }
    if (!names.writable) {
        return ignore("read-only: start with --writable to drive outputs");
    }
    if (retained) {
        return ignore("a retained message is never a command");
    }
    Command command;
    command.output = output;
    if (equals(payload, size, "ON")) {
        command.action = Action::on;
    } else if (equals(payload, size, "OFF")) {
        command.action = Action::off;
    } else if (pulse_ms(payload, size, &command.pulse_ms)) {
        command.action = Action::pulse;
    } else {
        // Returns a fresh Command, so the output number set above does not leave with an ignored
        // message.
        return ignore("not ON, OFF or PULSE <ms> (1 to 3600000)");
    }
    return command;
}

bool asks_for_discovery(const Names &names, const char *topic, const void *payload,
                        std::size_t size) {
    const std::size_t prefix_size = std::strlen(names.discovery_prefix);
    return std::strncmp(topic, names.discovery_prefix, prefix_size) == 0 &&
           std::strcmp(topic + prefix_size, "/status") == 0 && equals(payload, size, "online");
}

void printable(const void *data, std::size_t length, char *out, std::size_t size) {
    if (size == 0) {
        return;
    }
    const auto *bytes = static_cast<const unsigned char *>(data);
    // The early return for size 0 matters here: size - 1 would wrap. With size 8 and 20 bytes of
    // data, 4 characters, "..." and the terminator fill the buffer exactly; with size 4 or less,
    // data that does not fit gives an empty string.
    const bool cut = length > size - 1;
    const std::size_t shown = cut ? (size > 4 ? size - 4 : 0) : length;
    for (std::size_t i = 0; i < shown; ++i) {
        out[i] = bytes[i] >= 0x20 && bytes[i] < 0x7f ? static_cast<char>(bytes[i]) : '?';
    }
    std::size_t end = shown;
    if (cut && size > 4) {
        std::memcpy(out + end, "...", 3);
        end += 3;
    }
    out[end] = '\0';
}

} // namespace mqtt
