/*
 * Reads a command line with getopt_long into a decision, which lineio_answer turns into output and
 * an exit status. Options other than help and version go to the caller's taker, which keeps its
 * results in `context` and can word a refusal through lineio_refuse. On a usage error the message
 * must be filled, because lineio_answer prints it as it stands.
 */
#include "common/options.h"

#include "common/number.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

enum lineio_decision lineio_read_options(int argc, char **argv, const struct option *options,
                                         const char *program, lineio_option_taker taker,
                                         void *context, char *message, size_t size) {
    optind = 0; /* a full reset, so reading can run more than once in a process */
    opterr = 0; /* every refusal is one message of our own */
    /* The leading colon makes getopt_long return ':' for a missing argument, which would otherwise
       come back as '?' like an unknown option. */
    for (int option; (option = getopt_long(argc, argv, ":hV", options, NULL)) != -1;) {
        /* After a long option optind is already past it, so the word before is the one typed. */
        const char *typed = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        if (option == 'h' || option == 'V') {
            return option == 'h' ? LINEIO_DECISION_HELP : LINEIO_DECISION_VERSION;
        }
        if (option == ':' || option == '?') {
            snprintf(message, size,
                     option == ':' ? "%s: option '%.*s%s' needs an argument"
                                   : "%s: unknown option '%.*s%s'",
                     program, lineio_shown_length(typed), typed, lineio_shown_more(typed));
            return LINEIO_DECISION_USAGE_ERROR;
        }
        if (!taker(context, option, optarg)) {
            return LINEIO_DECISION_USAGE_ERROR;
        }
    }
    /* Words that are not options are left from optind on, and none is accepted. */
    if (optind < argc) {
        snprintf(message, size, "%s: unexpected argument '%.*s%s'", program,
                 lineio_shown_length(argv[optind]), argv[optind], lineio_shown_more(argv[optind]));
        return LINEIO_DECISION_USAGE_ERROR;
    }
    return LINEIO_DECISION_RUN;
}

bool lineio_refuse(char *message, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(message, size, format, args);
    va_end(args);
    return false;
}

int lineio_answer(enum lineio_decision decision, const char *help, const char *version,
                  const char *message) {
    switch (decision) {
    case LINEIO_DECISION_HELP:
    case LINEIO_DECISION_VERSION:
        /* Output to a file or pipe is buffered, so a full disk may show only at the flush. */
        return fputs(decision == LINEIO_DECISION_HELP ? help : version, stdout) >= 0 &&
                       fflush(stdout) == 0
                   ? 0
                   : 1;
    case LINEIO_DECISION_USAGE_ERROR:
        fprintf(stderr, "%s\n", message);
        return 2;
    case LINEIO_DECISION_RUN:
        break;
    }
    /* No exit status: main goes on. */
    return -1;
}
