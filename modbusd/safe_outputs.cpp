#include "safe_outputs.h"

#include "dio.h"

#include <cerrno>
#include <cstring>

namespace modbusd {

bool parse_pattern(const char *text, Pattern *pattern) {
    Pattern parsed;
    // The end of the text is not a pattern character, so a short text stops
    // the loop before it reads past the end.
    for (int i = 0; i < kPoints; ++i) {
        const char mark = text[i];
        if (mark == '0' || mark == '1') {
            parsed.levels[static_cast<std::size_t>(i)] = mark - '0';
        } else if (mark != '-') {
            return false;
        }
    }
    if (text[kPoints] != '\0') {
        return false;
    }
    std::memcpy(parsed.text, text, kPoints);
    *pattern = parsed;
    return true;
}

Outcome apply_pattern(const Pattern &pattern, int (*write_output)(int port, int level)) {
    Outcome first;
    for (int port = 0; port < kPoints; ++port) {
        const int level = pattern.levels[static_cast<std::size_t>(port)];
        if (level != kLeaveAlone && write_output(port, level) != DIO_OK && first.ok()) {
            first = {port, errno};
        }
    }
    return first;
}

} // namespace modbusd
