/*
 * Turns the command line into a Command in two stages: getopt collects the options, then valid()
 * judges them together, so -n may come before or after the action it belongs to.
 */
#include "options.h"

#include <climits>
#include <unistd.h>

namespace pinstate {

namespace {

bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool valid(const Command &command) {
    // A missing -n leaves the port at -1 and text without digits reads as 0: both stop here.
    if (command.port < 1) {
        return false;
    }
    switch (command.action) {
    case Action::get:
        return (command.value == 1 && command.port <= kInputCount) ||
               (command.value == 0 && command.port <= kOutputCount);
    case Action::set:
        return command.port <= kOutputCount;
    case Action::none:
        break;
    }
    return false;
}

} // namespace

int to_int(const char *text) {
    while (is_blank(*text)) {
        ++text;
    }
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    // Accumulate towards the sign's limit; one past INT_MAX is INT_MIN's magnitude.
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long magnitude = 0;
    for (; is_digit(*text); ++text) {
        // Clamping after each digit keeps the product within long long however long the text is:
        // 99999999999 is cut to 2147483647 at its tenth digit and again at its eleventh.
        magnitude = magnitude * 10 + (*text - '0');
        if (magnitude > limit) {
            magnitude = limit;
        }
    }
    return static_cast<int>(negative ? -magnitude : magnitude);
}

bool parse_options(int argc, char **argv, Command *command) {
    Command parsed;
    optind = 0; // full reset, so parsing can run more than once in a process
    for (int option; (option = getopt(argc, argv, "g:s:n:")) != -1;) {
        switch (option) {
        case 'n':
            parsed.port = to_int(optarg);
            break;
        case 'g':
        case 's':
            // A second -g or -s is refused, even a repeat of the first, whereas a later -n
            // replaces the earlier port.
            if (parsed.action != Action::none) {
                return false;
            }
            parsed.action = option == 'g' ? Action::get : Action::set;
            parsed.value = to_int(optarg);
            break;
        default:
            return false;
        }
    }
    if (!valid(parsed)) {
        return false;
    }
    *command = parsed;
    return true;
}

} // namespace pinstate
