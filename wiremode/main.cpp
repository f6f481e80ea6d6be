// wiremode: show or switch the electrical interface of a serial port.
#include "args.h"
#include "run.h"
#include "serial_if.h"

#include "common/stream.h"

#include <cstring>

int main(int argc, char **argv) {
    const wiremode::Args args = wiremode::parse_args(argc, argv);
    const wiremode::Report report = wiremode::run(args);
    if (const int error = wiremode::print_report(report, args.device); error != 0) {
        lineio_report("wiremode", "write error: %s\n", std::strerror(error));
        // A status the run already had for another failure stays.
        return report.status == wiremode::kStatusOk ? wiremode::kStatusWriteFailed : report.status;
    }
    return report.status;
}
