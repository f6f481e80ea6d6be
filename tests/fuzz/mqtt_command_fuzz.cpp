// The MQTT bridge's decision on any received message: the first byte picks
// the configuration, the rest splits at the first NUL into topic and payload.
// Whatever arrives, only a live message on a command topic of a writable
// bridge drives an output, and only outputs 1..4 for at most an hour.
#include "mapping.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    mqtt::Names names;
    names.id = "fuzz";
    names.prefix = (data[0] & 4U) != 0 ? "lineio/fuzz" : "a";
    names.writable = (data[0] & 1U) != 0;
    const bool retained = (data[0] & 2U) != 0;
    const auto *rest = reinterpret_cast<const char *>(data + 1);
    const std::size_t rest_size = size - 1;
    const auto *nul = static_cast<const char *>(std::memchr(rest, '\0', rest_size));
    const std::size_t topic_size =
        nul != nullptr ? static_cast<std::size_t>(nul - rest) : rest_size;
    const std::string topic(rest, topic_size);
    const char *payload = nul != nullptr ? nul + 1 : rest + rest_size;
    const std::size_t payload_size = rest_size - topic_size - (nul != nullptr ? 1 : 0);

    const mqtt::Command command =
        mqtt::decide_command(names, topic.c_str(), payload, payload_size, retained);
    if (command.action == mqtt::Action::ignore) {
        check(command.why != nullptr && command.why[0] != '\0');
    } else {
        check(names.writable && !retained);
        check(command.output >= 1 && command.output <= mqtt::kPoints);
        const std::string expected =
            std::string(names.prefix) + "/output/" + std::to_string(command.output) + "/set";
        check(topic == expected);
        check(command.action != mqtt::Action::pulse ||
              (command.pulse_ms >= 1 && command.pulse_ms <= mqtt::kMaxPulseMs));
    }
    mqtt::asks_for_discovery(names, topic.c_str(), payload, payload_size);
    char shown[48];
    mqtt::printable(payload, payload_size, shown, sizeof shown);
    check(std::strlen(shown) < sizeof shown);
    for (const char *at = shown; *at != '\0'; ++at) {
        check(*at >= 0x20 && *at < 0x7f);
    }
    return 0;
}
