/*
 * Turns command-line text into range-checked numbers or microseconds and words the refusals. Both
 * readers take their digits from digits_of and end in within_range; the period reader scales in
 * between. The lineio_take_ functions pair a reader with its refusal, handing on the reading
 * result so that it can shape the wording. Text quoted from the user is shortened by
 * lineio_shown_length and lineio_shown_more, which must keep to the same limit.
 */
#include "common/number.h"

#include <stdio.h>
#include <string.h>

/* Both bounds belong to the range, and `*value` stays untouched on a refusal. */
static enum lineio_reading within_range(uint64_t number, struct lineio_range range,
                                        uint64_t *value) {
    if (number < range.low) {
        return LINEIO_TOO_SMALL;
    }
    if (number > range.high) {
        return LINEIO_TOO_LARGE;
    }
    *value = number;
    return LINEIO_READ;
}

/* The digits at `text` up to `end`; false for none or a non-digit. An
 * overflow reads as UINT64_MAX, which no range below it takes. */
static int digits_of(const char *text, const char *end, uint64_t *number) {
    if (text == end) {
        return 0;
    }
    uint64_t result = 0;
    for (; text != end; ++text) {
        if (*text < '0' || *text > '9') {
            return 0;
        }
        const uint64_t digit = (uint64_t)(*text - '0');
        /* Compares before multiplying, since the product could wrap. For digit 5 the largest
           result that still fits is 1844674407370955161, giving exactly UINT64_MAX. Once there,
           the result stays there, while the remaining characters are still checked for being
           digits. */
        result = result > (UINT64_MAX - digit) / 10 ? UINT64_MAX : result * 10 + digit;
    }
    *number = result;
    return 1;
}

enum lineio_reading lineio_read_number(const char *text, struct lineio_range range,
                                       uint64_t *value) {
    uint64_t number = 0;
    if (!digits_of(text, text + strlen(text), &number)) {
        return LINEIO_MALFORMED;
    }
    /* UINT64_MAX itself is a number a range may end at; more digits are not. */
    if (number == UINT64_MAX && strcmp(text + strspn(text, "0"), "18446744073709551615") != 0) {
        /* The digits overflowed, so even a range ending at UINT64_MAX refuses them. Leading zeros
           are skipped in the comparison and do not count as overflow. */
        return LINEIO_TOO_LARGE;
    }
    return within_range(number, range, value);
}

enum lineio_reading lineio_read_period(const char *text, struct lineio_range range,
                                       uint64_t *microseconds) {
    /* Splits "5ms" into "5" and "ms". A sign or a decimal point ends the digits too: "1.5s" leaves
       ".5s", which is no unit. */
    const char *unit = text + strspn(text, "0123456789");
    uint64_t scale = 0;
    if (*unit == '\0' || strcmp(unit, "ms") == 0) {
        scale = 1000;
    } else if (strcmp(unit, "us") == 0) {
        scale = 1;
    } else if (strcmp(unit, "s") == 0) {
        scale = 1000000;
    } else {
        return LINEIO_MALFORMED;
    }
    uint64_t number = 0;
    /* Empty text and a lone "ms" pass the unit check and are refused here for want of digits. */
    if (!digits_of(text, unit, &number)) {
        return LINEIO_MALFORMED;
    }
    /* Dividing the limit avoids an overflowing product; `scale` is 1, 1000 or 1000000 by now, so
       never zero. */
    if (number > UINT64_MAX / scale) {
        return LINEIO_TOO_LARGE;
    }
    return within_range(number * scale, range, microseconds);
}

enum { kShownMax = 64 };

int lineio_shown_length(const char *text) {
    /* Looking one byte past the limit tells exactly 64 bytes from more without scanning all of a
       long argument. */
    size_t length = strnlen(text, kShownMax + 1);
    if (length <= kShownMax) {
        return (int)length;
    }
    length = kShownMax;
    /* Bytes of the form 10xxxxxx continue a UTF-8 character. With a two-byte character at indexes
       63 and 64, the byte at 64 is such a one, so the length drops to 63 and the whole character
       is left out. */
    while (length > 0 && ((unsigned char)text[length] & 0xC0U) == 0x80U) {
        --length; /* inside a character: cut before it */
    }
    return (int)length;
}

const char *lineio_shown_more(const char *text) {
    return strnlen(text, kShownMax + 1) > kShownMax ? "..." : "";
}

void lineio_refusal(char *out, size_t size, const char *program, const char *what, const char *text,
                    enum lineio_reading why, const char *rule) {
    /* Only a value above the range gets words of its own; malformed and too small both read as the
       bare rule. */
    snprintf(out, size, "%s: %s '%.*s%s': %smust be %s", program, what, lineio_shown_length(text),
             text, lineio_shown_more(text), why == LINEIO_TOO_LARGE ? "too large: " : "", rule);
}

void lineio_number_refusal(char *out, size_t size, const char *program, const char *what,
                           const char *text, enum lineio_reading why, struct lineio_range range) {
    char rule[96];
    const char *unit = range.unit != NULL ? range.unit : "";
    snprintf(rule, sizeof rule, "%llu to %llu%s%s", (unsigned long long)range.low,
             (unsigned long long)range.high, *unit != '\0' ? " " : "", unit);
    lineio_refusal(out, size, program, what, text, why, rule);
}

/* A period in its largest whole unit: 100us, 5ms, 1s. */
static void period_text(char *out, size_t size, uint64_t microseconds) {
    /* Zero divides by everything, so it is kept out of the larger units and shows as 0us. 1500000
       is not whole seconds and becomes 1500ms. */
    if (microseconds != 0 && microseconds % 1000000 == 0) {
        snprintf(out, size, "%llus", (unsigned long long)(microseconds / 1000000));
    } else if (microseconds != 0 && microseconds % 1000 == 0) {
        snprintf(out, size, "%llums", (unsigned long long)(microseconds / 1000));
    } else {
        snprintf(out, size, "%lluus", (unsigned long long)microseconds);
    }
}

void lineio_period_refusal(char *out, size_t size, const char *program, const char *what,
                           const char *text, enum lineio_reading why, struct lineio_range range) {
    /* UINT64_MAX has 20 digits, so 32 bytes hold any bound with its unit. */
    char low[32];
    char high[32];
    char rule[128];
    period_text(low, sizeof low, range.low);
    period_text(high, sizeof high, range.high);
    snprintf(rule, sizeof rule, "%s to %s, a whole number with us, ms or s (ms without)", low,
             high);
    lineio_refusal(out, size, program, what, text, why, rule);
}

bool lineio_take_number(const char *program, const char *what, const char *text,
                        struct lineio_range range, uint64_t *value, char *message, size_t size) {
    const enum lineio_reading read = lineio_read_number(text, range, value);
    if (read != LINEIO_READ) {
        lineio_number_refusal(message, size, program, what, text, read, range);
    }
    return read == LINEIO_READ;
}

bool lineio_take_period(const char *program, const char *what, const char *text,
                        struct lineio_range range, uint64_t *microseconds, char *message,
                        size_t size) {
    const enum lineio_reading read = lineio_read_period(text, range, microseconds);
    if (read != LINEIO_READ) {
        lineio_period_refusal(message, size, program, what, text, read, range);
    }
    return read == LINEIO_READ;
}
