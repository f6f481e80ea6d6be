// Where the library's poll thread meets the bridge's loop: the watch
// handler only queues what it saw and wakes the loop through an eventfd;
// the loop takes the entries and does all the publishing. The handler never
// waits on the network, and nothing but the loop touches the broker.
#ifndef MQTT_INPUT_QUEUE_H
#define MQTT_INPUT_QUEUE_H

#include <cstdint>

namespace mqtt {

enum class News { level, failed, resumed };

struct InputNews {
    int port = 0; // 0-based
    News news = News::level;
    int level = 0;        // for News::level
    uint64_t time_ns = 0; // CLOCK_MONOTONIC of the poll that saw it
    int error = 0;        // for News::failed: the errno of the failed read, 0 if unknown
};

// Makes the eventfd the loop polls. Returns it, or -1 with errno.
int inputs_open();

// Registers the watch on `port`: every change, or a level kept `hold_ms`.
// Returns a DIO_* code; on DIO_OK `*level` is the level it starts from, and
// after DIO_ERR_DEVICE errno says why.
int inputs_watch(int port, unsigned long hold_ms, int *level);

// Takes the oldest entry; false when none is queued. Clears the eventfd
// once the queue is empty.
bool inputs_take(InputNews *news);

// Entries lost to a full queue since the last call. The latest level of each
// port is kept apart from the queue, so states stay right even then.
unsigned long inputs_take_dropped();

// The level of the port's latest event, or -1 before any.
int inputs_latest_level(int port);

// Removes every watch: no handler runs once this returns.
void inputs_stop();

} // namespace mqtt

#endif
