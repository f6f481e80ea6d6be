#include "common/config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <forward_list>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace lineio {

namespace {

// Beyond any program's own option values, which start at 256.
constexpr int kConfigOption = 0x7fff0000;
constexpr int kCheckOption = kConfigOption + 1;

// Larger than any configuration: a file this size is some other file.
constexpr std::size_t kMaxFileSize = 1 << 20;

std::vector<option> with_sources(const option *options) {
    std::vector<option> table;
    for (const option *entry = options; entry->name != nullptr; ++entry) {
        table.push_back(*entry);
    }
    table.push_back({"config", required_argument, nullptr, kConfigOption});
    table.push_back({"check-config", no_argument, nullptr, kCheckOption});
    table.push_back({nullptr, 0, nullptr, 0});
    return table;
}

// The first reading of the command line: the options it gives, which the
// file's keys then give way to.
struct Scan {
    Sources *sources;
    std::vector<int> given;
};

bool scan_one(void *context, int option, const char *argument) {
    Scan &scan = *static_cast<Scan *>(context);
    if (option == kConfigOption) {
        scan.sources->config = argument;
    } else if (option == kCheckOption) {
        scan.sources->check = true;
    } else {
        scan.given.push_back(option);
    }
    return true;
}

// The second: the program's own options to the program.
struct Forward {
    lineio_option_taker take;
    void *context;
};

bool forward_one(void *context, int option, const char *argument) {
    const Forward &forward = *static_cast<const Forward *>(context);
    return option == kConfigOption || option == kCheckOption ||
           forward.take(forward.context, option, argument);
}

// The programs keep pointers to their arguments, as they keep argv's: a
// file's values stay for as long as the process runs.
const char *keep(std::string_view text) {
    static auto *kept = new std::forward_list<std::string>;
    return kept->emplace_front(text).c_str();
}

struct FileReading {
    const char *program;
    const char *path;
    const std::vector<int> &given;
    lineio_option_taker take;
    void *context;
    char *message;
    std::size_t size;
};

// "<program>: <file>:<line>: " and the rest.
__attribute__((format(printf, 3, 4))) bool
refuse_at(const FileReading &reading, const toml::node &at, const char *format, ...) {
    const int used = std::snprintf(reading.message, reading.size, "%s: %s:%" PRIu32 ": ",
                                   reading.program, reading.path, at.source().begin.line);
    if (used < 0 || static_cast<std::size_t>(used) >= reading.size) {
        return false;
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(reading.message + used, reading.size - static_cast<std::size_t>(used), format,
                   args);
    va_end(args);
    return false;
}

// The option's own refusal with the place in the file before it, naming
// the key where it named the option.
bool locate(const FileReading &reading, const toml::node &at, const char *key) {
    const std::string said = reading.message;
    std::string_view rest = said;
    const std::string own = std::string(reading.program) + ": ";
    if (rest.substr(0, own.size()) == own) {
        rest.remove_prefix(own.size());
    }
    const std::string option = std::string("--") + key;
    const bool names_option =
        rest.substr(0, option.size()) == option &&
        (rest.size() == option.size() || rest[option.size()] == ' ' || rest[option.size()] == ':');
    if (names_option) {
        rest.remove_prefix(2);
    }
    return refuse_at(reading, at, "%s%s%.*s", names_option ? "" : key, names_option ? "" : ": ",
                     static_cast<int>(rest.size()), rest.data());
}

const char *a_type(const toml::node &value) {
    switch (value.type()) {
    case toml::node_type::table:
        return "a table";
    case toml::node_type::array:
        return "an array";
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a float";
    case toml::node_type::boolean:
        return "a boolean";
    default:
        return "a date or time";
    }
}

// A string as it is, an integer in decimal: the option's own check decides.
bool take_argument(const FileReading &reading, const option &entry, const toml::node &value,
                   bool deliver) {
    const char *argument = nullptr;
    if (const auto *text = value.as_string()) {
        if (text->get().find('\0') != std::string::npos) {
            return refuse_at(reading, value, "%s: must not hold a NUL character", entry.name);
        }
        argument = deliver ? keep(text->get()) : nullptr;
    } else if (const auto *number = value.as_integer()) {
        char digits[24];
        std::snprintf(digits, sizeof digits, "%" PRId64, number->get());
        argument = deliver ? keep(digits) : nullptr;
    } else {
        return refuse_at(reading, value, "%s: must be a string or an integer, not %s", entry.name,
                         a_type(value));
    }
    return !deliver || reading.take(reading.context, entry.val, argument) ||
           locate(reading, value, entry.name);
}

// Unless the command line gives the option, which wins: then the value is
// only checked for its type.
bool take_entry(const FileReading &reading, const option &entry, const toml::node &value) {
    const bool deliver =
        std::find(reading.given.begin(), reading.given.end(), entry.val) == reading.given.end();
    if (entry.has_arg == no_argument) {
        const auto *on = value.as_boolean();
        if (on == nullptr) {
            return refuse_at(reading, value, "%s: must be true or false, not %s", entry.name,
                             a_type(value));
        }
        return !deliver || !on->get() || reading.take(reading.context, entry.val, nullptr) ||
               locate(reading, value, entry.name);
    }
    const auto *array = value.as_array();
    if (array == nullptr) {
        return take_argument(reading, entry, value, deliver);
    }
    // In order: the first element refused is the one reported.
    return std::ranges::all_of(*array, [&](const toml::node &element) {
        return take_argument(reading, entry, element, deliver);
    });
}

const option *find_key(const option *options, std::string_view key) {
    for (const option *entry = options; entry->name != nullptr; ++entry) {
        if (key == entry->name) {
            return entry;
        }
    }
    return nullptr;
}

bool take_table(const FileReading &reading, const option *options, const toml::table &table) {
    std::vector<std::pair<std::string_view, const toml::node *>> entries;
    for (const auto &[key, value] : table) {
        entries.emplace_back(key.str(), &value);
    }
    // In the file's order, so that the first fault is the one reported.
    std::stable_sort(entries.begin(), entries.end(), [](const auto &one, const auto &other) {
        const toml::source_position &first = one.second->source().begin;
        const toml::source_position &second = other.second->source().begin;
        return first.line != second.line ? first.line < second.line : first.column < second.column;
    });
    for (const auto &[key, value] : entries) {
        const std::string name(key);
        const option *entry = find_key(options, key);
        if (command_line_only(name.c_str())) {
            return refuse_at(reading, *value, "%s: only on the command line", name.c_str());
        }
        if (entry == nullptr) {
            return refuse_at(reading, *value, "unknown key '%s'", name.c_str());
        }
        if (!take_entry(reading, *entry, *value)) {
            return false;
        }
    }
    return true;
}

// Appends what is left to read; null, or why it could not.
const char *read_rest(int fd, std::string *text) {
    char block[4096];
    for (;;) {
        const ssize_t got = read(fd, block, sizeof block);
        if (got <= 0) {
            return got == 0 ? nullptr : std::strerror(errno);
        }
        text->append(block, static_cast<std::size_t>(got));
        if (text->size() > kMaxFileSize) {
            return "larger than 1 MiB";
        }
    }
}

// The file's text. A missing file at the default path is an empty one: the
// service's unit names it, and the defaults need no file.
bool read_text(const char *program, const char *path, std::string *text, char *message,
               std::size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const bool at_default =
            errno == ENOENT && std::string("/etc/lineio/") + program + ".toml" == path;
        return at_default || lineio_refuse(message, size, "%s: --config '%s': %s", program, path,
                                           std::strerror(errno));
    }
    struct stat status {};
    const char *why = nullptr;
    if (fstat(fd, &status) != 0) {
        why = std::strerror(errno);
    } else if (S_ISDIR(status.st_mode)) {
        why = std::strerror(EISDIR);
    } else if (!S_ISREG(status.st_mode)) {
        why = "not a regular file";
    } else {
        why = read_rest(fd, text);
    }
    close(fd);
    return why == nullptr ||
           lineio_refuse(message, size, "%s: --config '%s': %s", program, path, why);
}

// The most dots one line may hold outside strings and comments. No key of
// ours is dotted, and toml++ recurses once per level of a dotted key or
// table name, so a deep one would exhaust the stack before it is refused.
constexpr int kMaxDotsInALine = 32;

enum class In { plain, comment, basic, literal, multi_basic, multi_literal };

constexpr std::string_view kTripleBasic = R"(""")";
constexpr std::string_view kTripleLiteral = "'''";

In from_plain(std::string_view rest, std::size_t *skip) {
    if (rest.starts_with(kTripleBasic) || rest.starts_with(kTripleLiteral)) {
        *skip = 2;
        return rest[0] == '"' ? In::multi_basic : In::multi_literal;
    }
    switch (rest[0]) {
    case '#':
        return In::comment;
    case '"':
        return In::basic;
    case '\'':
        return In::literal;
    default:
        return In::plain;
    }
}

In from_basic(In in, std::string_view rest, std::size_t *skip) {
    if (rest[0] == '\\') {
        *skip = 1; // an escaped character, a quote among them
        return in;
    }
    if (in == In::basic) {
        return rest[0] == '"' ? In::plain : in;
    }
    *skip = rest.starts_with(kTripleBasic) ? 2 : 0;
    return *skip > 0 ? In::plain : in;
}

In from_literal(In in, std::string_view rest, std::size_t *skip) {
    if (in == In::literal) {
        return rest[0] == '\'' ? In::plain : in;
    }
    *skip = rest.starts_with(kTripleLiteral) ? 2 : 0;
    return *skip > 0 ? In::plain : in;
}

// Where a character leaves the scan; `*skip` gets the characters it takes
// beyond itself (a triple quote's, an escaped one).
In after(In in, std::string_view rest, std::size_t *skip) {
    *skip = 0;
    switch (in) {
    case In::plain:
        return from_plain(rest, skip);
    case In::basic:
    case In::multi_basic:
        return from_basic(in, rest, skip);
    case In::literal:
    case In::multi_literal:
        return from_literal(in, rest, skip);
    case In::comment:
        return in;
    }
    return in;
}

// The first line holding more dots than a configuration's key may have
// outside strings and comments, or 0.
unsigned deep_line(std::string_view text) {
    In in = In::plain;
    unsigned line = 1;
    int dots = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\n') {
            ++line;
            dots = 0;
            in = in == In::multi_basic || in == In::multi_literal ? in : In::plain;
            continue;
        }
        if (in == In::plain && text[at] == '.' && ++dots > kMaxDotsInALine) {
            return line;
        }
        std::size_t skip = 0;
        in = after(in, text.substr(at), &skip);
        at += skip;
    }
    return 0;
}

bool read_file(const option *options, const FileReading &reading) {
    const char *program = reading.program;
    const char *path = reading.path;
    std::string text;
    if (!read_text(program, path, &text, reading.message, reading.size)) {
        return false;
    }
    if (const unsigned line = deep_line(text); line > 0) {
        return lineio_refuse(reading.message, reading.size,
                             "%s: %s:%u: not TOML as a configuration: a key nested too deeply",
                             program, path, line);
    }
    const toml::parse_result parsed = toml::parse(text, std::string_view(path));
    if (!parsed) {
        const toml::parse_error &error = parsed.error();
        const std::string_view why = error.description();
        return lineio_refuse(reading.message, reading.size,
                             "%s: %s:%" PRIu32 ":%" PRIu32 ": not TOML: %.*s", program, path,
                             error.source().begin.line, error.source().begin.column,
                             static_cast<int>(why.size()), why.data());
    }
    return take_table(reading, options, parsed.table());
}

} // namespace

bool command_line_only(const char *name) {
    constexpr const char *kOnly[] = {"help", "version", "config", "check-config",
                                     "apply-safe-outputs"};
    return std::ranges::any_of(kOnly,
                               [name](const char *only) { return std::strcmp(name, only) == 0; });
}

lineio_decision read_settings(int argc, char **argv, const option *options, const char *program,
                              lineio_option_taker take, void *context, char *message,
                              std::size_t size, Sources *sources) {
    *sources = Sources{};
    const std::vector<option> table = with_sources(options);
    Scan scan{sources, {}};
    const lineio_decision scanned =
        lineio_read_options(argc, argv, table.data(), program, scan_one, &scan, message, size);
    if (scanned != LINEIO_DECISION_RUN) {
        return scanned;
    }
    const FileReading reading{program, sources->config, scan.given, take, context, message, size};
    sources->in_file = true;
    const bool file_read = sources->config == nullptr || read_file(options, reading);
    sources->in_file = false;
    if (!file_read) {
        return LINEIO_DECISION_USAGE_ERROR;
    }
    Forward forward{take, context};
    return lineio_read_options(argc, argv, table.data(), program, forward_one, &forward, message,
                               size);
}

} // namespace lineio
