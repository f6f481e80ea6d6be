/*
 * The servers' command lines: long options only, read the same way and
 * refused in the same words, and what main does with the outcome.
 */
#ifndef LINEIO_COMMON_OPTIONS_H
#define LINEIO_COMMON_OPTIONS_H

#include <getopt.h>
#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum lineio_decision {
    LINEIO_DECISION_RUN,
    LINEIO_DECISION_HELP,
    LINEIO_DECISION_VERSION,
    LINEIO_DECISION_USAGE_ERROR
};

/* Takes one option; false when it is refused, with the message written. */
typedef bool (*lineio_option_taker)(void *context, int option, const char *argument);

/* Reads `options` (and -h, -V) with getopt_long, from the start; each option
 * but help and version goes to `take`. Help and version end the reading at
 * once. Refuses, into `message`: "<program>: option '<typed>' needs an
 * argument", "<program>: unknown option '<typed>'" and "<program>:
 * unexpected argument '<text>'". */
enum lineio_decision lineio_read_options(int argc, char **argv, const struct option *options,
                                         const char *program, lineio_option_taker take,
                                         void *context, char *message, size_t size);

/* Writes a refusal of the program's own wording into `message`; always
 * false, so a taker can return it. */
__attribute__((format(printf, 3, 4))) bool lineio_refuse(char *message, size_t size,
                                                         const char *format, ...);

/* For main: prints the help or the version on standard output (0, or 1 when
 * it cannot be written) or the refusal on standard error (2). -1 to run. */
int lineio_answer(enum lineio_decision decision, const char *help, const char *version,
                  const char *message);

#ifdef __cplusplus
}
#endif

#endif
