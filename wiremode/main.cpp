// wiremode: show or switch the electrical interface of a serial port.
#include "args.h"
#include "serial_if.h"

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace wiremode;

constexpr std::array<const char *, 5> if_messages{
    "Now setting is RS232 interface.",         "Now setting is RS485-2WIRES interface.",
    "Now setting is RS422 interface.",         "Now setting is RS485-4WIRES interface.",
    "Now does not set to any type interface.",
};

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

void print_setting(unsigned code) {
    std::puts(code < if_messages.size() ? if_messages[code] : "Unknow interface is set.");
}

// The first descriptor proves the node opens and is held for the whole run.
class HeldNode {
  public:
    explicit HeldNode(const char *device) : fd_(::open(device, O_RDWR)) {}
    ~HeldNode() { close(); }
    HeldNode(const HeldNode &) = delete;
    HeldNode &operator=(const HeldNode &) = delete;

    bool is_open() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_;
};

int view(const char *device) {
    unsigned code = 0;
    const int status = serial_if_read(device, &code);
    if (status == kStatusOk) {
        print_setting(code);
    }
    return status;
}

int set(HeldNode &node, const Args &args) {
    int code = 0;
    if (!parse_interface(args.number, &code)) {
        node.close();
        std::puts("Error interface.");
        print_help();
        return kStatusBadNumber;
    }
    const int status = serial_if_write(args.device, code);
    if (status == kStatusOk) {
        print_setting(static_cast<unsigned>(code));
    }
    return status;
}

} // namespace

int main(int argc, char **argv) {
    const Args args = parse_args(argc, argv);
    if (args.mode == Mode::help) {
        print_help();
        return kStatusOk;
    }
    HeldNode node(args.device);
    if (!node.is_open()) {
        std::printf("Open device node %s fail !\n", args.device);
        print_help();
        return kStatusNoNode;
    }
    return args.mode == Mode::view ? view(args.device) : set(node, args);
}
