#include "run.h"

#include "dio.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace pinstate {

namespace {

constexpr std::array<const char *, 2> level_names{"Low  ", "High "};
static_assert(kInputCount <= 9 && kOutputCount <= 9, "a port number is one digit");

// Appends `text` to the report's line; every text here fits.
void add(Report &report, const char *text, std::size_t size) {
    std::memcpy(report.line + report.length, text, size);
    report.length += size;
}

Report failure(const char *line) {
    Report report;
    report.status = kFailureStatus;
    add(report, line, std::strlen(line));
    add(report, "\n", 1);
    return report;
}

Report get(const Command &command) {
    const bool input = command.value == 1;
    const int index = command.port - 1;
    int level = 0;
    const int result = input ? dio_read_input(index, &level) : dio_read_output(index, &level);
    // A level the driver should never report is an error, not an index.
    if (result != DIO_OK || (level != 0 && level != 1)) {
        return failure(input ? "GET DI error" : "GET DO error");
    }
    // Built by hand: scripts run this in loops, and a formatted print costs
    // more than the rest of the line. The port is one digit.
    Report report;
    add(report, input ? "DIN(" : "DOUT(", input ? 4 : 5);
    const char digit = static_cast<char>('0' + command.port);
    add(report, &digit, 1);
    add(report, "):", 2);
    add(report, level_names[static_cast<unsigned>(level)], 5);
    add(report, "\n", 1);
    return report;
}

Report set(const Command &command) {
    if (dio_write_output(command.port - 1, command.value) != DIO_OK) {
        return failure("SET DO error");
    }
    return Report{};
}

} // namespace

Report run(const Command &command) {
    return command.action == Action::get ? get(command) : set(command);
}

void print_help() {
    std::printf("Ulvo DIO get/set utility.\n"
                "Usage: pinstate [-g|-s] [0|1] -n #num\n"
                "\t-g [0|1] Get DI/DO value\n"
                "\t         0:DO\n"
                "\t         1:DI\n"
                "\t-s [0|1] Set DO value\n"
                "\t         0:LOW\n"
                "\t         1:HIGH\n"
                "\t-n [#num] port number\n"
                "\t         num: port number DI:1~%d DO:1~%d\n"
                "\n"
                "Example:\n"
                "\tGet port 2 DI value\n"
                "\t         pinstate -g 1 -n 2\n"
                "\tSet port 2 DO value to LOW\n"
                "\t         pinstate -s 0 -n 2\n",
                kInputCount, kOutputCount);
}

} // namespace pinstate
