// Starting the poll thread, in a process of its own: no other test may have
// started it first.
#include "dio.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

namespace {

int thread_count() {
    int count = 0;
    DIR *tasks = opendir("/proc/self/task");
    while (const dirent *entry = readdir(tasks)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(tasks);
    return count;
}

int failures_left = 0;

void ignore(int) {}

} // namespace

// Stands in for the C library's, so a test can make thread creation fail.
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                              void *arg) {
    if (failures_left > 0) {
        --failures_left;
        return EAGAIN;
    }
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attr, start, arg);
}

TEST(WatcherStart, OneThreadOnlyOnceARegistrationSucceeds) {
    const int before = thread_count();
    EXPECT_EQ(dio_watch_input(0, nullptr, DIO_TRIGGER_TO_HIGH, 0), DIO_OK);
    EXPECT_EQ(dio_watch_input(1, ignore, DIO_TRIGGER_OFF, 0), DIO_OK);
    EXPECT_EQ(dio_watch_input(1, ignore, DIO_TRIGGER_TO_HIGH, 50), DIO_ERR_HOLD_STEP);
    EXPECT_EQ(thread_count(), before);

    // A failed start leaves the row off; the next registration tries again.
    failures_left = 1;
    EXPECT_EQ(dio_watch_input(1, ignore, DIO_TRIGGER_TO_HIGH, 40), DIO_ERR_THREAD);
    int trigger = 0;
    unsigned long hold = 1;
    ASSERT_EQ(dio_watch_settings(1, &trigger, &hold), DIO_OK);
    EXPECT_EQ(trigger, DIO_TRIGGER_OFF);
    EXPECT_EQ(hold, 0UL);
    EXPECT_EQ(thread_count(), before);

    EXPECT_EQ(dio_watch_input(1, ignore, DIO_TRIGGER_TO_HIGH, 40), DIO_OK);
    EXPECT_EQ(thread_count(), before + 1);
    EXPECT_EQ(dio_watch_input(2, ignore, DIO_TRIGGER_ANY, 0), DIO_OK);
    EXPECT_EQ(thread_count(), before + 1);
}
