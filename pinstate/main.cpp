// pinstate: read a digital input, read back or drive a digital output.
#include "options.h"
#include "output.h"
#include "run.h"

#include <cstring>

int main(int argc, char **argv) {
    pinstate::Command command;
    if (!pinstate::parse_options(argc, argv, &command)) {
        pinstate::print_help();
        if (const int error = pinstate::flush_out(); error != 0) {
            pinstate::report_write_error(error);
        }
        return pinstate::kUsageStatus;
    }
    const pinstate::Report report = pinstate::run(command);
    // One write, no stdio: scripts run this in loops, and a stream would cost
    // a buffer allocation and a terminal check on every run.
    if (const int error = pinstate::write_out(report.line, std::strlen(report.line)); error != 0) {
        // The action stands (a set made stays made); only the report is lost.
        pinstate::report_write_error(error);
        return pinstate::kFailureStatus;
    }
    return report.status;
}
