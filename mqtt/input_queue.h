// Where the library's watcher meets the bridge's loop: one event queue of
// the DIO library per watched input, read by the loop at its own pace. The
// loop polls one descriptor, readable while any queue holds events. Nothing
// of the bridge runs on the library's poll thread, and nothing but the loop
// touches the broker.
#ifndef MQTT_INPUT_QUEUE_H
#define MQTT_INPUT_QUEUE_H

#include <cstdint>

namespace mqtt {

// How many events each input's queue holds before it drops and counts them.
constexpr uint32_t kInputQueueCapacity = 1024;

enum class News { level, failed, resumed };

struct InputNews {
    int port = 0; // 0-based
    News news = News::level;
    int level = 0;          // for News::level
    uint64_t time_ns = 0;   // CLOCK_MONOTONIC of the poll that saw it
    int error = 0;          // for News::failed: the errno of the failed read, 0 if unknown
    int reported_level = 0; // for News::failed: the level other than 0 or 1 read, else 0
};

// Makes the descriptor the loop polls (an epoll set of the queues'
// descriptors). Returns it, or -1 with errno.
int inputs_open();

// Opens the queue of `port`: every change, or a level kept `hold_ms`.
// Returns a DIO_* code; on DIO_OK `*level` is the level it starts from, and
// after DIO_ERR_DEVICE or DIO_ERR_RESOURCE errno says why.
int inputs_watch(int port, unsigned long hold_ms, int *level);

// Takes the oldest entry of all the queues; false when none waits.
bool inputs_take(InputNews *news);

// Events the queues lost, being full, since the last call: they reach
// inputs_take's reader at their place in the stream.
unsigned long inputs_take_dropped();

// After inputs_take has found nothing more: for a port whose queue lost
// events since the last call, its level read now, so states stay right even
// then; else (or when the read fails) -1.
int inputs_latest_level(int port);

// Closes every queue; events still waiting are discarded.
void inputs_stop();

} // namespace mqtt

#endif
