// lineio-modbusd: the digital inputs and outputs as a Modbus TCP server.
#include "device_log.h"
#include "file_limit.h"
#include "loop.h"
#include "options.h"
#include "rtu/gateway.h"
#include "rtu/lock.h"
#include "rtu/port.h"
#include "safe_outputs_server.h"
#include "server.h"

#include "dio.h"

#include "common/log.h"
#include "common/safe_outputs.h"
#include "common/stop.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr const char kHelp[] =
    "Usage: lineio-modbusd [OPTION]...\n"
    "  or:  lineio-modbusd --apply-safe-outputs PAT\n"
    "Serve the digital inputs (discrete inputs 0-3) and outputs (coils 0-3) over Modbus TCP.\n"
    "\n"
    "  --config FILE        read settings from a TOML file: each option below is a key\n"
    "                       of the same name; the command line wins over the file\n"
    "  --check-config       print the settings in force, one key a line, and exit\n"
    "  --listen ADDR        the IPv4 or IPv6 address to listen on (default 127.0.0.1)\n"
    "  --port N             the TCP port (default 502; 0 picks a free one)\n"
    "  --writable           allow function codes 5 and 15 to drive the outputs; with\n"
    "                       --rtu also the bus's writes: 5, 6, 15, 16, 22, 23, and 8\n"
    "                       with a sub-function other than 0, 2 and 11 to 18\n"
    "  --allow CIDR         accept clients from this range only (repeatable)\n"
    "  --max-clients N      connections served at once (default 8)\n"
    "  --idle-timeout S     disconnect a client silent for S seconds (default 60)\n"
    "  --frame-timeout S    disconnect a client whose frame is not whole S seconds\n"
    "                       after its first byte (default 2)\n"
    "  --unit-id N          answer only this unit id (default: any)\n"
    "  --safe-outputs PAT   drive outputs 1-4 to PAT (0, 1 or - to leave alone, as in 00--)\n"
    "                       at start, at stop and when the watchdog trips\n"
    "  --watchdog MS        apply the safe outputs when no write came for MS milliseconds\n"
    "                       (100 to 3600000; needs --writable and --safe-outputs)\n"
    "  --rtu DEVICE         also serve the Modbus RTU devices on this serial port, as\n"
    "                       a gateway (the computer's own I/O then answers unit 255)\n"
    "  --rtu-baud N         the bus's rate (default 19200)\n"
    "  --rtu-framing F      8N1, 8E1, 8O1 or 8N2 (default 8E1)\n"
    "  --rtu-interface I    rs485-2w, rs485-4w, rs422, rs232 or keep (default rs485-2w)\n"
    "  --rtu-timeout MS     how long a device has to answer, 10 to 10000 (default 1000)\n"
    "  --rtu-retries N      a request is sent again N times, 0 to 5 (default 1)\n"
    "  --rtu-units LIST     the unit ids on the bus, as in 1-10,20 (default 1-247)\n"
    "  --rtu-max-wait MS    a request that waited MS for the bus gets exception 0B,\n"
    "                       10 to 600000 (default 2 x (retries + 1) x the time-out)\n"
    "  --answer-broadcasts  answer a broadcast write (unit 0) once it is sent\n"
    "  --apply-safe-outputs PAT\n"
    "                       only drive outputs 1-4 to PAT, then exit (the service's\n"
    "                       last word after any exit of the server)\n"
    "  -h, --help           print this help and exit\n"
    "  -V, --version        print the version and exit\n";

} // namespace

int main(int argc, char **argv) {
    const modbusd::Parsed parsed = modbusd::parse_options(argc, argv);
    if (parsed.decision == modbusd::Decision::apply_safe_outputs) {
        return lineio::apply_and_report("lineio-modbusd", parsed.config.safe_outputs);
    }
    if (parsed.decision == modbusd::Decision::check_config) {
        return modbusd::print_settings(parsed.config, stdout);
    }
    if (const int status =
            lineio_answer(static_cast<lineio_decision>(parsed.decision), kHelp,
                          "lineio-modbusd (lineio) " LINEIO_VERSION "\n", parsed.message);
        status >= 0) {
        return status;
    }
    // A bus that cannot be is refused before anything is driven or switched.
    char refusal[256];
    if (parsed.config.rtu.enabled() &&
        !modbusd::check_rtu_node(parsed.config.rtu, refusal, sizeof refusal)) {
        std::fprintf(stderr, "%s\n", refusal);
        return 2;
    }
    // Two programs never drive one bus: a port another holds is refused as
    // early, with status 1. The lock goes when the server ends.
    modbusd::PortLock port_lock;
    char in_use[1024];
    if (parsed.config.rtu.enabled() &&
        !port_lock.take(parsed.config.rtu.device, in_use, sizeof in_use)) {
        std::fprintf(stderr, "%s\n", in_use);
        return 1;
    }
    // Stop signals arrive on a descriptor the first event loop polls; the
    // log thread and the other loops start with them blocked too. A hang-up
    // stops the server the same way rather than killing it between the
    // writes of a request.
    const int stop_fd = lineio_stop_fd();
    // With a bus, SIGUSR1 logs what the bus has done so far.
    const bool routing = parsed.config.rtu.enabled();
    const int counts_fd = routing ? modbusd::counts_signal_fd() : -1;
    if (stop_fd < 0 || (routing && counts_fd < 0) || !log_start("lineio-modbusd")) {
        std::perror("lineio-modbusd: cannot start");
        return 1;
    }
    // A second server started on a busy port, or one that cannot have the
    // descriptors it needs, goes before it drives any output: the outputs
    // may be another server's.
    const int listener = modbusd::open_listener(parsed.config);
    if (listener < 0) {
        log_flush(1000);
        return 1;
    }
    // The descriptors are counted, the bus's among them, before the bus's
    // interface is switched: a start refused here changes nothing.
    char message[256];
    if (!modbusd::fit_file_limit(parsed.config.max_clients,
                                 modbusd::loop_count(parsed.config.max_clients), routing, message,
                                 sizeof message)) {
        std::fprintf(stderr, "%s\n", message);
        close(listener);
        log_flush(1000);
        return 1;
    }
    // The bus's port is switched and opened before any output is driven,
    // like the listener.
    modbusd::Gateway gateway(parsed.config.rtu, parsed.config.policy);
    if (routing &&
        !gateway.prepare(static_cast<std::size_t>(parsed.config.max_clients), counts_fd)) {
        close(listener);
        log_flush(1000);
        return 1;
    }
    // The safe outputs log their own failures, retries included, with the
    // pattern they were applying.
    const modbusd::Device plain{dio_read_inputs, dio_read_outputs, dio_write_output};
    modbusd::Safety safety(parsed.config, plain);
    safety.start(modbusd::now_ms());
    const modbusd::Device device = modbusd::logged_device();
    // A device the server cannot use shows in the log at once, not only at
    // the first request.
    int levels[DIO_PORT_COUNT];
    device.read_inputs(0, DIO_PORT_COUNT, levels);
    const bool stopped = modbusd::serve(parsed.config, device, listener, stop_fd, safety,
                                        routing ? &gateway : nullptr);
    const bool safe = safety.stop();
    if (stopped) {
        log_line("stopped");
    }
    log_flush(1000);
    return stopped && safe ? 0 : 1;
}
