/*
 * Merges the library's queues, one per watched input, into a single stream ordered by time.
 * inputs_open must run before inputs_watch, which adds each queue's descriptor to the epoll set.
 * inputs_take then compares one event held per port and hands out the oldest, while entries that
 * report lost events are only counted and flagged for inputs_take_dropped and inputs_latest_level.
 * The state is shared by all these functions without a lock, so one thread must make the calls.
 */
#include "input_queue.h"

#include "dio.h"

#include <array>
#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

namespace mqtt {

namespace {

struct PortQueue {
    int handle = 0; // 0: not watched
    bool has_next = false;
    DioEvent next{};   // the queue's oldest event, taken to compare times
    bool lost = false; // events were lost since inputs_latest_level looked
};

std::array<PortQueue, DIO_PORT_COUNT> queues{};
unsigned long dropped = 0;
int epoll_fd = -1;

// The port's oldest event, if one waits.
bool peek(PortQueue &queue) {
    unsigned count = 0;
    if (!queue.has_next && queue.handle != 0 &&
        dio_queue_read(queue.handle, &queue.next, 1, 0, &count) == DIO_OK && count == 1) {
        queue.has_next = true;
    }
    return queue.has_next;
}

// The port whose oldest event came first, or -1 when none waits.
int oldest_port() {
    int oldest = -1;
    for (int port = 0; port < DIO_PORT_COUNT; ++port) {
        PortQueue &queue = queues[static_cast<std::size_t>(port)];
        if (peek(queue) &&
            (oldest < 0 ||
             queue.next.time_ns < queues[static_cast<std::size_t>(oldest)].next.time_ns)) {
            oldest = port;
        }
    }
    return oldest;
}

// Loss entries must not come here: they would fall to the default case and pass for a level.
InputNews news_of(const DioEvent &event) {
    InputNews news;
    news.port = event.port;
    news.time_ns = event.time_ns;
    switch (event.kind) {
    case DIO_EVENT_READ_FAILED:
        news.news = News::failed;
        news.error = event.error;
        news.reported_level = event.reported_level;
        break;
    case DIO_EVENT_READ_RESUMED:
        news.news = News::resumed;
        break;
    default:
        news.news = News::level;
        news.level = event.level;
        break;
    }
    return news;
}

} // namespace

int inputs_open() {
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    return epoll_fd;
}

int inputs_watch(int port, unsigned long hold_ms, int *level) {
    const DioQueueConfig config{1U << port, DIO_TRIGGER_ANY, hold_ms, kInputQueueCapacity, 0};
    int handle = 0;
    int levels[DIO_PORT_COUNT] = {};
    const int result = dio_queue_open(&config, &handle, levels);
    if (result != DIO_OK) {
        return result;
    }
    int fd = -1;
    dio_queue_fd(handle, &fd);
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.u32 = static_cast<uint32_t>(port);
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &watch) != 0) {
        // Kept because closing the queue may overwrite errno, which the caller reads after
        // DIO_ERR_RESOURCE.
        const int reason = errno;
        dio_queue_close(handle);
        errno = reason;
        return DIO_ERR_RESOURCE;
    }
    // Stored only once the descriptor is in the epoll set, so a failed call leaves no handle
    // behind.
    queues[static_cast<std::size_t>(port)] = PortQueue{handle, false, {}, false};
    *level = levels[port];
    return DIO_OK;
}

bool inputs_take(InputNews *news) {
    for (int port = oldest_port(); port >= 0; port = oldest_port()) {
        PortQueue &queue = queues[static_cast<std::size_t>(port)];
        // Frees the slot; `next` itself stays valid until the next peek refills it.
        queue.has_next = false;
        if (queue.next.kind == DIO_EVENT_LOST) {
            dropped += queue.next.lost;
            queue.lost = true;
            continue;
        }
        *news = news_of(queue.next);
        return true;
    }
    return false;
}

unsigned long inputs_take_dropped() {
    const unsigned long count = dropped;
    dropped = 0;
    return count;
}

int inputs_latest_level(int port) {
    PortQueue &queue = queues[static_cast<std::size_t>(port)];
    if (!queue.lost) {
        return -1;
    }
    // Read once: a read that fails is the queue's to report.
    queue.lost = false;
    int level = -1;
    return dio_read_input(port, &level) == DIO_OK && (level == 0 || level == 1) ? level : -1;
}

void inputs_stop() {
    for (PortQueue &queue : queues) {
        if (queue.handle != 0) {
            dio_queue_close(queue.handle); // its descriptor leaves the epoll set
        }
        queue = PortQueue{};
    }
}

} // namespace mqtt
