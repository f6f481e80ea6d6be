// wiremode's command line, decided without printing or exiting.
#ifndef WIREMODE_ARGS_H
#define WIREMODE_ARGS_H

namespace wiremode {

enum class Mode { help, view, set };

struct Args {
    Mode mode = Mode::help;
    const char *device = nullptr;
    const char *number = nullptr; // set mode: the interface number as typed
};

Args parse_args(int argc, char **argv);

// Reads a decimal int as "%d" would (leading blanks, a sign, digits up to the
// first non-digit). False when there are no digits or the number does not fit
// in 32 bits; `*value` is written only on success.
bool parse_int(const char *text, int *value);

// The interface number accepted for a set: 0 to 3. False otherwise.
bool parse_interface(const char *text, int *code);

} // namespace wiremode

#endif
