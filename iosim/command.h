// iosim's command line, parsed into one command or refused with a message;
// nothing is printed here.
#ifndef IOSIM_COMMAND_H
#define IOSIM_COMMAND_H

#include <cstdint>

namespace iosim_cli {

enum class Action {
    help,
    version,
    run,
    input,
    pulse,
    output,
    serial,
    tty,
    fault,
    log,
    usage_error
};

struct Command {
    Action action = Action::usage_error;
    const char *state = nullptr; // --state DIR; null: $IOSIM_DIR (run: a fresh one)
    bool keep_log = false;       // run --log
    char **program = nullptr;    // run: the command and its arguments, null-terminated
    int number = 0;              // input and output 1..4, serial and tty port 0..3
    int level = 0;               // input
    uint64_t value = 0;          // pulse: ms; serial: the code to set
    bool set = false;            // serial: a code was given
    int node = 0;                // fault: 0 dio, 1..4 ttyQ0..ttyQ3
    char fault[32] = {};         // fault: the switch's file suffix, or "none"
    int64_t odd = 0;             // fault odd=N
    char message[256] = {};      // usage_error
};

Command parse_command(int argc, char **argv);

} // namespace iosim_cli

#endif
