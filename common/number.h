/*
 * The one reading of numbers and periods on every program's command line,
 * and the one wording of their refusals:
 *
 *   <program>: <what> '<text>': must be <rule>
 *   <program>: <what> '<text>': too large: must be <rule>
 *
 * A number is decimal digits only: no sign, no blanks, leading zeros
 * allowed. A period is such a number with the unit us, ms or s, a bare
 * number being milliseconds.
 */
#ifndef LINEIO_COMMON_NUMBER_H
#define LINEIO_COMMON_NUMBER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum lineio_reading {
    LINEIO_READ = 0,  /* in range: the value was written */
    LINEIO_MALFORMED, /* not a number (or period) at all */
    LINEIO_TOO_SMALL, /* below the range */
    LINEIO_TOO_LARGE, /* above the range, however many digits */
};

/* `low` to `high`; `unit` (may be null) follows the range in refusals. */
struct lineio_range {
    uint64_t low;
    uint64_t high;
    const char *unit;
};

/* Reads a whole number; `*value` is written only when it is in range. */
enum lineio_reading lineio_read_number(const char *text, struct lineio_range range,
                                       uint64_t *value);

/* Reads a period as microseconds; `*microseconds` is written only when it is
 * in `range` (microseconds; the unit is not used). */
enum lineio_reading lineio_read_period(const char *text, struct lineio_range range,
                                       uint64_t *microseconds);

/* How much of an argument a message quotes: up to 64 bytes, cut at the
 * start of a UTF-8 character, then "..." (lineio_shown_more) when there was
 * more, so that a long argument never crowds out the rule that refused it.
 * Used as "%.*s%s", lineio_shown_length(text), text, lineio_shown_more(text). */
int lineio_shown_length(const char *text);
const char *lineio_shown_more(const char *text);

/* The refusal of `text` for `why` with `rule` (what follows "must be "). */
void lineio_refusal(char *out, size_t size, const char *program, const char *what, const char *text,
                    enum lineio_reading why, const char *rule);

/* The refusals with the rule the range makes: "L to H[ unit]"; for periods
 * "L to H, a whole number with us, ms or s (ms without)", each bound in its
 * largest whole unit (100us, 1s). */
void lineio_number_refusal(char *out, size_t size, const char *program, const char *what,
                           const char *text, enum lineio_reading why, struct lineio_range range);
void lineio_period_refusal(char *out, size_t size, const char *program, const char *what,
                           const char *text, enum lineio_reading why, struct lineio_range range);

/* Reads a number (a period) for `what`; on a refusal writes its message
 * into `message` and returns false. */
bool lineio_take_number(const char *program, const char *what, const char *text,
                        struct lineio_range range, uint64_t *value, char *message, size_t size);
bool lineio_take_period(const char *program, const char *what, const char *text,
                        struct lineio_range range, uint64_t *microseconds, char *message,
                        size_t size);

#ifdef __cplusplus
}
#endif

#endif
