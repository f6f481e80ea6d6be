/*
 * Turns stop signals into a readable descriptor: lineio_stop_fd blocks the set that
 * lineio_stop_signals builds, then opens a signalfd on that same set.
 */
#include "common/stop.h"

#include "common/descriptor.h"

#include <pthread.h>
#include <stddef.h>
#include <sys/signalfd.h>

bool lineio_signal_ignored(int number) {
    struct sigaction action;
    return sigaction(number, NULL, &action) == 0 && action.sa_handler == SIG_IGN;
}

sigset_t lineio_stop_signals(void) {
    static const int kStops[] = {SIGTERM, SIGINT, SIGHUP};
    sigset_t set;
    sigemptyset(&set);
    for (size_t i = 0; i < sizeof kStops / sizeof kStops[0]; ++i) {
        if (!lineio_signal_ignored(kStops[i])) {
            sigaddset(&set, kStops[i]);
        }
    }
    return set;
}

int lineio_stop_fd(void) {
    const sigset_t stops = lineio_stop_signals();
    /* Blocked before the signalfd exists: a signal that comes in between stays pending and is read
       from the descriptor. */
    pthread_sigmask(SIG_BLOCK, &stops, NULL);
    signal(SIGPIPE, SIG_IGN);
    return lineio_above_standard_streams(signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
}
