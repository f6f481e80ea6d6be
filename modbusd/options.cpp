/*
 * Turns the command line and an optional TOML file into one checked Config and a decision on what
 * main does next. Reading and deciding are separate passes: take_one stores options one at a time
 * in whatever order they come, and decide then applies the rules that span several options and
 * fills in defaults that depend on others. Printing runs the other way, from a Config back to
 * settings, over the same option table. A refusal travels as a false return with its text in
 * Parsed::message.
 */
#include "options.h"

#include "watchdog.h"

#include "common/config.h"
#include "common/number.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace modbusd {

namespace {

// Values start at 256 so that they cannot collide with the character codes 'h' and 'V' in the
// table below. The order matters too: take_one treats anything greater than kRtu as a bus option
// that needs --rtu, so a new bus option goes after kRtu and any other goes before it.
enum Option : int {
    kListen = 256,
    kPort,
    kWritable,
    kAllow,
    kMaxClients,
    kIdle,
    kUnit,
    kFrame,
    kSafeOutputs,
    kWatchdog,
    kApplySafeOutputs,
    kRtu,
    kRtuBaud,
    kRtuFraming,
    kRtuInterface,
    kRtuTimeout,
    kRtuRetries,
    kRtuUnits,
    kRtuMaxWait,
    kAnswerBroadcasts,
};

// Used for reading, for printing and for finding an option's name in take_one. A new row needs a
// case in take_option or take_rtu_option, and one in tell or tell_rtu if it is a setting to print.
// The row of nulls marks the end.
constexpr option kLongOptions[] = {
    {"listen", required_argument, nullptr, kListen},
    {"port", required_argument, nullptr, kPort},
    {"writable", no_argument, nullptr, kWritable},
    {"allow", required_argument, nullptr, kAllow},
    {"max-clients", required_argument, nullptr, kMaxClients},
    {"idle-timeout", required_argument, nullptr, kIdle},
    {"unit-id", required_argument, nullptr, kUnit},
    {"frame-timeout", required_argument, nullptr, kFrame},
    {"safe-outputs", required_argument, nullptr, kSafeOutputs},
    {"watchdog", required_argument, nullptr, kWatchdog},
    {"apply-safe-outputs", required_argument, nullptr, kApplySafeOutputs},
    {"rtu", required_argument, nullptr, kRtu},
    {"rtu-baud", required_argument, nullptr, kRtuBaud},
    {"rtu-framing", required_argument, nullptr, kRtuFraming},
    {"rtu-interface", required_argument, nullptr, kRtuInterface},
    {"rtu-timeout", required_argument, nullptr, kRtuTimeout},
    {"rtu-retries", required_argument, nullptr, kRtuRetries},
    {"rtu-units", required_argument, nullptr, kRtuUnits},
    {"rtu-max-wait", required_argument, nullptr, kRtuMaxWait},
    {"answer-broadcasts", no_argument, nullptr, kAnswerBroadcasts},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Returns false so that a caller can write "parse(...) || refuse(...)" and pass the result
// straight on. During reading, the decision set here is overwritten by the result of read_settings
// in parse_options, so the false return is what reports the refusal; in decide, the decision set
// here stands. A message too long for the buffer is cut short.
__attribute__((format(printf, 2, 3))) bool refuse(Parsed &parsed, const char *format, ...) {
    parsed.decision = Decision::usage_error;
    va_list args;
    va_start(args, format);
    std::vsnprintf(parsed.message, sizeof parsed.message, format, args);
    va_end(args);
    return false;
}

// A whole number in `range` for `option`, refused in the shared words.
bool take_number(Parsed &parsed, const char *option, const char *text, lineio_range range,
                 int *value) {
    // Read into a 64-bit number first, so *value keeps its earlier setting or default when the
    // text is refused.
    uint64_t number = 0;
    const bool taken = lineio_take_number("lineio-modbusd", option, text, range, &number,
                                          parsed.message, sizeof parsed.message);
    *value = taken ? static_cast<int>(number) : *value;
    return taken;
}

bool take_allow(Parsed &parsed, const char *text) {
    Config &config = parsed.config;
    // Tested before parsing, because parse_range writes straight into the next free entry of the
    // array.
    if (config.allow_count == kMaxAllow) {
        return refuse(parsed, "lineio-modbusd: --allow: at most %d ranges", kMaxAllow);
    }
    if (!parse_range(text, &config.allow[static_cast<std::size_t>(config.allow_count)])) {
        return refuse(parsed,
                      "lineio-modbusd: --allow '%s': must be an IPv4 or IPv6 address or range "
                      "such as 192.168.1.0/24 or fd00::/8, with no bits set past the prefix",
                      text);
    }
    // Counted only once the range has parsed, so a refused text never becomes a range in force.
    ++config.allow_count;
    return true;
}

// Both pattern options fill the same field. They cannot overwrite each other in a run that goes
// ahead, because decide refuses --apply-safe-outputs next to any other option.
bool take_pattern(Parsed &parsed, const char *option, const char *text) {
    return parse_pattern(text, &parsed.config.safe_outputs) ||
           refuse(parsed, "lineio-modbusd: %s '%s': %s", option, text, lineio::kPatternRule);
}

// Handles what take_option does not know. Limits that depend on other settings, such as a unit id
// that is also on the bus, are left to decide_units, since the other option may not have been read
// yet.
bool take_rtu_option(Parsed &parsed, int option, const char *argument) {
    Rtu &rtu = parsed.config.rtu;
    switch (option) {
    case kRtu:
        rtu.device = argument;
        return true;
    case kRtuBaud:
        return parse_baud(argument, &rtu.baud) ||
               refuse(parsed,
                      "lineio-modbusd: --rtu-baud '%s': must be a standard rate: 1200, 2400, "
                      "4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800 or 921600",
                      argument);
    case kRtuFraming:
        return parse_framing(argument, rtu) ||
               refuse(parsed, "lineio-modbusd: --rtu-framing '%s': must be 8N1, 8E1, 8O1 or 8N2",
                      argument);
    case kRtuInterface:
        return parse_interface(argument, &rtu.interface) ||
               refuse(parsed,
                      "lineio-modbusd: --rtu-interface '%s': must be rs485-2w, rs485-4w, rs422, "
                      "rs232 or keep",
                      argument);
    case kRtuTimeout:
        return take_number(parsed, "--rtu-timeout", argument, {10, 10000, "milliseconds"},
                           &rtu.timeout_ms);
    case kRtuRetries:
        return take_number(parsed, "--rtu-retries", argument, {0, 5, nullptr}, &rtu.retries);
    case kRtuUnits:
        return parse_units(argument, rtu) ||
               refuse(parsed,
                      "lineio-modbusd: --rtu-units '%s': must be unit ids and ranges from 1 to "
                      "247, as in 1-10,20",
                      argument);
    case kRtuMaxWait:
        return take_number(parsed, "--rtu-max-wait", argument, {10, 600000, "milliseconds"},
                           &rtu.max_wait_ms);
    case kAnswerBroadcasts:
        rtu.answer_broadcasts = true;
        return true;
    // An option that neither switch knows is turned down, with no message written here.
    default:
        return false;
    }
}

// With a bus, the server's own inputs and outputs answer a unit of their own.
bool decide_units(Parsed &parsed, const char *first_rtu_option) {
    Config &config = parsed.config;
    if (!config.rtu.enabled()) {
        return first_rtu_option == nullptr ||
               refuse(parsed, "lineio-modbusd: --%s needs --rtu", first_rtu_option);
    }
    // Filled in before the check below, so the default list counts there too: with --rtu and no
    // --rtu-units, --unit-id 20 is refused, while with --rtu-units 1-10 it is accepted. Unit 0
    // stays out of the list because it is the broadcast.
    if (!config.rtu.units_given) {
        for (int unit = 1; unit <= kMaxBusUnit; ++unit) {
            config.rtu.units[static_cast<std::size_t>(unit)] = true;
        }
    }
    // Negative means that --unit-id was not given, as take_option accepts only 0 to 255.
    const int own = config.policy.unit_id;
    if (own == 0 || config.rtu.routes(own)) {
        return refuse(parsed,
                      "lineio-modbusd: --unit-id %d: %s; the server's own inputs and outputs "
                      "need a unit outside --rtu-units",
                      own, own == 0 ? "the bus's broadcast" : "a unit on the bus");
    }
    // Done only with a bus. Without one the id stays negative, and tell shows it as not set.
    if (own < 0) {
        config.policy.unit_id = kOwnUnit;
    }
    return true;
}

// Unless given: as long as two requests ahead of it can hold the bus, every
// attempt at each running out of time.
void decide_max_wait(Rtu &rtu) {
    // Zero can only mean not given, since the option accepts nothing below 10. With 1 retry and a
    // time-out of 1000 ms the result is 2 x 2 x 1000 = 4000 ms; the largest, 5 retries at 10000
    // ms, is 120000 and fits an int. It has to wait until reading is over, as both factors may
    // still change.
    if (rtu.max_wait_ms == 0) {
        rtu.max_wait_ms = 2 * (rtu.retries + 1) * rtu.timeout_ms;
    }
}

bool take_option(Parsed &parsed, int option, const char *argument) {
    Config &config = parsed.config;
    switch (option) {
    case kListen:
        config.listen = argument;
        return true;
    case kPort:
        return take_number(parsed, "--port", argument, {0, 65535, nullptr}, &config.port);
    case kWritable:
        config.policy.writable = true;
        return true;
    case kAllow:
        return take_allow(parsed, argument);
    case kMaxClients:
        return take_number(parsed, "--max-clients", argument, {1, 1000, nullptr},
                           &config.max_clients);
    case kIdle:
        return take_number(parsed, "--idle-timeout", argument, {1, 86400, "seconds"},
                           &config.idle_timeout_s);
    case kUnit:
        // Zero passes here because it is only wrong with a bus, which decide_units checks.
        return take_number(parsed, "--unit-id", argument, {0, 255, nullptr},
                           &config.policy.unit_id);
    case kFrame:
        return take_number(parsed, "--frame-timeout", argument, {1, 3600, "seconds"},
                           &config.frame_timeout_s);
    case kSafeOutputs:
        return take_pattern(parsed, "--safe-outputs", argument);
    case kApplySafeOutputs:
        return take_pattern(parsed, "--apply-safe-outputs", argument);
    case kWatchdog:
        return take_number(parsed, "--watchdog", argument,
                           {kWatchdogMinMs, kWatchdogMaxMs, "milliseconds"}, &config.watchdog_ms);
    default:
        return take_rtu_option(parsed, option, argument);
    }
}

// The options read so far: --apply-safe-outputs takes no other.
struct Reading {
    Parsed *parsed;
    bool apply_only;
    // Set by any option other than --apply-safe-outputs.
    bool serving_options;
    const char *first_rtu_option; // one of the bus's options other than --rtu
    // A file may keep the bus's settings while its rtu key is out: only
    // the command line's bus options need --rtu.
    const lineio::Sources *sources;
};

// The callback read_settings is given, with the Reading as its context. It notes which kinds of
// option were seen before storing the value, so decide can judge the combination afterwards.
bool take_one(void *context, int option, const char *argument) {
    Reading &reading = *static_cast<Reading *>(context);
    reading.apply_only = reading.apply_only || option == kApplySafeOutputs;
    reading.serving_options = reading.serving_options || option != kApplySafeOutputs;
    for (const auto &known : kLongOptions) {
        // Keeps the first such name only, for the message in decide_units. The source is looked up
        // through the pointer at each call, because read_settings is handed the same Sources
        // object.
        if (option > kRtu && known.val == option && reading.first_rtu_option == nullptr &&
            !reading.sources->in_file) {
            reading.first_rtu_option = known.name;
        }
    }
    return take_option(*reading.parsed, option, argument);
}

// What the options ask for, once they have all been read.
void decide(Parsed &parsed, bool apply_only, bool serving_options, const char *first_rtu_option) {
    // Runs only when reading ended in Decision::run. Each refusal returns at once, so the message
    // names the first rule broken.
    const Config &config = parsed.config;
    if (apply_only) {
        if (serving_options) {
            refuse(parsed, "lineio-modbusd: --apply-safe-outputs takes no other option");
            return;
        }
        parsed.decision = Decision::apply_safe_outputs;
        return;
    }
    // Only a write feeds the watchdog, and a trip must have something to do.
    if (config.watchdog_ms > 0 && !config.policy.writable) {
        refuse(parsed, "lineio-modbusd: --watchdog needs --writable");
        return;
    }
    if (config.watchdog_ms > 0 && !config.safe_outputs.given()) {
        refuse(parsed, "lineio-modbusd: --watchdog needs --safe-outputs");
        return;
    }
    // On a refusal decide_units has already set the usage error, so the decision must not be
    // touched after it.
    if (decide_units(parsed, first_rtu_option)) {
        decide_max_wait(parsed.config.rtu);
        parsed.decision = Decision::run;
    }
}

void tell_rtu(lineio::SettingLine &line, const Rtu &rtu, int option) {
    char text[1024];
    switch (option) {
    case kRtu:
        line.text(rtu.device);
        break;
    case kRtuBaud:
        line.number(rtu.baud);
        break;
    case kRtuFraming:
        // Rebuilds the form the option takes: parity 'E' with 1 stop bit gives 8E1.
        std::snprintf(text, sizeof text, "8%c%d", rtu.parity, rtu.stop_bits);
        line.text(text);
        break;
    case kRtuInterface:
        line.text(rtu.interface == kKeepInterface ? "keep" : interface_name(rtu.interface));
        break;
    case kRtuTimeout:
        line.number(rtu.timeout_ms);
        break;
    case kRtuRetries:
        line.number(rtu.retries);
        break;
    case kRtuUnits:
        format_units(rtu, text, sizeof text);
        line.text(text);
        break;
    case kRtuMaxWait:
        // Shows the derived wait when none was given, because decide has run before anything is
        // printed.
        line.number(rtu.max_wait_ms);
        break;
    case kAnswerBroadcasts:
        line.flag(rtu.answer_broadcasts);
        break;
    default:
        break;
    }
}

// The counterpart of take_option: writes the value of one table row. For --apply-safe-outputs,
// help and version neither this switch nor the one in tell_rtu writes a value.
void tell(lineio::SettingLine &line, const void *context, int option) {
    const Config &config = *static_cast<const Config *>(context);
    switch (option) {
    case kListen:
        line.text(config.listen);
        break;
    case kPort:
        line.number(config.port);
        break;
    case kWritable:
        line.flag(config.policy.writable);
        break;
    case kAllow:
        // The list is opened before the loop, so it is begun even when no range was given.
        line.list();
        for (int each = 0; each < config.allow_count; ++each) {
            char range[64];
            format_range(config.allow[static_cast<std::size_t>(each)], range, sizeof range);
            line.item(range);
        }
        break;
    case kMaxClients:
        line.number(config.max_clients);
        break;
    case kIdle:
        line.number(config.idle_timeout_s);
        break;
    case kUnit:
        config.policy.unit_id < 0 ? line.not_set() : line.number(config.policy.unit_id);
        break;
    case kFrame:
        line.number(config.frame_timeout_s);
        break;
    case kSafeOutputs:
        line.text(config.safe_outputs.given() ? config.safe_outputs.text : nullptr);
        break;
    case kWatchdog:
        // Zero stands for no watchdog, as in the tests in decide.
        config.watchdog_ms == 0 ? line.not_set() : line.number(config.watchdog_ms);
        break;
    default:
        tell_rtu(line, config.rtu, option);
        break;
    }
}

} // namespace

Parsed parse_options(int argc, char **argv) {
    Parsed parsed;
    lineio::Sources sources;
    Reading reading{&parsed, false, false, nullptr, &sources};
    // The cast needs Decision to agree in its values with what read_settings returns; main casts
    // the same values back for lineio_answer.
    parsed.decision = static_cast<Decision>(
        lineio::read_settings(argc, argv, kLongOptions, "lineio-modbusd", take_one, &reading,
                              parsed.message, sizeof parsed.message, &sources));
    if (parsed.decision == Decision::run) {
        // A settings file or --check-config counts as another option here, so --apply-safe-outputs
        // is refused beside either.
        decide(parsed, reading.apply_only,
               reading.serving_options || sources.config != nullptr || sources.check,
               reading.first_rtu_option);
    }
    // Comes after decide, so --check-config reports a bad combination as a usage error and
    // otherwise prints settings with the derived defaults in place.
    if (parsed.decision == Decision::run && sources.check) {
        parsed.decision = Decision::check_config;
    }
    return parsed;
}

// Expects a Config that parse_options has finished with; main uses the result as the exit status.
int print_settings(const Config &config, std::FILE *out) {
    return lineio::print_settings(out, kLongOptions, tell, &config);
}

} // namespace modbusd
