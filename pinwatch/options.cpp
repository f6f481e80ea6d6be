/*
 * Turns argv into a Parsed: a decision, a configuration and, for a refusal, a message.
 * parse_options first has getopt_long feed each option to take_option, whose helpers check the
 * text and store the value, and then takes the remaining words as inputs. A helper that returns
 * false has already recorded the refusal, and parsing stops there, so the message is about the
 * first problem met. Rules that span several arguments are checked last. The configuration keeps
 * pointers into argv for the format and the command, so argv must outlive it.
 */
#include "options.h"

#include "format.h"

#include "common/number.h"
#include "dio.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <getopt.h>

namespace pinwatch {

namespace {

// Each long option maps to its short letter, so take_option handles both spellings in one case.
// The row of zeros ends the table for getopt_long.
constexpr option kLongOptions[] = {
    {"edges", required_argument, nullptr, 'e'},
    {"hold", required_argument, nullptr, 'H'},
    {"num-events", required_argument, nullptr, 'n'},
    {"idle-timeout", required_argument, nullptr, 'i'},
    {"initial-state", no_argument, nullptr, 'I'},
    {"format", required_argument, nullptr, 'F'},
    {"json", no_argument, nullptr, 'j'},
    {"event-clock", required_argument, nullptr, 'E'},
    {"exec", required_argument, nullptr, 'x'},
    {"quiet", no_argument, nullptr, 'q'},
    {"poll-interval", required_argument, nullptr, 'P'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The library's own rule: 0, or MIN..MAX in steps of STEP.
bool valid_hold(uint64_t ms) {
    // With the limits the refusal text names, 40 and 60 pass, 20 is too small and 50 leaves a
    // remainder of 10.
    return ms == 0 ||
           (ms >= DIO_HOLD_MIN_MS && ms <= DIO_HOLD_MAX_MS && ms % DIO_HOLD_STEP_MS == 0);
}

// A refusal whose message is already written; always false.
bool refuse(Parsed &parsed) {
    parsed.decision = Decision::usage_error;
    return false;
}

// Fills the refusal; always false, so callers can return it.
__attribute__((format(printf, 2, 3))) bool refuse(Parsed &parsed, const char *format, ...) {
    parsed.decision = Decision::usage_error;
    va_list args;
    va_start(args, format);
    // A message longer than the array is cut to 255 characters and still ends with a NUL.
    std::vsnprintf(parsed.message, sizeof parsed.message, format, args);
    va_end(args);
    return false;
}

bool take_edges(Parsed &parsed, const char *text) {
    if (std::strcmp(text, "rising") == 0) {
        parsed.config.edges = Edges::rising;
    } else if (std::strcmp(text, "falling") == 0) {
        parsed.config.edges = Edges::falling;
    } else if (std::strcmp(text, "both") == 0) {
        parsed.config.edges = Edges::both;
    } else {
        return refuse(parsed, "pinwatch: edges '%.*s%s': must be rising, falling or both",
                      lineio_shown_length(text), text, lineio_shown_more(text));
    }
    return true;
}

bool take_clock(Parsed &parsed, const char *text) {
    if (std::strcmp(text, "monotonic") != 0 && std::strcmp(text, "realtime") != 0) {
        return refuse(parsed, "pinwatch: event clock '%.*s%s': must be monotonic or realtime",
                      lineio_shown_length(text), text, lineio_shown_more(text));
    }
    // Assigned both ways, so the last --event-clock given wins.
    parsed.config.realtime = std::strcmp(text, "realtime") == 0;
    return true;
}

bool take_hold(Parsed &parsed, const char *text) {
    uint64_t ms = 0;
    const lineio_reading read = lineio_read_number(text, {0, DIO_HOLD_MAX_MS, nullptr}, &ms);
    // The range given to the reader only caps the value; the gap between 0 and the minimum, and
    // the steps, are left to valid_hold. ms is looked at only after a successful read.
    if (read != LINEIO_READ || !valid_hold(ms)) {
        lineio_refusal(parsed.message, sizeof parsed.message, "pinwatch", "hold time", text, read,
                       "0, or 40 to 3600000 ms in steps of 20");
        return refuse(parsed);
    }
    parsed.config.hold_ms = static_cast<unsigned long>(ms);
    return true;
}

bool take_number(Parsed &parsed, const char *text, lineio_range range, uint64_t &value,
                 const char *what) {
    // On success the || stops before refuse, leaving the decision alone; on failure refuse records
    // the usage error and supplies the false.
    return lineio_take_number("pinwatch", what, text, range, &value, parsed.message,
                              sizeof parsed.message) ||
           refuse(parsed);
}

// The library's own range.
bool take_poll_interval(Parsed &parsed, const char *text) {
    // Read into a local because the field is an unsigned long, which need not be the same type as
    // uint64_t.
    uint64_t us = 0;
    if (!lineio_take_period("pinwatch", "poll interval", text,
                            {DIO_POLL_INTERVAL_MIN_US, DIO_POLL_INTERVAL_MAX_US, nullptr}, &us,
                            parsed.message, sizeof parsed.message)) {
        return refuse(parsed);
    }
    parsed.config.poll_interval_us = static_cast<unsigned long>(us);
    return true;
}

bool take_format(Parsed &parsed, const char *text) {
    // Room for '%', a UTF-8 character of up to 4 bytes and the NUL.
    char bad[8];
    // Has to come before longest_line, which counts an unknown specifier as one byte instead of
    // refusing it.
    if (!check_format(text, bad, sizeof bad)) {
        return refuse(parsed,
                      "pinwatch: format '%.*s%s': unknown specifier '%s' (known: %%p %%l %%e "
                      "%%s %%n %%%%)",
                      lineio_shown_length(text), text, lineio_shown_more(text), bad);
    }
    // The newline counts: 4095 plain characters pass, 4096 make a line of 4097 and are refused.
    if (const std::size_t longest = longest_line(text); longest > kLineMax) {
        return refuse(parsed,
                      "pinwatch: format too long: its lines could take %zu bytes, more than %zu",
                      longest, kLineMax);
    }
    parsed.config.format = text;
    return true;
}

bool take_input(Parsed &parsed, const char *text) {
    uint64_t number = 0;
    if (!take_number(parsed, text, {1, kInputCount, nullptr}, number, "input")) {
        return false;
    }
    Config &config = parsed.config;
    // Refusing duplicates also keeps the array in bounds: distinct numbers from 1 to kInputCount
    // can never need more than kInputCount places.
    for (int i = 0; i < config.input_count; ++i) {
        if (config.inputs[static_cast<std::size_t>(i)] == static_cast<int>(number)) {
            return refuse(parsed, "pinwatch: input %.*s%s given twice", lineio_shown_length(text),
                          text, lineio_shown_more(text));
        }
    }
    config.inputs[static_cast<std::size_t>(config.input_count++)] = static_cast<int>(number);
    return true;
}

// One option; false when it is refused. Help and version end parsing at once.
bool take_option(Parsed &parsed, int option, const char *argument, const char *word) {
    Config &config = parsed.config;
    switch (option) {
    case 'e':
        return take_edges(parsed, argument);
    case 'H':
        return take_hold(parsed, argument);
    case 'n':
        // The range starts at 1 because a stored 0 means no limit; the idle time-out below does
        // the same.
        return take_number(parsed, argument, {1, UINT64_MAX, nullptr}, config.num_events,
                           "number of events");
    case 'i':
        return take_number(parsed, argument, {1, kIdleMaxMs, nullptr}, config.idle_ms,
                           "idle time-out (ms)");
    case 'I':
        config.initial_state = true;
        return true;
    case 'F':
        return take_format(parsed, argument);
    case 'j':
        config.json = true;
        return true;
    case 'E':
        return take_clock(parsed, argument);
    case 'x':
        config.exec = argument;
        return true;
    case 'q':
        config.quiet = true;
        return true;
    case 'P':
        return take_poll_interval(parsed, argument);
    // getopt_long returns ':' for a missing argument because the short option string starts with a
    // colon; an unknown option comes back as '?' and reaches the default case.
    case ':':
        return refuse(parsed, "pinwatch: option '%.*s%s' needs an argument",
                      lineio_shown_length(word), word, lineio_shown_more(word));
    default:
        return refuse(parsed, "pinwatch: unknown option '%.*s%s'", lineio_shown_length(word), word,
                      lineio_shown_more(word));
    }
}

} // namespace

bool check_format(const char *format, char *bad, std::size_t size) {
    for (const char *at = format; *at != '\0'; ++at) {
        if (*at != '%') {
            continue;
        }
        ++at;
        // Must be tested before strchr, which also finds the terminating NUL: a format ending in a
        // lone % would pass as known and the loop would step beyond the string.
        if (*at == '\0') {
            std::snprintf(bad, size, "%%");
            return false;
        }
        // The same letters that add_specifier and longest_line handle, plus '%' itself.
        if (std::strchr("plesn%", *at) == nullptr) {
            // The whole character, however many bytes it takes in UTF-8.
            int length = 1;
            // Continuation bytes have the top bits 10. The NUL does not, so the scan cannot run
            // past the end; for a two-byte character such as é it stops at length 2.
            while (length < 4 && (static_cast<unsigned char>(at[length]) & 0xC0U) == 0x80U) {
                ++length;
            }
            std::snprintf(bad, size, "%%%.*s", length, at);
            return false;
        }
    }
    return true;
}

int trigger_of(Edges edges) {
    switch (edges) {
    case Edges::rising:
        return DIO_TRIGGER_TO_HIGH;
    case Edges::falling:
        return DIO_TRIGGER_TO_LOW;
    case Edges::both:
        break;
    }
    return DIO_TRIGGER_ANY;
}

namespace {

// The options before and among the inputs; false when one ends parsing.
bool take_options(Parsed &parsed, int argc, char **argv) {
    optind = 0; // full reset, so parsing can run more than once in a process
    opterr = 0; // every refusal is one message of our own
    for (int option; (option = getopt_long(argc, argv, ":e:H:n:i:IF:jE:x:qP:hV", kLongOptions,
                                           nullptr)) != -1;) {
        // Arguments after this one are not looked at: "-h --bogus" prints the help, while "--bogus
        // -h" is refused.
        if (option == 'h' || option == 'V') {
            parsed.decision = option == 'h' ? Decision::help : Decision::version;
            return false;
        }
        // A refused option is named as typed: a long one whole, a short one
        // alone even inside a cluster like -qz.
        const char *typed = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        char short_name[3] = {'-', static_cast<char>(optopt), '\0'};
        const char *word = std::strncmp(typed, "--", 2) == 0 ? typed : short_name;
        // optarg is null for options that take no argument; their cases do not read it. word
        // serves refusals alone.
        if (!take_option(parsed, option, optarg, word)) {
            return false;
        }
    }
    return true;
}

} // namespace

Parsed parse_options(int argc, char **argv) {
    // Starts out as usage_error and becomes run only after the last check, so an early return
    // cannot start a watch.
    Parsed parsed;
    if (!take_options(parsed, argc, argv)) {
        return parsed;
    }
    // By default GNU getopt_long has moved the options ahead of the other words, so "2 -q 3"
    // leaves 2 and 3 from optind on.
    for (int i = optind; i < argc; ++i) {
        if (!take_input(parsed, argv[i])) {
            return parsed;
        }
    }
    if (parsed.config.input_count == 0) {
        refuse(parsed, "pinwatch: no input given: name inputs 1 to 4");
        return parsed;
    }
    // Checked once everything is parsed, since the two options may come in either order.
    if (parsed.config.format != nullptr && parsed.config.json) {
        refuse(parsed, "pinwatch: --format and --json cannot be used together");
        return parsed;
    }
    parsed.decision = Decision::run;
    return parsed;
}

} // namespace pinwatch
