// --check-config's lines: TOML a file could hold, but for what is not set
// and what is masked.
#include "common/config.h"

#include <cstring>

namespace lineio {

namespace {

// Prints one line per option. print_settings walks the table, hands each entry that is not
// command-line-only to the tell callback with a new SettingLine, and prints the result if it is to
// be shown. The setters start value_ afresh, except item, which extends a list already there.
constexpr const char kMask[] = "\"********\"";

} // namespace

void SettingLine::append(const char *text, std::size_t size) {
    // One byte stays reserved for the terminator: with 5 bytes of room, a 9-byte text adds its
    // first 5 and the rest is dropped.
    const std::size_t room = sizeof value_ - 1 - used_;
    const std::size_t taken = size < room ? size : room;
    std::memcpy(value_ + used_, text, taken);
    used_ += taken;
    value_[used_] = '\0';
}

// A basic string: quotes, backslashes and control characters escaped.
void SettingLine::append_quoted(const char *value) {
    append("\"", 1);
    for (const char *at = value; *at != '\0'; ++at) {
        // Without the cast, a signed char would make UTF-8 bytes negative, and they would be
        // escaped as control characters.
        const auto byte = static_cast<unsigned char>(*at);
        char escaped[8];
        if (byte == '"' || byte == '\\') {
            const char pair[] = {'\\', *at};
            append(pair, sizeof pair);
        } else if (byte < 0x20 || byte == 0x7f) {
            const int size = std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            append(escaped, static_cast<std::size_t>(size));
        } else {
            append(at, 1);
        }
    }
    append("\"", 1);
}

void SettingLine::number(long long value) {
    char digits[24];
    const int size = std::snprintf(digits, sizeof digits, "%lld", value);
    used_ = 0;
    append(digits, static_cast<std::size_t>(size));
    state_ = State::value;
}

void SettingLine::flag(bool on) {
    used_ = 0;
    append(on ? "true" : "false", on ? 4 : 5);
    state_ = State::value;
}

void SettingLine::text(const char *value) {
    if (value == nullptr) {
        not_set();
        return;
    }
    used_ = 0;
    append_quoted(value);
    state_ = State::value;
}

void SettingLine::list() {
    used_ = 0;
    in_list_ = false;
    append("[]", 2);
    state_ = State::value;
}

void SettingLine::item(const char *value) {
    if (state_ != State::value || used_ == 0 || value_[used_ - 1] != ']') {
        list();
    }
    // With "b" added, ["a"] loses its bracket and becomes ["a", "b"]; an empty [] gets no comma.
    used_ -= 1; // the closing bracket
    if (in_list_) {
        append(", ", 2);
    }
    in_list_ = true;
    append_quoted(value);
    append("]", 1);
}

void SettingLine::secret(bool given) {
    if (!given) {
        not_set();
        return;
    }
    used_ = 0;
    // The mask has one length for every secret, so the line tells only that one was given.
    append(kMask, sizeof kMask - 1);
    state_ = State::value;
}

void SettingLine::not_set() {
    used_ = 0;
    state_ = State::not_set;
}

bool SettingLine::print(std::FILE *out, const char *key) const {
    return state_ == State::not_set ? std::fprintf(out, "# %s: not set\n", key) >= 0
                                    : std::fprintf(out, "%s = %s\n", key, value_) >= 0;
}

int print_settings(std::FILE *out, const option *options, SettingTeller tell, const void *config) {
    for (const option *entry = options; entry->name != nullptr; ++entry) {
        if (command_line_only(entry->name)) {
            continue;
        }
        SettingLine line;
        tell(line, config, entry->val);
        if (line.shown() && !line.print(out, entry->name)) {
            return 1;
        }
    }
    // Output may still sit in the stream's buffer, so a full disk can show up only here; that too
    // returns 1.
    return std::fflush(out) == 0 ? 0 : 1;
}

} // namespace lineio
