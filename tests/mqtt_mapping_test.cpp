// lineio-mqtt's messages as pure functions: every topic and payload it
// publishes, and what it makes of every message it receives, as tables.
#include "case_name.h"
#include "mapping.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using mqtt::Action;
using mqtt::Message;
using mqtt::Names;
using mqtt::Point;

Names names(bool writable = false, const char *prefix = "lineio/plc7") {
    Names result;
    result.id = "plc7";
    result.prefix = prefix;
    result.writable = writable;
    return result;
}

std::string payload(const Message &message) {
    return {message.payload, message.payload_size};
}

struct Built {
    const char *name;
    bool (*build)(Message *out);
    std::string topic;
    std::string payload;
    bool retain;
};

void PrintTo(const Built &c, std::ostream *os) {
    *os << c.name;
}

class MqttMessages : public testing::TestWithParam<Built> {};

TEST_P(MqttMessages, TopicPayloadAndRetainFlag) {
    const Built &c = GetParam();
    Message message{};
    ASSERT_TRUE(c.build(&message));
    EXPECT_EQ(std::string(message.topic), c.topic);
    EXPECT_EQ(payload(message), c.payload);
    EXPECT_EQ(message.retain, c.retain);
}

Names held() {
    Names result = names();
    result.hold_ms = 500;
    return result;
}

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

TEST(MqttMessages, PointsOutsideOneToFourAreRefused) {
    Message message{};
    EXPECT_FALSE(mqtt::state_message(names(), Point::input, 0, 1, &message));
    EXPECT_FALSE(mqtt::state_message(names(), Point::output, 5, 1, &message));
    EXPECT_FALSE(mqtt::event_message(names(), {5, 1, 0}, &message));
}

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

TEST(MqttDiscovery, ASwitchPerOutputWithACommandTopicOnlyWhenWritable) {
    Message message{};
    ASSERT_TRUE(mqtt::discovery_message(names(true), Point::output, 3, &message));
    EXPECT_STREQ(message.topic, "homeassistant/switch/plc7/output3/config");
    const std::string head = R"({"name":"Output 3","unique_id":"lineio_plc7_output3",)"
                             R"("state_topic":"lineio/plc7/output/3",)";
    const std::string tail = R"("payload_on":"ON","payload_off":"OFF","state_on":"ON",)"
                             R"("state_off":"OFF",)" +
                             kDevice;
    EXPECT_EQ(payload(message), head + R"("command_topic":"lineio/plc7/output/3/set",)" + tail);
    ASSERT_TRUE(mqtt::discovery_message(names(false), Point::output, 3, &message));
    EXPECT_EQ(payload(message), head + tail);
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

struct Received {
    const char *name;
    bool writable;
    const char *topic;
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
    const mqtt::Command command = mqtt::decide_command(names(c.writable), c.topic, c.payload.data(),
                                                       c.payload.size(), c.retained);
    EXPECT_EQ(command.action, c.action);
    EXPECT_EQ(command.output, c.output);
    EXPECT_EQ(command.pulse_ms, c.pulse_ms);
    EXPECT_EQ(std::string(command.why), c.why);
}

const char *const kSet2 = "lineio/plc7/output/2/set";
const std::string kNotTopic = "not a command topic";
const std::string kBadPayload = "not ON, OFF or PULSE <ms> (1 to 3600000)";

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

TEST(MqttDiscovery, HomeAssistantOnlineAsksForTheConfigurationsAgain) {
    const Names ha = names();
    EXPECT_TRUE(mqtt::asks_for_discovery(ha, "homeassistant/status", "online", 6));
    EXPECT_FALSE(mqtt::asks_for_discovery(ha, "homeassistant/status", "offline", 7));
    EXPECT_FALSE(mqtt::asks_for_discovery(ha, "homeassistant/status", "online\n", 7));
    EXPECT_FALSE(mqtt::asks_for_discovery(ha, "homeassistant/statusx", "online", 6));
    EXPECT_FALSE(mqtt::asks_for_discovery(ha, "homeassistant", "online", 6));
}

TEST(MqttLog, ReceivedBytesArePrintableAndCut) {
    char out[12];
    mqtt::printable("ON", 2, out, sizeof out);
    EXPECT_STREQ(out, "ON");
    mqtt::printable("a\nb\x80\x1b", 5, out, sizeof out);
    EXPECT_STREQ(out, "a?b??");
    mqtt::printable("0123456789abcdef", 16, out, sizeof out);
    EXPECT_STREQ(out, "01234567...");
    mqtt::printable("", 0, out, sizeof out);
    EXPECT_STREQ(out, "");
}

} // namespace
