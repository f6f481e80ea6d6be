// lineio-mqtt's messages as pure functions: every topic and payload it
// publishes, and what it makes of every message it receives, as tables.
#include "case_name.h"
#include "mapping.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using mqtt::Action;
using mqtt::Message;
using mqtt::Names;
using mqtt::Point;

// Exercises the mqtt functions with no broker or device, working only on values. In one direction
// names() supplies an identity, a builder fills a caller's Message and returns a bool, and the
// tests compare the topic, the payload bytes and the retain flag with literal text. In the other,
// a received topic, payload and retain flag go into decide_command, and the resulting Command is
// compared field by field. Discovery payloads are also parsed by JsonKeys, a small independent
// reader, so their structure is checked apart from their exact wording. The tests share constant
// tables and strings but no mutable state, so they can run in any order.
Names names(bool writable = false, const char *prefix = "lineio/plc7") {
    Names result;
    result.id = "plc7";
    result.prefix = prefix;
    result.writable = writable;
    return result;
}

// Takes the length from payload_size rather than from a terminator, so a NUL inside the payload
// would show up in a comparison instead of cutting it short.
std::string payload(const Message &message) {
    return {message.payload, message.payload_size};
}

struct Built {
    const char *name;
    // A plain function pointer, so the table's lambdas cannot capture. The message is built when
    // the test runs, not while the table is being initialized.
    bool (*build)(Message *out);
    std::string topic;
    std::string payload;
    bool retain;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Built.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Built &c, std::ostream *os) {
    *os << c.name;
}

class MqttMessages : public testing::TestWithParam<Built> {};

TEST_P(MqttMessages, TopicPayloadAndRetainFlag) {
    const Built &c = GetParam();
    Message message{};
    // A refused build ends the case here, since comparing an unfilled message would only add
    // noise.
    ASSERT_TRUE(c.build(&message));
    EXPECT_EQ(std::string(message.topic), c.topic);
    EXPECT_EQ(payload(message), c.payload);
    EXPECT_EQ(message.retain, c.retain);
}

// The same identity with a hold time, which is what makes the "held" member appear in event
// payloads.
Names held() {
    Names result = names();
    result.hold_ms = 500;
    return result;
}

// Status, state and error messages are retained, so a broker hands the latest one to a new
// subscriber. Events are not: an old edge delivered late would look like a new one. Clearing an
// error publishes an empty retained payload, which makes the broker drop the stored text.
const Built kBuilt[] = {
    {"online", [](Message *m) { return mqtt::status_message(names(), true, m); },
     "lineio/plc7/status", "online", true},
    {"offline", [](Message *m) { return mqtt::status_message(names(), false, m); },
     "lineio/plc7/status", "offline", true},
    {"input_on", [](Message *m) { return mqtt::state_message(names(), Point::input, 1, 1, m); },
     "lineio/plc7/input/1", "ON", true},
    {"output_off", [](Message *m) { return mqtt::state_message(names(), Point::output, 4, 0, m); },
     "lineio/plc7/output/4", "OFF", true},
    {"error",
     [](Message *m) {
         return mqtt::error_message(names(), Point::input, 2, "cannot read /dev/dio: EIO", m);
     },
     "lineio/plc7/input/2/error", "cannot read /dev/dio: EIO", true},
    {"error_cleared",
     [](Message *m) { return mqtt::error_message(names(), Point::output, 3, "", m); },
     "lineio/plc7/output/3/error", "", true},
    {"event_rising",
     [](Message *m) {
         // Input 3, level 1, then the time in nanoseconds. The edge follows from the level: 1
         // gives "rising", 0 gives "falling". The time is above 2^53, so formatting it through a
         // double would lose its last digits.
         return mqtt::event_message(names(), {3, 1, 1700000000123456789ULL}, m);
     },
     "lineio/plc7/event", R"({"input":3,"level":1,"edge":"rising","time_ns":1700000000123456789})",
     false},
    {"event_held_falling",
     [](Message *m) {
         return mqtt::event_message(held(), {1, 0, 42}, m);
     },
     "lineio/plc7/event", R"({"input":1,"level":0,"edge":"falling","time_ns":42,"held":500})",
     false},
};

INSTANTIATE_TEST_SUITE_P(Table, MqttMessages, testing::ValuesIn(kBuilt), CaseName());

// The numbers just outside the range, 0 and 5, for both kinds of point and for an event. This
// plain TEST shares its name with the fixture class but does not use it; the table's cases
// register separately as Table/MqttMessages.
TEST(MqttMessages, PointsOutsideOneToFourAreRefused) {
    Message message{};
    EXPECT_FALSE(mqtt::state_message(names(), Point::input, 0, 1, &message));
    EXPECT_FALSE(mqtt::state_message(names(), Point::output, 5, 1, &message));
    EXPECT_FALSE(mqtt::event_message(names(), {5, 1, 0}, &message));
}

// The tail shared by the expected configurations. It starts without a comma, so the text before it
// must end with one, and its last two braces close "device" and then the whole object, so nothing
// may follow it.
const std::string kDevice =
    R"("qos":1,"availability_topic":"lineio/plc7/status","payload_available":"online",)"
    R"("payload_not_available":"offline","device":{"identifiers":["lineio_plc7"],)"
    R"("name":"plc7","model":"lineio digital I/O"}})";

TEST(MqttDiscovery, ABinarySensorPerInput) {
    Message message{};
    ASSERT_TRUE(mqtt::discovery_message(names(true), Point::input, 2, &message));
    EXPECT_STREQ(message.topic, "homeassistant/binary_sensor/plc7/input2/config");
    EXPECT_EQ(payload(message),
              R"({"name":"Input 2","unique_id":"lineio_plc7_input2",)"
              R"("state_topic":"lineio/plc7/input/2","payload_on":"ON","payload_off":"OFF",)" +
                  kDevice);
    EXPECT_TRUE(message.retain);
}

TEST(MqttDiscovery, ASwitchPerWritableOutputAndABinarySensorPerReadOnlyOne) {
    Message message{};
    ASSERT_TRUE(mqtt::discovery_message(names(true), Point::output, 3, &message));
    EXPECT_STREQ(message.topic, "homeassistant/switch/plc7/output3/config");
    // The part common to both forms of output 3. Being a std::string, it also lets the literals
    // after it be joined with +.
    const std::string head = R"({"name":"Output 3","unique_id":"lineio_plc7_output3",)"
                             R"("state_topic":"lineio/plc7/output/3",)";
    EXPECT_EQ(payload(message), head + R"("command_topic":"lineio/plc7/output/3/set",)" +
                                    R"("payload_on":"ON","payload_off":"OFF","state_on":"ON",)" +
                                    R"("state_off":"OFF",)" + kDevice);
    // Reuses the message that held the longer switch configuration, so any leftover of it in the
    // topic or the payload size would fail the comparisons below.
    ASSERT_TRUE(mqtt::discovery_message(names(false), Point::output, 3, &message));
    EXPECT_STREQ(message.topic, "homeassistant/binary_sensor/plc7/output3/config");
    EXPECT_EQ(payload(message), head + R"("payload_on":"ON","payload_off":"OFF",)" + kDevice);
}

// The other component's configuration goes, as when the bridge last ran with
// or without --writable: an empty retained message removes it.
TEST(MqttDiscovery, TheOtherComponentOfAnOutputIsRemoved) {
    Message message{};
    // A writable output is announced as a switch, so its binary_sensor topic is the one to clear;
    // for a read-only output it is the reverse.
    ASSERT_TRUE(mqtt::discovery_removal(names(true), 2, &message));
    EXPECT_STREQ(message.topic, "homeassistant/binary_sensor/plc7/output2/config");
    EXPECT_EQ(message.payload_size, 0U);
    EXPECT_TRUE(message.retain);
    ASSERT_TRUE(mqtt::discovery_removal(names(false), 2, &message));
    EXPECT_STREQ(message.topic, "homeassistant/switch/plc7/output2/config");
    EXPECT_FALSE(mqtt::discovery_removal(names(false), 5, &message));
}

// A strict enough JSON reader for the configurations: it collects every key
// as a dotted path ("device.identifiers") and fails on anything malformed.
class JsonKeys {
  public:
    explicit JsonKeys(std::string text) : text_(std::move(text)) {
        // One value has to take up the whole text: after it only whitespace may remain, so "{} x"
        // is refused.
        ok_ = value("") && (skip(), at_ == text_.size());
    }
    bool ok() const { return ok_; }
    // Matches the full path exactly: "identifiers" alone does not find "device.identifiers".
    bool has(const std::string &path) const {
        return std::find(keys_.begin(), keys_.end(), path) != keys_.end();
    }

  private:
    void skip() {
        // The cast matters because isspace is undefined for negative values, which a plain char
        // can hold for bytes above 0x7f.
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) {
            ++at_;
        }
    }
    // Skips whitespace, then consumes c if it comes next. On a mismatch the position stays on the
    // other character, so a caller can try "," and then the closing bracket.
    bool eat(char c) {
        skip();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool string(std::string *out) {
        if (!eat('"')) {
            return false;
        }
        for (; at_ < text_.size(); ++at_) {
            const char c = text_[at_];
            if (c == '"') {
                ++at_;
                return true;
            }
            // JSON allows control characters in a string only in escaped form.
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
            // Steps over the escaped character as well, so that \" does not end the string.
            if (c == '\\') {
                ++at_;
                if (at_ >= text_.size() || std::strchr("\"\\/bfnrtu", text_[at_]) == nullptr) {
                    return false;
                }
            }
            out->push_back(c);
        }
        return false;
    }
    // Reads one value of any type and leaves at_ just after it. The path is that of the value
    // itself; only object() extends it.
    bool value(const std::string &path) {
        skip();
        if (at_ >= text_.size()) {
            return false;
        }
        // String values are checked for form and then dropped, since only keys are collected.
        std::string ignored;
        switch (text_[at_]) {
        case '{':
            return object(path);
        case '[':
            ++at_;
            if (eat(']')) {
                return true;
            }
            // Elements share the array's own path, without an index. After a comma another value
            // must follow, so a trailing comma fails.
            do {
                if (!value(path)) {
                    return false;
                }
            } while (eat(','));
            return eat(']');
        case '"':
            return string(&ignored);
        default:
            const std::size_t start = at_;
            while (at_ < text_.size() && std::strchr("-+.eE0123456789truefalsn", text_[at_])) {
                ++at_;
            }
            const std::string word = text_.substr(start, at_ - start);
            return word == "true" || word == "false" || word == "null" ||
                   (!word.empty() && std::strtod(word.c_str(), nullptr) == std::stod(word));
        }
    }
    // Called with at_ still on the opening brace. A key is recorded before its value is read, so
    // after a failed parse keys_ may be incomplete, and ok() has to be checked before has().
    bool object(const std::string &path) {
        ++at_;
        if (eat('}')) {
            return true;
        }
        do {
            std::string key;
            if (!string(&key) || !eat(':')) {
                return false;
            }
            // At the top level the path is empty and the key stands alone; inside "device", the
            // key "identifiers" becomes "device.identifiers".
            const std::string full = path.empty() ? key : path + "." + key;
            keys_.push_back(full);
            if (!value(full)) {
                return false;
            }
        } while (eat(','));
        return eat('}');
    }

    std::string text_;
    // Index of the next unread character; it only moves forward.
    std::size_t at_ = 0;
    std::vector<std::string> keys_;
    bool ok_ = false;
};

// What Home Assistant's schema requires of each component's configuration,
// and of any configuration naming a device.
struct Component {
    const char *name;
    // Dotted paths in the form JsonKeys records them.
    std::vector<std::string> required;
};
const Component kComponents[] = {
    {"binary_sensor", {"state_topic", "unique_id", "device.identifiers"}},
    {"switch", {"command_topic", "unique_id", "device.identifiers"}},
};

// Goes through every mix of writable, kind of point and point number, and takes the component from
// the topic to choose which keys to demand.
TEST(MqttDiscovery, EveryConfigurationHasTheKeysItsComponentRequires) {
    for (const bool writable : {false, true}) {
        for (const Point point : {Point::input, Point::output}) {
            for (int number = 1; number <= mqtt::kPoints; ++number) {
                Message message{};
                ASSERT_TRUE(mqtt::discovery_message(names(writable), point, number, &message));
                const std::string topic = message.topic;
                const std::string what = topic + (writable ? " writable" : " read-only");
                const Component *component = nullptr;
                for (const Component &c : kComponents) {
                    // The slashes on both sides make the name match a whole topic level, not part
                    // of one.
                    if (topic.find(std::string("/") + c.name + "/") != std::string::npos) {
                        component = &c;
                    }
                }
                ASSERT_NE(component, nullptr) << what;
                EXPECT_STREQ(component->name, mqtt::component_of(names(writable), point)) << what;
                const JsonKeys keys(payload(message));
                ASSERT_TRUE(keys.ok()) << what << ": " << payload(message);
                for (const std::string &key : component->required) {
                    EXPECT_TRUE(keys.has(key)) << what << " lacks " << key;
                }
            }
        }
    }
    // Fixed expectations for the mapping itself. The loop only shows that the topic and
    // component_of agree, which would still hold if both chose the wrong component.
    EXPECT_STREQ(mqtt::component_of(names(false), Point::output), "binary_sensor");
    EXPECT_STREQ(mqtt::component_of(names(true), Point::output), "switch");
    EXPECT_STREQ(mqtt::component_of(names(true), Point::input), "binary_sensor");
}

TEST(MqttDiscovery, ThePrefixIsEscapedInJsonAndTheDiscoveryPrefixUsed) {
    Names odd = names(false, "site \"A\"\\\x01");
    odd.discovery_prefix = "ha";
    Message message{};
    ASSERT_TRUE(mqtt::discovery_message(odd, Point::input, 1, &message));
    EXPECT_STREQ(message.topic, "ha/binary_sensor/plc7/input1/config");
    EXPECT_NE(payload(message).find(R"("state_topic":"site \"A\"\\\u0001/input/1")"),
              std::string::npos)
        << payload(message);
}

TEST(MqttDiscovery, TheLongestPrefixFitsEvenWhenEveryCharacterIsEscaped) {
    const std::string prefix(mqtt::kMaxPrefixSize, '\x01');
    const std::string id(mqtt::kMaxIdSize, 'x');
    Names longest = names(true, prefix.c_str());
    longest.id = id.c_str();
    longest.discovery_prefix = prefix.c_str();
    Message message{};
    EXPECT_TRUE(mqtt::discovery_message(longest, Point::output, 4, &message));
    EXPECT_TRUE(mqtt::error_message(longest, Point::output, 4, "", &message));
}

// An accepted command has an empty why. An ignored one has output and pulse_ms at 0 and gives its
// reason in why.
struct Received {
    const char *name;
    bool writable;
    const char *topic;
    // A std::string so that a row can carry a NUL byte and its true length.
    std::string payload;
    bool retained;
    Action action;
    int output;
    unsigned long pulse_ms;
    std::string why;
};

void PrintTo(const Received &c, std::ostream *os) {
    *os << c.name;
}

class MqttCommands : public testing::TestWithParam<Received> {};

TEST_P(MqttCommands, DecidedFromTopicRetainFlagAndPayload) {
    const Received &c = GetParam();
    // The payload goes in as pointer and length, as MQTT payloads have no terminator.
    const mqtt::Command command = mqtt::decide_command(names(c.writable), c.topic, c.payload.data(),
                                                       c.payload.size(), c.retained);
    EXPECT_EQ(command.action, c.action);
    EXPECT_EQ(command.output, c.output);
    EXPECT_EQ(command.pulse_ms, c.pulse_ms);
    EXPECT_EQ(std::string(command.why), c.why);
}

const char *const kSet2 = "lineio/plc7/output/2/set";
// This and kBadPayload must be defined before kReceived, which copies them while it is
// initialized.
const std::string kNotTopic = "not a command topic";
const std::string kBadPayload = "not ON, OFF or PULSE <ms> (1 to 3600000)";

// Most refused rows change one detail of an accepted one. The pulse limits are tried from both
// sides: 3600000 passes, 3600001 and 0 do not. The 20-digit pulse exceeds 64 bits and must be
// refused, not wrapped into range. In nul_after the explicit length 3 keeps the NUL; without it
// the string would be a valid "ON". In prefix_longer, plc77 begins with the right prefix, but no
// slash follows it.
const Received kReceived[] = {
    {"on", true, kSet2, "ON", false, Action::on, 2, 0, ""},
    {"off", true, "lineio/plc7/output/4/set", "OFF", false, Action::off, 4, 0, ""},
    {"pulse", true, "lineio/plc7/output/1/set", "PULSE 250", false, Action::pulse, 1, 250, ""},
    {"pulse_longest", true, kSet2, "PULSE 3600000", false, Action::pulse, 2, 3600000, ""},
    {"read_only", false, kSet2, "ON", false, Action::ignore, 0, 0,
     "read-only: start with --writable to drive outputs"},
    {"retained", true, kSet2, "ON", true, Action::ignore, 0, 0,
     "a retained message is never a command"},
    {"lower_case", true, kSet2, "on", false, Action::ignore, 0, 0, kBadPayload},
    {"newline", true, kSet2, "ON\n", false, Action::ignore, 0, 0, kBadPayload},
    {"nul_after", true, kSet2, std::string("ON\0", 3), false, Action::ignore, 0, 0, kBadPayload},
    {"empty", true, kSet2, "", false, Action::ignore, 0, 0, kBadPayload},
    {"pulse_0", true, kSet2, "PULSE 0", false, Action::ignore, 0, 0, kBadPayload},
    {"pulse_too_long", true, kSet2, "PULSE 3600001", false, Action::ignore, 0, 0, kBadPayload},
    {"pulse_no_ms", true, kSet2, "PULSE", false, Action::ignore, 0, 0, kBadPayload},
    {"pulse_two_spaces", true, kSet2, "PULSE  5", false, Action::ignore, 0, 0, kBadPayload},
    {"pulse_sign", true, kSet2, "PULSE +5", false, Action::ignore, 0, 0, kBadPayload},
    {"pulse_unit", true, kSet2, "PULSE 5ms", false, Action::ignore, 0, 0, kBadPayload},
    {"pulse_huge", true, kSet2, "PULSE 99999999999999999999", false, Action::ignore, 0, 0,
     kBadPayload},
    {"output_0", true, "lineio/plc7/output/0/set", "ON", false, Action::ignore, 0, 0, kNotTopic},
    {"output_5", true, "lineio/plc7/output/5/set", "ON", false, Action::ignore, 0, 0, kNotTopic},
    {"output_12", true, "lineio/plc7/output/12/set", "ON", false, Action::ignore, 0, 0, kNotTopic},
    {"input", true, "lineio/plc7/input/1/set", "ON", false, Action::ignore, 0, 0, kNotTopic},
    {"state_topic", true, "lineio/plc7/output/1", "ON", false, Action::ignore, 0, 0, kNotTopic},
    {"longer", true, "lineio/plc7/output/1/set/x", "ON", false, Action::ignore, 0, 0, kNotTopic},
    {"other_prefix", true, "lineio/plc8/output/1/set", "ON", false, Action::ignore, 0, 0,
     kNotTopic},
    {"prefix_longer", true, "lineio/plc77/output/1/set", "ON", false, Action::ignore, 0, 0,
     kNotTopic},
};

INSTANTIATE_TEST_SUITE_P(Table, MqttCommands, testing::ValuesIn(kReceived), CaseName());

// Topic and payload must both match in full. The last argument is the payload's length, so
// "online" with a newline counts 7 bytes and is refused although its first 6 match.
TEST(MqttDiscovery, HomeAssistantOnlineAsksForTheConfigurationsAgain) {
    const Names ha = names();
    EXPECT_TRUE(mqtt::asks_for_discovery(ha, "homeassistant/status", "online", 6));
    EXPECT_FALSE(mqtt::asks_for_discovery(ha, "homeassistant/status", "offline", 7));
    EXPECT_FALSE(mqtt::asks_for_discovery(ha, "homeassistant/status", "online\n", 7));
    EXPECT_FALSE(mqtt::asks_for_discovery(ha, "homeassistant/statusx", "online", 6));
    EXPECT_FALSE(mqtt::asks_for_discovery(ha, "homeassistant", "online", 6));
}

TEST(MqttLog, ReceivedBytesArePrintableAndCut) {
    // Room for 11 characters and the terminator.
    char out[12];
    mqtt::printable("ON", 2, out, sizeof out);
    EXPECT_STREQ(out, "ON");
    // The newline, the byte 0x80 and the escape character each become one question mark, so the
    // length is unchanged.
    mqtt::printable("a\nb\x80\x1b", 5, out, sizeof out);
    EXPECT_STREQ(out, "a?b??");
    // Sixteen characters do not fit, so the first 8 are kept and three dots fill the 11 available
    // places.
    mqtt::printable("0123456789abcdef", 16, out, sizeof out);
    EXPECT_STREQ(out, "01234567...");
    // The buffer still holds the cut text, so this passes only if empty input writes a terminator
    // too.
    mqtt::printable("", 0, out, sizeof out);
    EXPECT_STREQ(out, "");
}

} // namespace
