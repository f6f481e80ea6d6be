// lineio-mqtt: the digital inputs and outputs on an MQTT broker.
#include "bridge.h"
#include "credentials.h"
#include "options.h"
#include "pulse_record.h"

#include "common/log.h"
#include "common/safe_outputs.h"
#include "common/stop.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits.h>
#include <unistd.h>

namespace {

// The defaults and ranges are repeated here as plain text, so a changed option needs its lines
// changed too. The 1.5 x S under --offline-safe follows from the link, which counts a silent
// broker as unreachable from S/2 seconds after it was last heard: with S = 10 that is 5 s, and 10
// s more make 15.
constexpr const char kHelp[] =
    "Usage: lineio-mqtt [OPTION]...\n"
    "  or:  lineio-mqtt --apply-safe-outputs PAT [--pulse-file FILE]\n"
    "Publish the digital inputs and outputs on an MQTT broker and, with --writable, take\n"
    "commands for the outputs.\n"
    "\n"
    "  --config FILE            read settings from a TOML file: each option below is a key\n"
    "                           of the same name; the command line wins over the file\n"
    "  --check-config           print the settings in force, one key a line, and exit\n"
    "  --host HOST              the broker (default localhost)\n"
    "  --port N                 its port (default 1883, or 8883 with TLS)\n"
    "  --id NAME                this computer's name in topics and discovery (default: the\n"
    "                           host name; letters, digits, '-' and '_')\n"
    "  --prefix TOPIC           where states and events go (default lineio/<id>)\n"
    "  --credentials FILE       user name and password, one a line, from a file only its\n"
    "                           owner can read\n"
    "  --cafile FILE            TLS, trusting the certificate authorities in FILE\n"
    "  --capath DIR             TLS, trusting the certificate authorities in DIR\n"
    "  --cert FILE              the client certificate, for a broker that asks for one\n"
    "  --key FILE               its private key, from a file only its owner can read\n"
    "  --writable               drive the outputs on commands to <prefix>/output/N/set\n"
    "  --no-discovery           publish no Home Assistant discovery configurations\n"
    "  --discovery-prefix TOPIC Home Assistant's discovery prefix (default homeassistant)\n"
    "  --hold-ms MS             report an input's change once it has held MS ms: 0, or\n"
    "                           40 to 3600000 in steps of 20 (default 0)\n"
    "  --poll-interval PERIOD   how often the inputs are read: 100us to 1s, with us, ms or s\n"
    "                           (a bare number is ms; default 100us)\n"
    "  --safe-outputs PAT       drive outputs 1-4 to PAT (0, 1 or - to leave alone, as in\n"
    "                           00--) at start and at every exit\n"
    "  --offline-safe S         apply the safe outputs once the broker has been unreachable\n"
    "                           for S seconds (1 to 86400; needs --safe-outputs): at most\n"
    "                           1.5 x S + 1 seconds after the last thing heard from it\n"
    "  --pulse-file FILE        record running pulses in FILE, so that a pulse cut short by\n"
    "                           a crash is ended by --apply-safe-outputs or the next start\n"
    "  --apply-safe-outputs PAT\n"
    "                           only drive outputs 1-4 to PAT and end the pulses --pulse-file\n"
    "                           records, then exit (the service's last word after any exit)\n"
    "  -h, --help               print this help and exit\n"
    "  -V, --version            print the version and exit\n";

// The service's last word after any exit of the bridge: the pulses it could
// not end, then the pattern. The record goes once every pulse has ended.
// A record it cannot read still leaves the pattern to apply: the outputs
// must not stay as a crash left them because the record is spoilt.
int apply_only(const mqtt::Config &config) {
    lineio::Pattern ends;
    // Becomes 1 at the first failure and never goes back, yet no failure ends the function early:
    // each later step that drives outputs still runs.
    int status = 0;
    if (config.pulse_file != nullptr) {
        char why[512];
        if (!mqtt::read_pulse_record(config.pulse_file, &ends, why, sizeof why)) {
            std::fprintf(stderr, "lineio-mqtt: %s\n", why);
            // Drops whatever a failed read may already have filled in, so the steps below don't
            // act on half a record.
            ends = lineio::Pattern{};
            status = 1;
        }
    }
    const lineio::Pattern left = mqtt::pulses_outside(ends, config.safe_outputs);
    for (int port = 0; port < lineio::kOutputs; ++port) {
        // Only a level of 0 asks for a write here. With a 0 at index 2 alone, the loop drives port
        // 2 low and reports it as output 3, since messages count from 1.
        if (left.levels[static_cast<std::size_t>(port)] != 0) {
            continue;
        }
        if (dio_write_output(port, 0) == DIO_OK) {
            std::fprintf(stderr, "lineio-mqtt: output %d: the pulse cut short ended\n", port + 1);
        } else {
            std::fprintf(stderr, "lineio-mqtt: output %d: the pulse cut short not ended: %s\n",
                         port + 1, std::strerror(errno));
            status = 1;
        }
    }
    // Comes after the pulses, so the pattern has the last word on the outputs it names, and it is
    // applied even when a pulse could not be ended.
    if (lineio::apply_and_report("lineio-mqtt", config.safe_outputs) != 0) {
        status = 1;
    }
    // The record is removed only after full success; after any failure it stays, so a later run
    // can try those pulses again. A file that does not exist (ENOENT) is no failure, as there may
    // have been nothing to record.
    if (status == 0 && config.pulse_file != nullptr && unlink(config.pulse_file) != 0 &&
        errno != ENOENT) {
        std::fprintf(stderr, "lineio-mqtt: --pulse-file '%s': %s\n", config.pulse_file,
                     std::strerror(errno));
        status = 1;
    }
    return status;
}

} // namespace

// Settles everything that can end the program early first: the one-shot modes, help, version,
// option errors and the credentials. Only then does it take over the stop signals, start the log
// and hand control to run_bridge, whose result becomes the exit status.
int main(int argc, char **argv) {
    // Zeroed and one byte longer than the size given to gethostname, so the name stays terminated
    // even if it is cut short.
    char host_name[HOST_NAME_MAX + 1] = {};
    if (gethostname(host_name, sizeof host_name - 1) != 0) {
        host_name[0] = '\0';
    }
    const mqtt::Parsed parsed = mqtt::parse_options(argc, argv, host_name);
    // This mode and --check-config are answered before lineio_answer, whose decision type the
    // remaining values are cast to. Neither needs the credentials file, the stop descriptor or the
    // log thread, so trouble with those cannot keep the safe outputs from being applied.
    if (parsed.decision == mqtt::Decision::apply_safe_outputs) {
        return apply_only(parsed.config);
    }
    if (parsed.decision == mqtt::Decision::check_config) {
        return mqtt::print_settings(parsed.config, stdout);
    }
    // The cast relies on the decisions left over having the same numeric values in both enums, so
    // a change to one must be matched in the other. A result of 0 or more is the exit status; a
    // negative one means that the bridge should run.
    if (const int status =
            lineio_answer(static_cast<lineio_decision>(parsed.decision), kHelp,
                          "lineio-mqtt (lineio) " LINEIO_VERSION "\n", parsed.message);
        status >= 0) {
        return status;
    }
    // Lives in main because run_bridge gets only a pointer to it, or null when no file was given.
    mqtt::Credentials credentials;
    if (parsed.config.credentials != nullptr) {
        char message[512];
        if (!mqtt::read_credentials(parsed.config.credentials, &credentials, message,
                                    sizeof message)) {
            std::fprintf(stderr, "%s\n", message);
            return 1;
        }
    }
    // Stop signals arrive on a descriptor the loop polls; the log thread and
    // the watcher's poll thread start with them blocked too. A hang-up (the
    // terminal it runs in went away) stops it cleanly too, unless it was
    // ignored at start, as under nohup: it must not leave a pulse running.
    const int stop_fd = lineio_stop_fd();
    // The order of the two tests matters: log_start runs only once the stop descriptor exists, so
    // its thread inherits the blocked signals.
    if (stop_fd < 0 || !log_start("lineio-mqtt")) {
        std::perror("lineio-mqtt: cannot start");
        return 1;
    }
    const int status = mqtt::run_bridge(
        parsed.config, parsed.config.credentials != nullptr ? &credentials : nullptr, stop_fd);
    log_line(status == 0 ? "stopped" : "stopped: cannot go on");
    // Gives the log thread a limited time to write what is queued; returning from main at once
    // could lose the last lines, the reason for the stop among them.
    log_flush(1000);
    return status;
}
