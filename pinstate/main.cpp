// pinstate: read a digital input, read back or drive a digital output.
#include "options.h"
#include "run.h"

#include <cstring>
#include <unistd.h>

int main(int argc, char **argv) {
    pinstate::Command command;
    if (!pinstate::parse_options(argc, argv, &command)) {
        pinstate::print_help();
        return pinstate::kUsageStatus;
    }
    const pinstate::Report report = pinstate::run(command);
    // One write, no stdio: scripts run this in loops, and a stream would cost
    // a buffer allocation and a terminal check on every run.
    const std::size_t size = std::strlen(report.line);
    if (size > 0) {
        (void)!write(STDOUT_FILENO, report.line, size);
    }
    return report.status;
}
