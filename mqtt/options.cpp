#include "options.h"

#include "dio.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <mosquitto.h>

namespace mqtt {

namespace {

enum Option : int {
    kHost = 256,
    kPort,
    kId,
    kPrefix,
    kCredentials,
    kCafile,
    kCapath,
    kWritable,
    kNoDiscovery,
    kDiscoveryPrefix,
    kHold,
    kPollInterval,
    kSafeOutputs,
    kApplySafeOutputs,
    kOfflineSafe,
    kPulseFile,
};

constexpr option kLongOptions[] = {
    {"host", required_argument, nullptr, kHost},
    {"port", required_argument, nullptr, kPort},
    {"id", required_argument, nullptr, kId},
    {"prefix", required_argument, nullptr, kPrefix},
    {"credentials", required_argument, nullptr, kCredentials},
    {"cafile", required_argument, nullptr, kCafile},
    {"capath", required_argument, nullptr, kCapath},
    {"writable", no_argument, nullptr, kWritable},
    {"no-discovery", no_argument, nullptr, kNoDiscovery},
    {"discovery-prefix", required_argument, nullptr, kDiscoveryPrefix},
    {"hold-ms", required_argument, nullptr, kHold},
    {"poll-interval", required_argument, nullptr, kPollInterval},
    {"safe-outputs", required_argument, nullptr, kSafeOutputs},
    {"apply-safe-outputs", required_argument, nullptr, kApplySafeOutputs},
    {"offline-safe", required_argument, nullptr, kOfflineSafe},
    {"pulse-file", required_argument, nullptr, kPulseFile},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

__attribute__((format(printf, 2, 3))) bool refuse(Parsed &parsed, const char *format, ...) {
    parsed.decision = Decision::usage_error;
    va_list args;
    va_start(args, format);
    std::vsnprintf(parsed.message, sizeof parsed.message, format, args);
    va_end(args);
    return false;
}

// A whole decimal number from `low` to `high`, digits only.
bool number(const char *text, unsigned long low, unsigned long high, unsigned long *value) {
    if (*text == '\0' || std::strlen(text) > 9) {
        return false;
    }
    unsigned long result = 0;
    for (const char *at = text; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9') {
            return false;
        }
        result = result * 10 + static_cast<unsigned long>(*at - '0');
    }
    if (result < low || result > high) {
        return false;
    }
    *value = result;
    return true;
}

bool valid_id(const char *text) {
    const std::size_t size = std::strlen(text);
    if (size == 0 || size > kMaxIdSize) {
        return false;
    }
    for (const char *at = text; *at != '\0'; ++at) {
        const bool letter = (*at >= 'a' && *at <= 'z') || (*at >= 'A' && *at <= 'Z');
        const bool digit = *at >= '0' && *at <= '9';
        if (!letter && !digit && *at != '-' && *at != '_') {
            return false;
        }
    }
    return true;
}

// A topic the bridge puts its own levels under: no wildcard, no empty level
// at either end, short enough for every topic built on it, and UTF-8
// without control characters, as the broker takes topics. A leading '$'
// names the broker's own topics, where clients may not publish.
bool valid_prefix(const char *text) {
    const std::size_t size = std::strlen(text);
    return size > 0 && size <= kMaxPrefixSize && text[0] != '$' &&
           std::strpbrk(text, "+#") == nullptr && text[size - 1] != '/' &&
           mosquitto_validate_utf8(text, static_cast<int>(size)) == MOSQ_ERR_SUCCESS;
}

bool valid_hold(unsigned long ms) {
    return ms == 0 ||
           (ms >= DIO_HOLD_MIN_MS && ms <= DIO_HOLD_MAX_MS && ms % DIO_HOLD_STEP_MS == 0);
}

bool take_text(Parsed &parsed, int option, const char *argument) {
    Config &config = parsed.config;
    switch (option) {
    case kHost:
        config.host = argument;
        return *argument != '\0' || refuse(parsed, "lineio-mqtt: --host: must not be empty");
    case kId:
        if (!valid_id(argument)) {
            return refuse(parsed,
                          "lineio-mqtt: --id '%s': must be 1 to %zu letters, digits, '-' or '_'",
                          argument, kMaxIdSize);
        }
        std::snprintf(config.id, sizeof config.id, "%s", argument);
        return true;
    case kPrefix:
        if (!valid_prefix(argument)) {
            return refuse(parsed,
                          "lineio-mqtt: --prefix '%s': must be 1 to %zu bytes of UTF-8 without "
                          "'+', '#', control characters, a leading '$' or a final '/'",
                          argument, kMaxPrefixSize);
        }
        std::snprintf(config.prefix, sizeof config.prefix, "%s", argument);
        return true;
    case kDiscoveryPrefix:
        config.discovery_prefix = argument;
        return valid_prefix(argument) ||
               refuse(
                   parsed,
                   "lineio-mqtt: --discovery-prefix '%s': must be 1 to %zu bytes of UTF-8 without "
                   "'+', '#', control characters, a leading '$' or a final '/'",
                   argument, kMaxPrefixSize);
    case kCredentials:
        config.credentials = argument;
        return true;
    case kCafile:
        config.cafile = argument;
        return true;
    case kCapath:
        config.capath = argument;
        return true;
    case kPulseFile:
        config.pulse_file = argument;
        return *argument != '\0' || refuse(parsed, "lineio-mqtt: --pulse-file: must not be empty");
    case kSafeOutputs:
    case kApplySafeOutputs:
        return lineio::parse_pattern(argument, &config.safe_outputs) ||
               refuse(parsed, "lineio-mqtt: %s '%s': %s",
                      option == kSafeOutputs ? "--safe-outputs" : "--apply-safe-outputs", argument,
                      lineio::kPatternRule);
    default:
        return false;
    }
}

bool take_option(Parsed &parsed, int option, const char *argument) {
    Config &config = parsed.config;
    unsigned long value = 0;
    switch (option) {
    case kPort:
        if (!number(argument, 1, 65535, &value)) {
            return refuse(parsed, "lineio-mqtt: --port '%s': must be 1 to 65535", argument);
        }
        config.port = static_cast<int>(value);
        return true;
    case kWritable:
        config.writable = true;
        return true;
    case kNoDiscovery:
        config.discovery = false;
        return true;
    case kHold:
        if (!number(argument, 0, DIO_HOLD_MAX_MS, &value) || !valid_hold(value)) {
            return refuse(parsed,
                          "lineio-mqtt: --hold-ms '%s': must be 0, or 40 to 3600000 in steps of 20",
                          argument);
        }
        config.hold_ms = value;
        return true;
    case kPollInterval:
        if (!parse_period(argument, &value) || value < kMinPollIntervalUs ||
            value > kMaxPollIntervalUs) {
            return refuse(parsed,
                          "lineio-mqtt: --poll-interval '%s': must be 100us to 1s: a whole number "
                          "with us, ms or s (a bare number is milliseconds)",
                          argument);
        }
        config.poll_interval_us = value;
        return true;
    case kOfflineSafe:
        if (!number(argument, 1, kMaxOfflineSafeSeconds, &value)) {
            return refuse(parsed, "lineio-mqtt: --offline-safe '%s': must be 1 to %d seconds",
                          argument, kMaxOfflineSafeSeconds);
        }
        config.offline_safe_s = static_cast<int>(value);
        return true;
    default:
        return take_text(parsed, option, argument);
    }
}

// Fills in the id from the host name and the prefix from the id.
bool take_defaults(Parsed &parsed, const char *host_name) {
    Config &config = parsed.config;
    // A link watchdog must have something to apply.
    if (config.offline_safe_s != 0 && !config.safe_outputs.given()) {
        return refuse(parsed, "lineio-mqtt: --offline-safe needs --safe-outputs");
    }
    if (config.id[0] == '\0') {
        char label[kMaxIdSize + 2] = {};
        std::snprintf(label, sizeof label, "%.*s", static_cast<int>(std::strcspn(host_name, ".")),
                      host_name);
        if (!valid_id(label)) {
            return refuse(parsed,
                          "lineio-mqtt: the host name '%s' is not an id: give one with --id "
                          "(letters, digits, '-' and '_')",
                          host_name);
        }
        std::snprintf(config.id, sizeof config.id, "%s", label);
    }
    if (config.prefix[0] == '\0') {
        std::snprintf(config.prefix, sizeof config.prefix, "lineio/%s", config.id);
    }
    if (config.port == 0) {
        config.port = config.cafile != nullptr || config.capath != nullptr ? 8883 : 1883;
    }
    return true;
}

} // namespace

bool parse_period(const char *text, unsigned long *microseconds) {
    const std::size_t digits = std::strspn(text, "0123456789");
    if (digits == 0 || digits > 7) {
        return false;
    }
    unsigned long value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    }
    const char *unit = text + digits;
    if (std::strcmp(unit, "us") == 0) {
        *microseconds = value;
    } else if (std::strcmp(unit, "ms") == 0 || *unit == '\0') {
        *microseconds = value * 1000UL;
    } else if (std::strcmp(unit, "s") == 0) {
        *microseconds = value * 1000000UL;
    } else {
        return false;
    }
    return true;
}

Names names_of(const Config &config) {
    Names names;
    names.id = config.id;
    names.prefix = config.prefix;
    names.discovery_prefix = config.discovery_prefix;
    names.writable = config.writable;
    names.hold_ms = config.hold_ms;
    return names;
}

Parsed parse_options(int argc, char **argv, const char *host_name) {
    Parsed parsed;
    optind = 0;
    opterr = 0;
    bool apply_only = false;
    bool bridging_options = false;
    for (int option; (option = getopt_long(argc, argv, ":hV", kLongOptions, nullptr)) != -1;) {
        apply_only = apply_only || option == kApplySafeOutputs;
        bridging_options =
            bridging_options || (option != kApplySafeOutputs && option != kPulseFile);
        const char *typed = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        if (option == 'h' || option == 'V') {
            parsed.decision = option == 'h' ? Decision::help : Decision::version;
            return parsed;
        }
        if (option == ':') {
            refuse(parsed, "lineio-mqtt: option '%s' needs an argument", typed);
            return parsed;
        }
        if (option == '?') {
            refuse(parsed, "lineio-mqtt: unknown option '%s'", typed);
            return parsed;
        }
        if (!take_option(parsed, option, optarg)) {
            return parsed;
        }
    }
    if (optind < argc) {
        refuse(parsed, "lineio-mqtt: unexpected argument '%s'", argv[optind]);
        return parsed;
    }
    if (apply_only) {
        if (bridging_options) {
            refuse(parsed,
                   "lineio-mqtt: --apply-safe-outputs takes no other option but --pulse-file");
        } else {
            parsed.decision = Decision::apply_safe_outputs;
        }
        return parsed;
    }
    if (take_defaults(parsed, host_name)) {
        parsed.decision = Decision::run;
    }
    return parsed;
}

} // namespace mqtt
