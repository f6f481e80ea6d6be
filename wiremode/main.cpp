// wiremode: show or switch the electrical interface of a serial port.
#include "args.h"
#include "run.h"

int main(int argc, char **argv) {
    const wiremode::Args args = wiremode::parse_args(argc, argv);
    const wiremode::Report report = wiremode::run(args);
    wiremode::print_report(report, args.device);
    return report.status;
}
