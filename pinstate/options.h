// pinstate's command line: parsed and validated into one command, or refused.
#ifndef PINSTATE_OPTIONS_H
#define PINSTATE_OPTIONS_H

namespace pinstate {

constexpr int kInputCount = 4;  // highest input number accepted
constexpr int kOutputCount = 4; // highest output number accepted

enum class Action { none, get, set };

struct Command {
    Action action = Action::none;
    int value = 0; // -g: 1 input, 0 output; -s: the level to drive
    int port = -1; // 1-based port number
};

// Like atoi (leading blanks, a sign, digits up to the first non-digit, 0 when
// there are none) but clamped to the range of int instead of overflowing.
int to_int(const char *text);

// Parses argv with getopt "g:s:n:" and validates the result. Returns false
// for every usage error (the caller prints the help text); getopt's own
// complaints go to standard error as usual. Writes `*command` only on success.
bool parse_options(int argc, char **argv, Command *command);

} // namespace pinstate

#endif
