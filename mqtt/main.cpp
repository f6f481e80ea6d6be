// lineio-mqtt: the digital inputs and outputs on an MQTT broker.
#include "bridge.h"
#include "credentials.h"
#include "options.h"

#include "common/log.h"
#include "common/stop.h"

#include <cstdio>
#include <limits.h>
#include <unistd.h>

namespace {

constexpr const char kHelp[] =
    "Usage: lineio-mqtt [OPTION]...\n"
    "Publish the digital inputs and outputs on an MQTT broker and, with --writable, take\n"
    "commands for the outputs.\n"
    "\n"
    "  --host HOST              the broker (default localhost)\n"
    "  --port N                 its port (default 1883, or 8883 with TLS)\n"
    "  --id NAME                this computer's name in topics and discovery (default: the\n"
    "                           host name; letters, digits, '-' and '_')\n"
    "  --prefix TOPIC           where states and events go (default lineio/<id>)\n"
    "  --credentials FILE       user name and password, one a line, from a file only its\n"
    "                           owner can read\n"
    "  --cafile FILE            TLS, trusting the certificate authorities in FILE\n"
    "  --capath DIR             TLS, trusting the certificate authorities in DIR\n"
    "  --writable               drive the outputs on commands to <prefix>/output/N/set\n"
    "  --no-discovery           publish no Home Assistant discovery configurations\n"
    "  --discovery-prefix TOPIC Home Assistant's discovery prefix (default homeassistant)\n"
    "  --hold-ms MS             report an input's change once it has held MS ms: 0, or\n"
    "                           40 to 3600000 in steps of 20 (default 0)\n"
    "  --poll-interval PERIOD   how often the inputs are read: 100us to 1s, with us, ms or s\n"
    "                           (a bare number is ms; default 100us)\n"
    "  -h, --help               print this help and exit\n"
    "  -V, --version            print the version and exit\n";

} // namespace

int main(int argc, char **argv) {
    char host_name[HOST_NAME_MAX + 1] = {};
    if (gethostname(host_name, sizeof host_name - 1) != 0) {
        host_name[0] = '\0';
    }
    const mqtt::Parsed parsed = mqtt::parse_options(argc, argv, host_name);
    if (const int status =
            lineio_answer(static_cast<lineio_decision>(parsed.decision), kHelp,
                          "lineio-mqtt (lineio) " LINEIO_VERSION "\n", parsed.message);
        status >= 0) {
        return status;
    }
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
    if (stop_fd < 0 || !log_start("lineio-mqtt")) {
        std::perror("lineio-mqtt: cannot start");
        return 1;
    }
    const int status = mqtt::run_bridge(
        parsed.config, parsed.config.credentials != nullptr ? &credentials : nullptr, stop_fd);
    log_line(status == 0 ? "stopped" : "stopped: cannot go on");
    log_flush(1000);
    return status;
}
