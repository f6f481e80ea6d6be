// Starting the poll thread, in a process of its own: no other test may have
// started it first.
#include "dio.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace {

int failures_left = 0;
int threads_created = 0;

void ignore(int) {}

} // namespace

// The library's calls to pthread_create land here (linked with
// --wrap=pthread_create), so a test can make thread creation fail.
extern "C" int __real_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *),
                                     void *);

extern "C" int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                     void *(*start)(void *), void *arg) {
    if (failures_left > 0) {
        --failures_left;
        return EAGAIN;
    }
    const int result = __real_pthread_create(thread, attr, start, arg);
    threads_created += result == 0 ? 1 : 0;
    return result;
}

TEST(WatcherStart, OneThreadOnlyOnceARegistrationSucceeds) {
    EXPECT_EQ(dio_watch_input(0, nullptr, DIO_TRIGGER_TO_HIGH, 0), DIO_OK);
    EXPECT_EQ(dio_watch_input(1, ignore, DIO_TRIGGER_OFF, 0), DIO_OK);
    EXPECT_EQ(dio_watch_input(1, ignore, DIO_TRIGGER_TO_HIGH, 50), DIO_ERR_HOLD_STEP);
    EXPECT_EQ(threads_created, 0);

    // A failed start leaves the row off; the next registration tries again.
    failures_left = 1;
    EXPECT_EQ(dio_watch_input(1, ignore, DIO_TRIGGER_TO_HIGH, 40), DIO_ERR_THREAD);
    int trigger = 0;
    unsigned long hold = 1;
    ASSERT_EQ(dio_watch_settings(1, &trigger, &hold), DIO_OK);
    EXPECT_EQ(trigger, DIO_TRIGGER_OFF);
    EXPECT_EQ(hold, 0UL);
    EXPECT_EQ(threads_created, 0);

    EXPECT_EQ(dio_watch_input(1, ignore, DIO_TRIGGER_TO_HIGH, 40), DIO_OK);
    EXPECT_EQ(threads_created, 1);
    EXPECT_EQ(dio_watch_input(2, ignore, DIO_TRIGGER_ANY, 0), DIO_OK);
    EXPECT_EQ(threads_created, 1);
}
