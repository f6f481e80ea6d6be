/*
 * Checks a safe-output pattern and drives the outputs it names. parse_pattern stores a Pattern
 * only once the whole text has passed; apply_pattern sends its levels through the function it is
 * given, and apply_and_report supplies the device library's and reports the result.
 */
#include "common/safe_outputs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lineio {

bool parse_pattern(const char *text, Pattern *pattern) {
    Pattern parsed;
    // The end of the text is not a pattern character, so a short text stops
    // the loop before it reads past the end.
    for (int i = 0; i < kOutputs; ++i) {
        const char mark = text[i];
        if (mark == '0' || mark == '1') {
            parsed.levels[static_cast<std::size_t>(i)] = mark - '0';
        } else if (mark != '-') {
            return false;
        }
    }
    if (text[kOutputs] != '\0') {
        return false;
    }
    // Copies no NUL: `text` starts zeroed and is one longer.
    std::memcpy(parsed.text, text, kOutputs);
    *pattern = parsed;
    return true;
}

Outcome apply_pattern(const Pattern &pattern, int (*write_output)(int port, int level)) {
    Outcome first;
    for (int port = 0; port < kOutputs; ++port) {
        const int level = pattern.levels[static_cast<std::size_t>(port)];
        // errno is read right after the first failure, before another write can change it. With
        // "-10-", if ports 1 and 2 both fail, port 1 is kept and reported as output 2.
        if (level != kLeaveAlone && write_output(port, level) != DIO_OK && first.ok()) {
            first = {port, errno};
        }
    }
    return first;
}

int apply_and_report(const char *program, const Pattern &pattern) {
    const Outcome outcome = apply_pattern(pattern, dio_write_output);
    if (!outcome.ok()) {
        std::fprintf(stderr, "%s: safe outputs %s not applied: output %d: %s\n", program,
                     pattern.text, outcome.output + 1, std::strerror(outcome.error));
        return 1;
    }
    std::fprintf(stderr, "%s: safe outputs %s applied\n", program, pattern.text);
    return 0;
}

} // namespace lineio
