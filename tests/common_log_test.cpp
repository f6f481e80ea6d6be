// The servers' log, as its thread meets standard error: here a pipe that a
// parent left non-blocking and full.
#include "eventually.h"

#include "common/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// True once a thread of this process other than the calling one sleeps.
bool another_thread_sleeps() {
    const std::string self = std::to_string(gettid());
    DIR *tasks = opendir("/proc/self/task");
    bool sleeps = false;
    // cppcheck-suppress readdirCalled ; one thread reads this directory stream
    for (const dirent *entry; tasks != nullptr && (entry = readdir(tasks)) != nullptr;) {
        const std::string task = entry->d_name;
        if (task == "." || task == ".." || task == self) {
            continue;
        }
        std::ifstream file("/proc/self/task/" + task + "/stat");
        const std::string stat{std::istreambuf_iterator<char>(file), {}};
        const std::size_t name_end = stat.rfind(')');
        sleeps = sleeps || (name_end != std::string::npos && name_end + 2 < stat.size() &&
                            stat[name_end + 2] == 'S');
    }
    if (tasks != nullptr) {
        closedir(tasks);
    }
    return sleeps;
}

TEST(Log, LinesWaitForAStandardErrorLeftNonBlocking) {
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
    const std::string block(4096, 'x');
    std::size_t filled = 0;
    for (ssize_t size = 0; (size = write(pipe_fds[1], block.data(), block.size())) > 0;) {
        filled += static_cast<std::size_t>(size);
    }
    ASSERT_EQ(errno, EAGAIN);
    const int saved = dup(STDERR_FILENO);
    ASSERT_EQ(dup2(pipe_fds[1], STDERR_FILENO), STDERR_FILENO);
    log_line("first line %d", 1);
    log_line("second line");
    ASSERT_TRUE(log_start("common_log_test"));
    // The log thread has met the full pipe: it waits on it, or has given up.
    const bool met = eventually(another_thread_sleeps);
    std::string read;
    const std::string expected = "first line 1\nsecond line\n";
    eventually(
        [&] {
            pollfd ready{pipe_fds[0], POLLIN, 0};
            char buffer[4096];
            const ssize_t size =
                poll(&ready, 1, 10) == 1 ? ::read(pipe_fds[0], buffer, sizeof buffer) : 0;
            read.append(buffer, size > 0 ? static_cast<std::size_t>(size) : 0);
            return read.size() >= filled + expected.size();
        },
        10s);
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_TRUE(met);
    EXPECT_EQ(read.size(), filled + expected.size());
    EXPECT_EQ(read.substr(std::min(filled, read.size())), expected);
}

} // namespace
