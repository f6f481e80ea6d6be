// The servers' settings from two sources, the command line and a TOML file
// named by --config, through the one option table the command line uses:
// every long option is a key of the same name, so an option added to the
// table is a key too. Apart from the plain C room of common/: the TOML
// reader needs the C++ library, which only the servers load.
#ifndef LINEIO_COMMON_CONFIG_H
#define LINEIO_COMMON_CONFIG_H

#include "common/options.h"

#include <cstddef>
#include <cstdio>

namespace lineio {

// What the reading found beyond the program's own options.
struct Sources {
    const char *config = nullptr; // --config FILE
    bool check = false;           // --check-config
    bool in_file = false;         // while the file's keys are taken
};

// The options that make no sense in a file, which are no keys: help,
// version, config, check-config and apply-safe-outputs.
bool command_line_only(const char *name);

// Reads the command line with `options` and --config, --check-config; then
// the file --config names, each key going to `take` as its option would
// (true: the option alone; false: nothing; an array: the option once for
// each element), unless the command line has that option; then the command
// line's options, in order. A missing file at /etc/lineio/<program>.toml is
// an empty one. Refusals as lineio_read_options', and for the file
// "<program>: <file>:<line>: " then the key and the option's own words.
lineio_decision read_settings(int argc, char **argv, const option *options, const char *program,
                              lineio_option_taker take, void *context, char *message,
                              std::size_t size, Sources *sources);

// One key's value in force, as --check-config prints it: each call replaces
// what an earlier one said; item() adds to a list that list() began.
class SettingLine {
  public:
    void number(long long value);
    void flag(bool on);
    void text(const char *value); // null: not set
    void list();
    void item(const char *value);
    void secret(bool given); // masked, when given
    void not_set();

    bool shown() const { return state_ != State::unshown; }
    // "key = value", or "# key: not set", and a newline.
    bool print(std::FILE *out, const char *key) const;

  private:
    enum class State { unshown, value, not_set };
    void append_quoted(const char *value);
    void append(const char *text, std::size_t size);
    State state_ = State::unshown;
    bool in_list_ = false;
    std::size_t used_ = 0;
    char value_[8192] = {};
};

// Tells a key's value in force; `option` is its entry's val in the table.
using SettingTeller = void (*)(SettingLine &line, const void *config, int option);

// --check-config's output: a line for each key of `options`, in the table's
// order. 0, or 1 when it cannot be written.
int print_settings(std::FILE *out, const option *options, SettingTeller tell, const void *config);

} // namespace lineio

#endif
