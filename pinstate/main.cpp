// pinstate: read a digital input, read back or drive a digital output.
#include "options.h"
#include "run.h"

#include <cstdio>

int main(int argc, char **argv) {
    pinstate::Command command;
    if (!pinstate::parse_options(argc, argv, &command)) {
        pinstate::print_help();
        return pinstate::kUsageStatus;
    }
    const pinstate::Report report = pinstate::run(command);
    std::fputs(report.line, stdout);
    return report.status;
}
