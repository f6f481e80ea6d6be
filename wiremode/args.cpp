/*
 * Splits the command line into a mode and raw text, and converts that text in a separate step.
 * parse_args() does not look at the number, so a bad one surfaces only when parse_interface() is
 * called. The pointers in Args refer to argv's own strings.
 */
#include "args.h"

#include "serial_if.h"

#include <climits>

namespace wiremode {

namespace {

bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

Args parse_args(int argc, char **argv) {
    Args args;
    if (argc < 2) {
        return args;
    }
    args.device = argv[1];
    args.mode = argc == 2 ? Mode::view : Mode::set;
    args.number = argc == 2 ? nullptr : argv[2];
    return args;
}

bool parse_int(const char *text, int *value) {
    while (is_blank(*text)) {
        ++text;
    }
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    if (!is_digit(*text)) {
        return false;
    }
    // -2147483648 fits an int but 2147483648 does not, so the limit depends on the sign; INT_MIN
    // is widened before it is negated to avoid overflow.
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long magnitude = 0;
    for (; is_digit(*text); ++text) {
        magnitude = magnitude * 10 + (*text - '0');
        // Tested after each digit, so magnitude cannot overflow however long the text is.
        if (magnitude > limit) {
            return false;
        }
    }
    *value = static_cast<int>(negative ? -magnitude : magnitude);
    return true;
}

bool parse_interface(const char *text, int *code) {
    int value = 0;
    // Taken as unsigned, so every negative number is out of range too.
    if (!parse_int(text, &value) || static_cast<unsigned>(value) > SERIAL_IF_RS485_4W) {
        return false;
    }
    *code = value;
    return true;
}

} // namespace wiremode
