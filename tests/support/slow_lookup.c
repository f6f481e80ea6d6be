/* Preloaded into a program to make looking up the name in
 * LINEIO_TEST_SLOW_HOST take LINEIO_TEST_SLOW_MS milliseconds, as with a
 * slow name server, and find 127.0.0.1. Other names are looked up as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int (*lookup_fn)(const char *, const char *, const struct addrinfo *, struct addrinfo **);

int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                struct addrinfo **res) {
    /* Copied, not cast: ISO C has no cast from an object pointer to a function's. */
    void *symbol = dlsym(RTLD_NEXT, "getaddrinfo");
    lookup_fn real;
    memcpy(&real, &symbol, sizeof real);
    const char *slow = getenv("LINEIO_TEST_SLOW_HOST");
    const char *ms = getenv("LINEIO_TEST_SLOW_MS");
    if (node != NULL && slow != NULL && strcmp(node, slow) == 0) {
        const long delay = ms != NULL ? atol(ms) : 0;
        const struct timespec wait = {delay / 1000, (delay % 1000) * 1000000L};
        nanosleep(&wait, NULL);
        node = "127.0.0.1";
    }
    return real(node, service, hints, res);
}
