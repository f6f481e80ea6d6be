// The living processes as /proc shows them, from a child made to show each
// state: one whose first thread has ended while another runs is alive.
#include "common/processes.h"

#include "eventually.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool listed(pid_t pid) {
    bool found = false;
    std::pair<pid_t, bool *> search{pid, &found};
    lineio_each_process(
        [](const lineio_process *process, void *context) {
            auto &wanted = *static_cast<std::pair<pid_t, bool *> *>(context);
            *wanted.second = process->pid == wanted.first;
            return !*wanted.second;
        },
        &search);
    return found;
}

char state_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

void *sleep_on(void * /*unused*/) {
    pause();
    return nullptr;
}

TEST(Processes, AProcessWhoseFirstThreadEndedIsAliveWhileAnotherRuns) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pthread_t other;
        if (pthread_create(&other, nullptr, sleep_on, nullptr) != 0) {
            _exit(1);
        }
        // The thread alone, with no unwinding through the test framework.
        syscall(SYS_exit, 0);
    }
    EXPECT_TRUE(eventually([&] { return state_of(child) == 'Z'; }));
    EXPECT_TRUE(listed(child));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Ended and not yet collected: left out, as when its last thread ends.
    const pid_t ended = fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) {
        _exit(0);
    }
    EXPECT_TRUE(eventually([&] { return state_of(ended) == 'Z'; }));
    EXPECT_FALSE(listed(ended));
    ASSERT_EQ(waitpid(ended, &status, 0), ended);
}

} // namespace
