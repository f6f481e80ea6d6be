// lineio-mqtt's command line, parsed into a configuration or refused with a
// message; nothing is printed here.
#ifndef MQTT_OPTIONS_H
#define MQTT_OPTIONS_H

#include "mapping.h"

#include "common/options.h"
#include "common/safe_outputs.h"

#include <cstdio>

namespace mqtt {

constexpr unsigned long kMinPollIntervalUs = 100;
constexpr unsigned long kMaxPollIntervalUs = 1000000;
constexpr int kMaxOfflineSafeSeconds = 86400;

struct Config {
    const char *host = "localhost";
    int port = 0; // 0: 1883, or 8883 with TLS
    char id[kMaxIdSize + 1] = {};
    char prefix[kMaxPrefixSize + 1] = {}; // default "lineio/<id>"
    const char *credentials = nullptr;    // a file: user name, then password
    const char *cafile = nullptr;
    const char *capath = nullptr;
    const char *cert = nullptr; // the client certificate the broker may ask for
    const char *key = nullptr;  // its private key, in a file of the owner's alone
    bool writable = false;
    bool discovery = true;
    const char *discovery_prefix = "homeassistant";
    unsigned long hold_ms = 0;
    unsigned long poll_interval_us = 0; // 0: the library's default
    lineio::Pattern safe_outputs;       // none given: the outputs are left as they are
    int offline_safe_s = 0;             // 0: a broker lost leaves the outputs alone
    const char *pulse_file = nullptr;   // where running pulses are recorded
};

// As the shared reading of options decides; apply_safe_outputs: drive
// config.safe_outputs, and end the pulses config.pulse_file records, then
// exit without bridging; check_config: print the settings and exit.
enum class Decision {
    run = LINEIO_DECISION_RUN,
    help = LINEIO_DECISION_HELP,
    version = LINEIO_DECISION_VERSION,
    usage_error = LINEIO_DECISION_USAGE_ERROR,
    apply_safe_outputs,
    check_config,
};

struct Parsed {
    Decision decision = Decision::usage_error;
    Config config;
    char message[512] = {};
};

// The command line and, with --config FILE, the file. `host_name` is this
// machine's name: the default --id is its first label.
Parsed parse_options(int argc, char **argv, const char *host_name);

// --check-config's output: each key with its value in force, the
// credentials masked. 0, or 1 when it cannot be written.
int print_settings(const Config &config, std::FILE *out);

// The names the messages are built from.
Names names_of(const Config &config);

} // namespace mqtt

#endif
