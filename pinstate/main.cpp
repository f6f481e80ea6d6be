// pinstate: read a digital input, read back or drive a digital output.
#include "dio.h"
#include "options.h"

#include <array>
#include <cstdio>

namespace {

constexpr int kUsageStatus = 255;
constexpr int kFailureStatus = 255;

constexpr std::array<const char *, 2> level_names{"Low  ", "High "};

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
                pinstate::kInputCount, pinstate::kOutputCount);
}

int get(const pinstate::Command &command) {
    const bool input = command.value == 1;
    const int index = command.port - 1;
    int level = 0;
    const int result = input ? dio_read_input(index, &level) : dio_read_output(index, &level);
    // A level the driver should never report is an error, not an index.
    if (result != DIO_OK || (level != 0 && level != 1)) {
        std::puts(input ? "GET DI error" : "GET DO error");
        return kFailureStatus;
    }
    std::printf(input ? "DIN(%d):%s\n" : "DOUT(%d):%s\n", command.port,
                level_names[static_cast<unsigned>(level)]);
    return 0;
}

int set(const pinstate::Command &command) {
    if (dio_write_output(command.port - 1, command.value) != DIO_OK) {
        std::puts("SET DO error");
        return kFailureStatus;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    pinstate::Command command;
    if (!pinstate::parse_options(argc, argv, &command)) {
        print_help();
        return kUsageStatus;
    }
    return command.action == pinstate::Action::get ? get(command) : set(command);
}
