// The simulator's front door: every member of the open family reaches the
// emulated nodes, and everything else passes through to the C library.
#include "case_name.h"
#include "iosim.h"
#include "sim_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C" int __open_2(const char *, int);
extern "C" int __open64_2(const char *, int);
extern "C" int __openat_2(int, const char *, int);
extern "C" int __openat64_2(int, const char *, int);

namespace {

struct OpenCase {
    const char *name;
    std::function<int(const char *)> open_path;
};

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
    EXPECT_EQ(iosim_open_count(), 0);
    int value = 0;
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
    unsetenv("IOSIM_DIR");
    const int missing = open("/dev/dio", O_RDWR);
    EXPECT_EQ(missing, -1); // no machine here has the node
    EXPECT_EQ(errno, ENOENT);
    if (missing >= 0) {
        close(missing);
    }
}

TEST(SimDevice, UnknownRequestsAndRecordsAreRefused) {
    const SimDir sim;
    sim.use_in_process();
    const int fd = open("/dev/dio", O_RDWR);
    EXPECT_GE(fd, 0);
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

} // namespace
