#include "run.h"

#include "descriptor.h"
#include "serial_if.h"

#include "common/stream.h"

#include <array>
#include <cstdio>
#include <unistd.h>

namespace wiremode {

namespace {

constexpr std::array<const char *, 5> if_messages{
    "Now setting is RS232 interface.",         "Now setting is RS485-2WIRES interface.",
    "Now setting is RS422 interface.",         "Now setting is RS485-4WIRES interface.",
    "Now does not set to any type interface.",
};

Report view(const char *device) {
    Report report;
    report.status = serial_if_read(device, &report.code);
    report.shown = report.status == kStatusOk ? Shown::setting : Shown::nothing;
    return report;
}

Report set(const Args &args) {
    int code = 0;
    if (!parse_interface(args.number, &code)) {
        return {kStatusBadNumber, Shown::bad_number, 0};
    }
    const int status = serial_if_write(args.device, code);
    // The code just written is reported; it is not read back.
    return {status, status == kStatusOk ? Shown::setting : Shown::nothing,
            static_cast<unsigned>(code)};
}

void print_help() {
    std::fputs("Usage: wiremode device-node [interface-no]\n"
               "\tdevice-node\t- /dev/ttyQ0 ~ /dev/ttyQ3\n"
               "\tinterface-no \t- following:\n"
               "\tnone - to view now setting\n"
               "\t0 - set to RS232 interface\n"
               "\t1 - set to RS485-2WIRES interface\n"
               "\t2 - set to RS422 interface\n"
               "\t3 - set to RS485-4WIRES interface\n",
               stdout);
}

// The report line goes out in one write, without stdio: scripts run this in
// loops, and a stream would cost a buffer allocation and a terminal check.
int write_line(const char *text) {
    char line[64];
    const int size = std::snprintf(line, sizeof line, "%s\n", text);
    return size > 0 ? lineio_write_all(STDOUT_FILENO, line, static_cast<std::size_t>(size)) : 0;
}

} // namespace

const char *setting_line(unsigned code) {
    // cppcheck-suppress CastIntegerToAddressAtReturn ; it takes std::array's element for an integer
    return code < if_messages.size() ? if_messages[code] : "Unknow interface is set.";
}

Report run(const Args &args) {
    if (args.mode == Mode::help) {
        return {kStatusOk, Shown::help, 0};
    }
    // The first, blocking open proves the node opens; it is held for the whole run.
    const Descriptor node(args.device, O_RDWR);
    if (!node.is_open()) {
        return {kStatusNoNode, Shown::open_failed, 0};
    }
    return args.mode == Mode::view ? view(args.device) : set(args);
}

int print_report(const Report &report, const char *device) {
    switch (report.shown) {
    case Shown::nothing:
        break;
    case Shown::help:
        print_help();
        break;
    case Shown::setting:
        return write_line(setting_line(report.code));
    case Shown::open_failed:
        std::printf("Open device node %s fail !\n", device);
        print_help();
        break;
    case Shown::bad_number:
        std::puts("Error interface.");
        print_help();
        break;
    }
    return lineio_flush_stdout();
}

} // namespace wiremode
