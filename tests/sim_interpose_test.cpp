// The simulator's front door: every member of the open family reaches the
// emulated nodes, and everything else passes through to the C library.
#include "case_name.h"
#include "child.h"
#include "iosim.h"
#include "sim_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

// Calls the C library's file functions from the test process itself and checks return values,
// errno and the log that SimDir gives back. Tests that need the simulator make their own SimDir
// and switch it on before the first open; the expected log text then fixes which calls were noted
// and in what order. Child programs are run where a second process matters: to ask for a port's
// other end, or to exit with a port open. The four functions declared here are glibc's fortified
// entry points, which its headers declare only when fortification is on.
extern "C" int __open_2(const char *, int);
extern "C" int __open64_2(const char *, int);
extern "C" int __openat_2(int, const char *, int);
extern "C" int __openat64_2(int, const char *, int);

namespace {

struct OpenCase {
    const char *name;
    // Takes only a path, so that entry points with different signatures fit one table.
    std::function<int(const char *)> open_path;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing row by name instead of
// as raw bytes.
void PrintTo(const OpenCase &c, std::ostream *os) {
    *os << c.name;
}

class SimOpenFamily : public testing::TestWithParam<OpenCase> {};

TEST_P(SimOpenFamily, ReachesTheEmulatedNode) {
    const SimDir sim;
    sim.use_in_process();
    const int fd = GetParam().open_path("/dev/dio");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(iosim_open_count(), 1);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(iosim_open_count(), 0);
    // One text serves all the rows, so the log must read the same whichever entry point was
    // called.
    EXPECT_EQ(sim.log(), "open /dev/dio O_RDWR\nclose /dev/dio\n");
}

const OpenCase kOpens[] = {
    {"open", [](const char *p) { return open(p, O_RDWR); }},
    {"open64", [](const char *p) { return open64(p, O_RDWR); }},
    {"openat", [](const char *p) { return openat(AT_FDCWD, p, O_RDWR); }},
    {"openat64", [](const char *p) { return openat64(AT_FDCWD, p, O_RDWR); }},
    {"open_2", [](const char *p) { return __open_2(p, O_RDWR); }},
    {"open64_2", [](const char *p) { return __open64_2(p, O_RDWR); }},
    {"openat_2", [](const char *p) { return __openat_2(AT_FDCWD, p, O_RDWR); }},
    {"openat64_2", [](const char *p) { return __openat64_2(AT_FDCWD, p, O_RDWR); }},
};

INSTANTIATE_TEST_SUITE_P(Table, SimOpenFamily, testing::ValuesIn(kOpens), CaseName());

TEST(SimPassThrough, OtherPathsAndDescriptorsReachTheCLibrary) {
    const SimDir sim;
    sim.use_in_process();
    const int fd = open("/dev/null", O_RDWR);
    EXPECT_GE(fd, 0);
    // The descriptor is open, yet the count stays at zero: only emulated nodes are counted.
    EXPECT_EQ(iosim_open_count(), 0);
    int value = 0;
    // Cleared so that the ENOTTY below can only come from this ioctl.
    errno = 0;
    EXPECT_EQ(ioctl(fd, 17, &value), -1); // the real /dev/null knows no such request
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(close(fd), 0);
    const int other = open("/dev/dio-not-a-node", O_RDWR); // a path that only looks alike
    EXPECT_EQ(other, -1);
    EXPECT_EQ(errno, ENOENT);
    if (other >= 0) {
        close(other);
    }
    EXPECT_EQ(sim.log(), "");
}

TEST(SimPassThrough, InactiveWithoutAStateDirectory) {
    // The environment belongs to the whole process, so a value left by an earlier test would still
    // count here.
    unsetenv("IOSIM_DIR");
    const int missing = open("/dev/dio", O_RDWR);
    EXPECT_EQ(missing, -1); // no machine here has the node
    EXPECT_EQ(errno, ENOENT);
    if (missing >= 0) {
        close(missing);
    }
}

TEST(SimPassThrough, AGoneStateDirectoryIsSaidAsSuch) {
    const SimDir sim;
    setenv("IOSIM_DIR", (sim.path() + "/gone").c_str(), 1);
    const int fd = open("/dev/dio", O_RDWR);
    // Saved at once, because unsetenv may change errno before it is checked.
    const int error = errno;
    unsetenv("IOSIM_DIR");
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, ENOENT);
    if (fd >= 0) {
        close(fd);
    }
}

TEST(SimDevice, UnknownRequestsAndRecordsAreRefused) {
    const SimDir sim;
    sim.use_in_process();
    const int fd = open("/dev/dio", O_RDWR);
    EXPECT_GE(fd, 0);
    // The first element is the port=4 of the log below. Request 17 is refused for that value,
    // while 18 is refused as a request and logged without a record.
    int record[2] = {4, 0};
    EXPECT_EQ(ioctl(fd, 18, record), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(ioctl(fd, 17, record), -1);
    EXPECT_EQ(errno, EINVAL);
    close(fd);
    EXPECT_EQ(sim.log(), "open /dev/dio O_RDWR\n"
                         "ioctl /dev/dio 18 -> ENOTTY\n"
                         "ioctl /dev/dio 17 port=4 -> EINVAL\n"
                         "close /dev/dio\n");
}

// A descriptor, closed with the object unless closed before.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    // Stores -1 before closing, so the destructor cannot close the number again after another open
    // has been given it.
    int close_now() { return close(std::exchange(fd_, -1)); }

  private:
    int fd_;
};

// Bytes waiting on `fd`, read within five seconds.
std::string read_some(int fd, std::size_t count) {
    std::string got;
    pollfd ready{fd, POLLIN, 0};
    // The five seconds start anew for each wait. On a timeout the loop ends with what has come so
    // far, and a read may bring more than `count` bytes.
    while (got.size() < count && poll(&ready, 1, 5000) == 1) {
        char buffer[64];
        const ssize_t size = read(fd, buffer, sizeof buffer);
        if (size <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(size));
    }
    return got;
}

TEST(SimSerialPort, IsAPseudoTerminalWhoseOtherEndADeviceOpens) {
    const SimDir sim;
    sim.use_in_process();
    sim.set("ttyQ1", "1\n");
    Descriptor port(open("/dev/ttyQ1", O_RDWR | O_NOCTTY | O_NONBLOCK));
    ASSERT_GE(port.get(), 0);
    // The file holds the other end's path, a space, the process id and a newline: "/dev/pts/5
    // 123\n" splits into "/dev/pts/5" and "123\n".
    const std::string end = sim.get("ttyQ1.tty");
    EXPECT_EQ(end.substr(end.find(' ') + 1), std::to_string(getpid()) + "\n");
    const RunResult named = run_program(IOSIM_BIN, {"--state", sim.path(), "tty", "1"});
    EXPECT_EQ(named.out, end.substr(0, end.find(' ')) + "\n");
    EXPECT_EQ(named.status, 0);
    const Descriptor device(
        open(end.substr(0, end.find(' ')).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    ASSERT_GE(device.get(), 0);

    // Terminal settings made on the port are the device's too.
    termios settings{};
    EXPECT_EQ(tcgetattr(port.get(), &settings), 0);
    // Comes before the flags below, since it clears PARENB itself. It also turns off echo and
    // newline translation, which the byte checks further down rely on.
    cfmakeraw(&settings);
    cfsetspeed(&settings, B9600);
    settings.c_cflag |= PARENB | CSTOPB;
    EXPECT_EQ(tcsetattr(port.get(), TCSANOW, &settings), 0);
    termios seen{};
    EXPECT_EQ(tcgetattr(device.get(), &seen), 0);
    EXPECT_EQ(cfgetospeed(&seen), B9600);
    EXPECT_EQ(seen.c_cflag & CSTOPB, static_cast<tcflag_t>(CSTOPB)); // parity a pty drops

    // Bytes go both ways unchanged, a carriage return included.
    EXPECT_EQ(write(port.get(), "\x01\x0d\x0a\xff", 4), 4);
    EXPECT_EQ(read_some(device.get(), 4), "\x01\x0d\x0a\xff");
    EXPECT_EQ(write(device.get(), "\x11\x0d", 2), 2);
    EXPECT_EQ(read_some(port.get(), 2), "\x11\x0d");

    // The interface requests are served as before; other requests reach the terminal.
    serial_struct record{};
    EXPECT_EQ(ioctl(port.get(), TIOCGSERIAL, &record), 0);
    EXPECT_EQ(record.port, 1U);
    EXPECT_EQ(ioctl(port.get(), TIOCGRS485, &record), -1);
    EXPECT_EQ(errno, ENOTTY); // a pseudo-terminal has no RS-485 mode

    // Opened again, the port is the same pair: the device stays attached.
    EXPECT_EQ(port.close_now(), 0);
    Descriptor again(open("/dev/ttyQ1", O_RDWR | O_NOCTTY | O_NONBLOCK));
    ASSERT_GE(again.get(), 0);
    EXPECT_EQ(write(device.get(), "x", 1), 1);
    EXPECT_EQ(read_some(again.get(), 1), "x");
    again.close_now();
    // Reads, writes and terminal settings leave no line; the opens, the closes and the two
    // interface requests do.
    EXPECT_EQ(sim.log(), "open /dev/ttyQ1 O_RDWR|O_NOCTTY|O_NONBLOCK\n"
                         "ioctl /dev/ttyQ1 TIOCGSERIAL -> 0 port=1\n"
                         "ioctl /dev/ttyQ1 TIOCGRS485 -> ENOTTY\n"
                         "close /dev/ttyQ1\n"
                         "open /dev/ttyQ1 O_RDWR|O_NOCTTY|O_NONBLOCK\n"
                         "close /dev/ttyQ1\n");
}

TEST(SimSerialPort, WhatNoDeviceReadIsKeptAndTheOtherEndWithdrawnAtExit) {
    const SimDir sim;
    // Runs in a process of its own because the withdrawal happens at exit. os.open returns a bare
    // number, so Python does not close the port by itself.
    const RunResult run = run_simulated(
        "/usr/bin/python3",
        {"-c", "import os; os.write(os.open('/dev/ttyQ2', os.O_WRONLY), b'ab\\r')"}, sim.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(sim.get("ttyQ2.tx"), "ab\r");
    EXPECT_FALSE(std::filesystem::exists(sim.path() + "/ttyQ2.tty"));
    const RunResult named = run_program(IOSIM_BIN, {"--state", sim.path(), "tty", "2"});
    EXPECT_EQ(named.err, "iosim: tty: ttyQ2: no program holds the port open\n");
    EXPECT_EQ(named.status, 1);
}

} // namespace
