/*
 * Turns one event into its output line, inside a buffer the caller owns. format_line picks one of
 * three layouts and sends each piece through a Builder, which cuts the text where the buffer ends.
 * longest_line walks a format as add_custom does but adds up worst-case widths, so a format can be
 * refused before any event is seen. A new specifier needs a case in both walks and in
 * check_format.
 */
#include "format.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace pinwatch {

namespace {

constexpr uint64_t kNsPerSecond = 1000000000U;

// Appends to a fixed buffer, always leaving room for the final newline.
class Builder {
  public:
    Builder(char *out, std::size_t size) : out_(out), size_(size) {}

    __attribute__((format(printf, 2, 3))) void add(const char *format, ...) {
        if (used_ + 1 >= size_) {
            return;
        }
        va_list args;
        va_start(args, format);
        // One byte is held back for the newline and vsnprintf's NUL takes another: with a size of
        // 10, text fills at most 8 bytes, the newline lands at index 8 and the final NUL at index
        // 9.
        const int written = std::vsnprintf(out_ + used_, size_ - used_ - 1, format, args);
        va_end(args);
        if (written > 0) {
            // vsnprintf returns the length the uncut text would have had, so the sum is capped.
            used_ = std::min(used_ + static_cast<std::size_t>(written), size_ - 2);
        }
    }
    // Needs a buffer of at least 2 bytes; the NUL is not counted in the returned length.
    std::size_t finish() {
        out_[used_++] = '\n';
        out_[used_] = '\0';
        return used_;
    }

  private:
    char *out_;
    std::size_t size_;
    std::size_t used_ = 0;
};

void add_specifier(Builder &text, char specifier, const Line &line) {
    switch (specifier) {
    case 'p':
        text.add("%d", line.input);
        break;
    case 'l':
        text.add("%d", line.level);
        break;
    case 'e':
        text.add("%s", edge_text(line.edge));
        break;
    case 's':
        text.add("%llu", static_cast<unsigned long long>(line.time_ns / kNsPerSecond));
        break;
    case 'n':
        // The zero padding keeps this a decimal fraction: 42 ns gives 000000042, while a bare 42
        // after a point would read as 0.42 s.
        text.add("%09llu", static_cast<unsigned long long>(line.time_ns % kNsPerSecond));
        break;
    default:
        text.add("%%");
        break;
    }
}

void add_custom(Builder &text, const char *format, const Line &line) {
    for (const char *at = format; *at != '\0'; ++at) {
        if (*at == '%' && at[1] != '\0') {
            add_specifier(text, *++at, line);
        } else {
            text.add("%c", *at);
        }
    }
}

} // namespace

const char *edge_text(EdgeName edge) {
    switch (edge) {
    case EdgeName::rising:
        return "rising";
    case EdgeName::falling:
        return "falling";
    case EdgeName::initial:
        break;
    }
    return "initial";
}

// For "%p %e" this gives 1 + 1 + 1 + 7 = 10: newline, input, space, edge.
std::size_t longest_line(const char *format) {
    std::size_t size = 1; // the newline
    for (const char *at = format; *at != '\0'; ++at) {
        if (*at != '%' || at[1] == '\0') {
            ++size;
            continue;
        }
        switch (*++at) {
        case 'e':
            size += 7; // "falling", "initial"
            break;
        case 's':
            size += 11; // UINT64_MAX nanoseconds in seconds
            break;
        case 'n':
            size += 9;
            break;
        default:
            ++size; // an input, a level, a '%'
            break;
        }
    }
    return size;
}

std::size_t format_line(const Config &config, const Line &line, char *out, std::size_t size) {
    Builder text(out, size);
    if (config.json) {
        text.add("{\"input\":%d,\"level\":%d,\"edge\":\"%s\",\"hold_ms\":%lu,\"time_ns\":%llu}",
                 line.input, line.level, edge_text(line.edge), config.hold_ms,
                 static_cast<unsigned long long>(line.time_ns));
    } else if (config.format != nullptr) {
        add_custom(text, config.format, line);
    } else {
        text.add("%llu.%09llu\t%s\t%d",
                 static_cast<unsigned long long>(line.time_ns / kNsPerSecond),
                 static_cast<unsigned long long>(line.time_ns % kNsPerSecond), edge_text(line.edge),
                 line.input);
    }
    return text.finish();
}

} // namespace pinwatch
