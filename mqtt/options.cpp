/*
 * Reads the bridge's settings into a Config, checks them, fills in defaults and can print the
 * result. parse_options lets the shared reader call take_one for each option; that notes which
 * kind of option it was and passes the value on through take_option to take_text or take_hold.
 * Rules that span several options wait until all are read, in parse_options and take_defaults, so
 * the order on the command line does not matter to them. print_settings walks the same option
 * table in the other direction, with tell and tell_text fetching each value from the Config.
 */
#include "options.h"

#include "common/config.h"
#include "common/number.h"
#include "dio.h"

#include <cstdio>
#include <cstring>
#include <mosquitto.h>

namespace mqtt {

namespace {

// Numbered from 256 so that no value can collide with the character codes 'h' and 'V' that the
// table uses for --help and --version.
enum Option : int {
    kHost = 256,
    kPort,
    kId,
    kPrefix,
    kCredentials,
    kCafile,
    kCapath,
    kCert,
    kKey,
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

// Drives both reading and printing. A new option needs an entry here, a case in take_option or
// take_text, and one in tell or tell_text; without the reading case it ends in take_text's default
// and is refused. The all-zero entry marks the end.
constexpr option kLongOptions[] = {
    {"host", required_argument, nullptr, kHost},
    {"port", required_argument, nullptr, kPort},
    {"id", required_argument, nullptr, kId},
    {"prefix", required_argument, nullptr, kPrefix},
    {"credentials", required_argument, nullptr, kCredentials},
    {"cafile", required_argument, nullptr, kCafile},
    {"capath", required_argument, nullptr, kCapath},
    {"cert", required_argument, nullptr, kCert},
    {"key", required_argument, nullptr, kKey},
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

// The id becomes a single topic level and is put into the discovery JSON unescaped, so '/', the
// wildcards, quotes and backslashes must stay out. The explicit ranges do not depend on the
// locale.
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
    // The size test comes first: it makes text[size - 1] valid for the final slash and keeps the
    // cast to int in range.
    return size > 0 && size <= kMaxPrefixSize && text[0] != '$' &&
           std::strpbrk(text, "+#") == nullptr && text[size - 1] != '/' &&
           mosquitto_validate_utf8(text, static_cast<int>(size)) == MOSQ_ERR_SUCCESS;
}

// 0 is allowed as a value of its own and means no hold. With the step of 20 that the refusal text
// names, 60 is accepted and 50 is not.
bool valid_hold(unsigned long ms) {
    return ms == 0 ||
           (ms >= DIO_HOLD_MIN_MS && ms <= DIO_HOLD_MAX_MS && ms % DIO_HOLD_STEP_MS == 0);
}

// Most values are kept as the pointer passed in, so the argument strings must outlive the Config.
// The id and the prefix are copied into arrays instead, because take_defaults may have to compose
// them. Some cases store the value before checking it, so after a refusal the Config is not to be
// used.
bool take_text(Parsed &parsed, int option, const char *argument) {
    Config &config = parsed.config;
    switch (option) {
    case kHost:
        config.host = argument;
        return *argument != '\0' || lineio_refuse(parsed.message, sizeof parsed.message,
                                                  "lineio-mqtt: --host: must not be empty");
    case kId:
        if (!valid_id(argument)) {
            return lineio_refuse(
                parsed.message, sizeof parsed.message,
                "lineio-mqtt: --id '%s': must be 1 to %zu letters, digits, '-' or '_'", argument,
                kMaxIdSize);
        }
        // Cannot cut the text: valid_id has limited it to kMaxIdSize and the array has one byte
        // more. The prefix below follows the same pattern.
        std::snprintf(config.id, sizeof config.id, "%s", argument);
        return true;
    case kPrefix:
        if (!valid_prefix(argument)) {
            return lineio_refuse(
                parsed.message, sizeof parsed.message,
                "lineio-mqtt: --prefix '%s': must be 1 to %zu bytes of UTF-8 without "
                "'+', '#', control characters, a leading '$' or a final '/'",
                argument, kMaxPrefixSize);
        }
        std::snprintf(config.prefix, sizeof config.prefix, "%s", argument);
        return true;
    case kDiscoveryPrefix:
        config.discovery_prefix = argument;
        return valid_prefix(argument) ||
               lineio_refuse(
                   parsed.message, sizeof parsed.message,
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
    case kCert:
        config.cert = argument;
        return true;
    case kKey:
        config.key = argument;
        return *argument != '\0' || lineio_refuse(parsed.message, sizeof parsed.message,
                                                  "lineio-mqtt: --key: must not be empty");
    case kPulseFile:
        config.pulse_file = argument;
        return *argument != '\0' || lineio_refuse(parsed.message, sizeof parsed.message,
                                                  "lineio-mqtt: --pulse-file: must not be empty");
    case kSafeOutputs:
    // Both options fill the same pattern; which of them was given is remembered only in Reading,
    // by take_one.
    case kApplySafeOutputs:
        return lineio::parse_pattern(argument, &config.safe_outputs) ||
               lineio_refuse(parsed.message, sizeof parsed.message, "lineio-mqtt: %s '%s': %s",
                             option == kSafeOutputs ? "--safe-outputs" : "--apply-safe-outputs",
                             argument, lineio::kPatternRule);
    default:
        return false;
    }
}

bool take_hold(Parsed &parsed, const char *text) {
    uint64_t ms = 0;
    // The reader checks only the outer range from 0 to the maximum. The gap between 0 and the
    // shortest hold, and the step, are left to valid_hold, which is reached only when a number was
    // read.
    const lineio_reading read = lineio_read_number(text, {0, DIO_HOLD_MAX_MS, nullptr}, &ms);
    if (read != LINEIO_READ || !valid_hold(ms)) {
        lineio_refusal(parsed.message, sizeof parsed.message, "lineio-mqtt", "--hold-ms", text,
                       read, "0, or 40 to 3600000 in steps of 20");
        return false;
    }
    parsed.config.hold_ms = static_cast<unsigned long>(ms);
    return true;
}

bool take_option(Parsed &parsed, int option, const char *argument) {
    Config &config = parsed.config;
    uint64_t value = 0;
    switch (option) {
    case kPort:
        // The range starts at 1, so 0 in the Config still means that no port was given, and
        // take_defaults can choose one. It also makes the cast to int lossless. --offline-safe
        // starts at 1 for the same reason, with 0 standing for off.
        if (!lineio_take_number("lineio-mqtt", "--port", argument, {1, 65535, nullptr}, &value,
                                parsed.message, sizeof parsed.message)) {
            return false;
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
        return take_hold(parsed, argument);
    case kPollInterval:
        if (!lineio_take_period("lineio-mqtt", "--poll-interval", argument,
                                {kMinPollIntervalUs, kMaxPollIntervalUs, nullptr}, &value,
                                parsed.message, sizeof parsed.message)) {
            return false;
        }
        config.poll_interval_us = static_cast<unsigned long>(value);
        return true;
    case kOfflineSafe:
        if (!lineio_take_number("lineio-mqtt", "--offline-safe", argument,
                                {1, kMaxOfflineSafeSeconds, "seconds"}, &value, parsed.message,
                                sizeof parsed.message)) {
            return false;
        }
        config.offline_safe_s = static_cast<int>(value);
        return true;
    default:
        return take_text(parsed, option, argument);
    }
}

// The options read so far: --apply-safe-outputs takes none but --pulse-file.
struct Reading {
    Parsed *parsed;
    bool apply_only;
    bool bridging_options;
};

// Only takes note of a forbidden combination and leaves the verdict to parse_options, as the
// conflicting option may come before or after. --pulse-file sets neither flag, since it goes with
// both ways of running.
bool take_one(void *context, int option, const char *argument) {
    Reading &reading = *static_cast<Reading *>(context);
    reading.apply_only = reading.apply_only || option == kApplySafeOutputs;
    reading.bridging_options =
        reading.bridging_options || (option != kApplySafeOutputs && option != kPulseFile);
    return take_option(*reading.parsed, option, argument);
}

// Fills in the id from the host name and the prefix from the id.
bool take_defaults(Parsed &parsed, const char *host_name) {
    Config &config = parsed.config;
    // A link watchdog must have something to apply.
    if (config.offline_safe_s != 0 && !config.safe_outputs.given()) {
        return lineio_refuse(parsed.message, sizeof parsed.message,
                             "lineio-mqtt: --offline-safe needs --safe-outputs");
    }
    // True when exactly one of the two is given; the message then names the one that lacks its
    // partner.
    if ((config.cert == nullptr) != (config.key == nullptr)) {
        return lineio_refuse(parsed.message, sizeof parsed.message, "lineio-mqtt: %s",
                             config.cert != nullptr ? "--cert needs --key" : "--key needs --cert");
    }
    // A certificate goes only over TLS, which these turn on.
    if (config.cert != nullptr && config.cafile == nullptr && config.capath == nullptr) {
        return lineio_refuse(parsed.message, sizeof parsed.message,
                             "lineio-mqtt: --cert and --key need --cafile or --capath");
    }
    if (config.id[0] == '\0') {
        // Holds one character more than an id may have. A host label that is too long therefore
        // arrives with 65 characters and valid_id refuses it, where a buffer of the exact size
        // would cut it to 64 and let a shortened name through.
        char label[kMaxIdSize + 2] = {};
        // Takes the name up to its first dot, or all of it when there is none: "plant-a.local"
        // gives the id "plant-a" and, further down, the prefix "lineio/plant-a".
        std::snprintf(label, sizeof label, "%.*s", static_cast<int>(std::strcspn(host_name, ".")),
                      host_name);
        if (!valid_id(label)) {
            return lineio_refuse(parsed.message, sizeof parsed.message,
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
        // Either source of CA certificates means TLS, so the port follows from them: 8883 is the
        // registered port for MQTT over TLS, 1883 for plain MQTT.
        config.port = config.cafile != nullptr || config.capath != nullptr ? 8883 : 1883;
    }
    return true;
}

// As --poll-interval reads it, in its largest whole unit.
void tell_period(lineio::SettingLine &line, unsigned long microseconds) {
    char text[32];
    if (microseconds % 1000000 == 0) {
        std::snprintf(text, sizeof text, "%lus", microseconds / 1000000);
    } else if (microseconds % 1000 == 0) {
        std::snprintf(text, sizeof text, "%lums", microseconds / 1000);
    } else {
        std::snprintf(text, sizeof text, "%luus", microseconds);
    }
    line.text(text);
}

void tell_text(lineio::SettingLine &line, const Config &config, int option) {
    switch (option) {
    case kHost:
        line.text(config.host);
        break;
    case kId:
        line.text(config.id);
        break;
    case kPrefix:
        line.text(config.prefix);
        break;
    case kCredentials:
        // Passes on only whether a credentials file was given, not its path.
        line.secret(config.credentials != nullptr);
        break;
    case kCafile:
        line.text(config.cafile);
        break;
    case kCapath:
        line.text(config.capath);
        break;
    case kCert:
        line.text(config.cert);
        break;
    case kKey:
        line.text(config.key);
        break;
    case kDiscoveryPrefix:
        line.text(config.discovery_prefix);
        break;
    case kSafeOutputs:
        // The pattern's text is used only if a pattern was given; otherwise a null pointer goes
        // on, as it does for the other optional settings left out.
        line.text(config.safe_outputs.given() ? config.safe_outputs.text : nullptr);
        break;
    case kPulseFile:
        line.text(config.pulse_file);
        break;
    default:
        break;
    }
}

void tell(lineio::SettingLine &line, const void *context, int option) {
    const Config &config = *static_cast<const Config *>(context);
    switch (option) {
    case kPort:
        line.number(config.port);
        break;
    case kWritable:
        line.flag(config.writable);
        break;
    case kNoDiscovery:
        // The option is the negative of the field, so the value is turned round to print what
        // --no-discovery itself would say.
        line.flag(!config.discovery);
        break;
    case kHold:
        line.number(static_cast<long long>(config.hold_ms));
        break;
    case kPollInterval:
        tell_period(line,
                    config.poll_interval_us != 0 ? config.poll_interval_us : DIO_POLL_INTERVAL_US);
        break;
    case kOfflineSafe:
        config.offline_safe_s == 0 ? line.not_set() : line.number(config.offline_safe_s);
        break;
    default:
        // Options that have no case in either function, such as --help or --apply-safe-outputs,
        // end in tell_text's default and leave the line untouched.
        tell_text(line, config, option);
        break;
    }
}

} // namespace

// The result points into the Config, including its id and prefix arrays, and owns nothing. The
// Config must stay alive and in place as long as the Names are used, so a temporary must not be
// passed.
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
    Reading reading{&parsed, false, false};
    lineio::Sources sources;
    // The cast relies on the first four Decision values being defined from the shared
    // LINEIO_DECISION constants; the two further ones are set only below.
    parsed.decision = static_cast<Decision>(
        lineio::read_settings(argc, argv, kLongOptions, "lineio-mqtt", take_one, &reading,
                              parsed.message, sizeof parsed.message, &sources));
    if (parsed.decision != Decision::run) {
        return parsed;
    }
    // Settled before take_defaults, so applying safe outputs does not depend on a host name that
    // makes a valid id. A configuration file or a request to check one counts as another option
    // here.
    if (reading.apply_only) {
        const bool others = reading.bridging_options || sources.config != nullptr || sources.check;
        parsed.decision =
            others ? (lineio_refuse(parsed.message, sizeof parsed.message,
                                    "lineio-mqtt: --apply-safe-outputs takes no other option but "
                                    "--pulse-file"),
                      Decision::usage_error)
                   : Decision::apply_safe_outputs;
        return parsed;
    }
    if (!take_defaults(parsed, host_name)) {
        parsed.decision = Decision::usage_error;
    } else if (sources.check) {
        parsed.decision = Decision::check_config;
    }
    return parsed;
}

int print_settings(const Config &config, std::FILE *out) {
    return lineio::print_settings(out, kLongOptions, tell, &config);
}

} // namespace mqtt
