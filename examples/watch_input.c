/*
 * watch_input: prints one line per event on a digital input until
 * interrupted, using the DIO library's input watcher.
 *
 *   watch_input PORT TRIGGER HOLD_MS
 *
 * PORT is the 0-based input index (0..3), TRIGGER 0 (to high), 1 (to low) or
 * 2 (any change), HOLD_MS 0 or 40..3600000 in steps of 20. Exit status 2 for
 * arguments that are not numbers or name no event kind, 1 when the library
 * refuses the watch.
 */
#include <dio.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static struct timespec start;

static double seconds_since_start(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) / 1e9;
}

/* Runs on the watcher's poll thread. */
static void on_event(int port) {
    printf("event port %d at %.3f s\n", port, seconds_since_start());
    fflush(stdout);
}

static int parse_number(const char *text, long min, long max, long *value) {
    char *end = NULL;
    errno = 0;
    long parsed = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < min || parsed > max) {
        return 0;
    }
    *value = parsed;
    return 1;
}

static const char *describe(int result) {
    switch (result) {
    case DIO_ERR_PORT:
        return "port out of range";
    case DIO_ERR_ARG:
        return "unknown trigger kind";
    case DIO_ERR_HOLD_RANGE:
        return "hold time out of range";
    case DIO_ERR_HOLD_STEP:
        return "hold time not a multiple of 20 ms";
    case DIO_ERR_THREAD:
        return "poll thread could not start";
    default:
        return "unknown error";
    }
}

static int is_argument_error(int result) {
    return result == DIO_ERR_PORT || result == DIO_ERR_ARG || result == DIO_ERR_HOLD_RANGE ||
           result == DIO_ERR_HOLD_STEP;
}

int main(int argc, char **argv) {
    const char *usage = "usage: watch_input PORT TRIGGER HOLD_MS";
    long port = 0;
    long trigger = 0;
    long hold_ms = 0;
    /* The library takes trigger -1 as "remove the watch": never what a
     * caller of this program means, so only the three event kinds pass. */
    if (argc != 4 || !parse_number(argv[1], -1000, 1000, &port) ||
        !parse_number(argv[2], DIO_TRIGGER_TO_HIGH, DIO_TRIGGER_ANY, &trigger) ||
        !parse_number(argv[3], 0, 1000000000L, &hold_ms)) {
        fprintf(stderr, "%s\n", usage);
        return 2;
    }

    /* Block the stop signals before the poll thread exists, so only
     * sigwait below ever sees them. */
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, NULL);

    clock_gettime(CLOCK_MONOTONIC, &start);
    int result = dio_watch_input((int)port, on_event, (int)trigger, (unsigned long)hold_ms);
    if (result != DIO_OK) {
        if (is_argument_error(result)) {
            fprintf(stderr, "%s\n", usage);
        }
        fprintf(stderr, "watch_input: refused: %s (%d)\n", describe(result), result);
        return 1;
    }
    printf("watching input %ld\n", port);
    fflush(stdout);

    int signal_number = 0;
    sigwait(&stop, &signal_number);
    return 0;
}
