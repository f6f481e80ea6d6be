// lineio-modbusd's command line, parsed into a configuration or refused with
// a message; nothing is printed here.
#ifndef MODBUSD_OPTIONS_H
#define MODBUSD_OPTIONS_H

#include "common/options.h"

#include "allow.h"
#include "common/safe_outputs.h"
#include "protocol.h"
#include "rtu/options.h"

#include <array>
#include <cstdio>

namespace modbusd {

using lineio::apply_pattern;
using lineio::kLeaveAlone;
using lineio::Outcome;
using lineio::parse_pattern;
using lineio::Pattern;

constexpr int kMaxAllow = 64;

struct Config {
    const char *listen = "127.0.0.1";
    int port = 502;
    Policy policy;
    std::array<Range, kMaxAllow> allow{};
    int allow_count = 0; // 0: everyone who can connect
    int max_clients = 8;
    int idle_timeout_s = 60;
    int frame_timeout_s = 2; // from a frame's first byte to its last
    Pattern safe_outputs;    // none given: the outputs are never set by the server
    int watchdog_ms = 0;     // 0: no watchdog
    Rtu rtu;                 // the gateway to a serial bus, when enabled
};

// apply_safe_outputs: drive config.safe_outputs and exit, without serving;
// check_config: print the settings and exit. The first four as the shared
// reading of options decides them.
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

// The command line and, with --config FILE, the file.
Parsed parse_options(int argc, char **argv);

// --check-config's output: each key with its value in force. 0, or 1 when
// it cannot be written.
int print_settings(const Config &config, std::FILE *out);

} // namespace modbusd

#endif
