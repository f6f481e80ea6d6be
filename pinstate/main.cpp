// pinstate: read a digital input, read back or drive a digital output.
#include "options.h"
#include "run.h"

#include "common/stream.h"

#include <cstring>
#include <unistd.h>

namespace {

void report_write_error(int error) {
    lineio_report("pinstate", "write error: %s\n", std::strerror(error));
}

} // namespace

int main(int argc, char **argv) {
    pinstate::Command command;
    if (!pinstate::parse_options(argc, argv, &command)) {
        pinstate::print_help();
        if (const int error = lineio_flush_stdout(); error != 0) {
            report_write_error(error);
        }
        return pinstate::kUsageStatus;
    }
    const pinstate::Report report = pinstate::run(command);
    // One write, no stdio: scripts run this in loops, and a stream would cost
    // a buffer allocation and a terminal check on every run.
    if (const int error = lineio_write_all(STDOUT_FILENO, report.line, report.length); error != 0) {
        // The action stands (a set made stays made); only the report is lost.
        report_write_error(error);
        return pinstate::kFailureStatus;
    }
    return report.status;
}
