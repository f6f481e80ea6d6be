#include "input_queue.h"

#include "dio.h"

#include <array>
#include <cerrno>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace mqtt {

namespace {

constexpr std::size_t kQueueSize = 1024;

// Guarded by lock; `taken` and `queued` count entries ever taken and queued.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
std::array<InputNews, kQueueSize> ring{};
unsigned long queued = 0;
unsigned long taken = 0;
unsigned long dropped = 0;
std::array<int, DIO_PORT_COUNT> latest{-1, -1, -1, -1};
int wake_fd = -1;

class Guard {
  public:
    Guard() { pthread_mutex_lock(&lock); }
    ~Guard() { pthread_mutex_unlock(&lock); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

// Runs on the library's poll thread: queue, wake the loop, return.
void on_event(const DioEvent *event, void * /*context*/) {
    InputNews news;
    news.port = event->port;
    news.time_ns = event->time_ns;
    switch (event->kind) {
    case DIO_EVENT_READ_FAILED:
        news.news = News::failed;
        news.error = event->error;
        break;
    case DIO_EVENT_READ_RESUMED:
        news.news = News::resumed;
        break;
    default:
        news.news = News::level;
        news.level = event->level;
        break;
    }
    {
        const Guard guard;
        if (news.news == News::level && news.port >= 0 && news.port < DIO_PORT_COUNT) {
            latest[static_cast<std::size_t>(news.port)] = news.level;
        }
        if (queued - taken < kQueueSize) {
            ring[queued % kQueueSize] = news;
            ++queued;
        } else {
            ++dropped;
        }
    }
    const uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
}

} // namespace

int inputs_open() {
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return wake_fd;
}

int inputs_watch(int port, unsigned long hold_ms, int *level) {
    return dio_watch_events(port, on_event, nullptr, DIO_TRIGGER_ANY, hold_ms, level);
}

bool inputs_take(InputNews *news) {
    const Guard guard;
    if (taken == queued) {
        uint64_t count = 0;
        (void)!::read(wake_fd, &count, sizeof count);
        return false;
    }
    *news = ring[taken % kQueueSize];
    ++taken;
    return true;
}

unsigned long inputs_take_dropped() {
    const Guard guard;
    const unsigned long count = dropped;
    dropped = 0;
    return count;
}

int inputs_latest_level(int port) {
    const Guard guard;
    return latest[static_cast<std::size_t>(port)];
}

void inputs_stop() {
    for (int port = 0; port < DIO_PORT_COUNT; ++port) {
        dio_watch_events(port, nullptr, nullptr, DIO_TRIGGER_OFF, 0, nullptr);
    }
}

} // namespace mqtt
