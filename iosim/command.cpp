/*
 * Turns the argument vector into one Command value, which either carries an action with its
 * operands or stays a usage error with a message to print. parse_command takes the leading state
 * option and the command's name, answers help and version itself, and passes the rest to parse_run
 * or, through the table in parse_action, to one small parser per command. They all fill the same
 * Command by reference, and since it starts out as a usage error, a parser sets its action only
 * after its last check has passed. State and program point into argv rather than at copies, so
 * argv must outlive the result.
 */
#include "command.h"

#include "common/number.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace iosim_cli {

namespace {

constexpr uint64_t kMaxPulseMs = 3600000; // an hour, the longest hold time
// The largest 32-bit unsigned value.
constexpr uint64_t kMaxCode = 4294967295U;

// A whole number in `range` for `what`, refused in the shared words.
bool take_number(Command &command, const char *what, const char *text, lineio_range range,
                 uint64_t *value) {
    // On refusal the text goes straight into the command's message, so a caller that gets false
    // only has to return the command.
    if (!lineio_take_number("iosim", what, text, range, value, command.message,
                            sizeof command.message)) {
        command.action = Action::usage_error;
        return false;
    }
    return true;
}

// The attribute counts parameters from one: the format is the second and its arguments start at
// the third, which lets the compiler check each call. A message longer than the buffer is cut but
// still terminated. Fields filled before the refusal keep their values, so the action has to be
// looked at before them.
__attribute__((format(printf, 2, 3))) Command &refuse(Command &command, const char *format, ...) {
    command.action = Action::usage_error;
    va_list args;
    va_start(args, format);
    std::vsnprintf(command.message, sizeof command.message, format, args);
    va_end(args);
    return command;
}

// Reads the sign here and the digits as an unsigned magnitude, because the two limits differ by
// one: "-2147483648" is accepted while "2147483648" is not. The negation is done in 64 bits, where
// the magnitude 2147483648 still fits. On failure the caller's value is left untouched.
bool signed_number(const char *text, int64_t *value) {
    const bool negative = *text == '-';
    uint64_t magnitude = 0;
    if (lineio_read_number(negative ? text + 1 : text,
                           {0, negative ? 2147483648U : 2147483647U, nullptr},
                           &magnitude) != LINEIO_READ) {
        return false;
    }
    *value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// `where` names the line as the user would: "input", "pulse: input", "output".
bool take_line(Command &command, const char *where, const char *text) {
    uint64_t value = 0;
    if (!take_number(command, where, text, {1, 4, nullptr}, &value)) {
        return false;
    }
    // Kept 1-based as typed; main subtracts one when it builds the state file's name.
    command.number = static_cast<int>(value);
    return true;
}

// Takes options until "--" or the first word without a leading dash, so options meant for the
// program itself are never read as iosim's. A state option here replaces one given before "run",
// and one without a directory after it is refused as an unknown argument.
Command &parse_run(Command &command, int argc, char **argv, int at) {
    for (; at < argc; ++at) {
        if (std::strcmp(argv[at], "--") == 0) {
            ++at;
            break;
        }
        if (argv[at][0] != '-') {
            break; // the command itself: "--" is optional before a plain word
        }
        if (std::strcmp(argv[at], "--log") == 0) {
            command.keep_log = true;
        } else if (std::strcmp(argv[at], "--state") == 0 && at + 1 < argc) {
            command.state = argv[++at];
        } else {
            return refuse(command,
                          "iosim: run: unknown argument '%s' (usage: iosim run "
                          "[--state DIR] [--log] -- CMD [ARG...])",
                          argv[at]);
        }
    }
    if (at >= argc) {
        return refuse(command, "iosim: run: no command given after --");
    }
    // The tail of argv is used in place: argv ends with a null pointer, which execvp needs.
    command.program = argv + at;
    command.action = Action::run;
    return command;
}

Command &parse_fault(Command &command, const char *node, const char *fault) {
    if (std::strcmp(node, "dio") == 0) {
        // Node numbers index kNodes in main, so the two must keep the same order: dio is 0 and
        // "ttyQ2" gives 1 + 2 = 3.
        command.node = 0;
    } else if (std::strncmp(node, "ttyQ", 4) == 0 && node[4] >= '0' && node[4] <= '3' &&
               node[5] == '\0') {
        command.node = 1 + (node[4] - '0');
    } else {
        return refuse(command, "iosim: fault: node '%s': must be dio or ttyQ0 to ttyQ3", node);
    }
    const bool dio = command.node == 0;
    static constexpr const char *kShared[] = {"missing", "denied", "none"};
    static constexpr const char *kDio[] = {"refuse"};
    static constexpr const char *kSerial[] = {"denied-nonblock", "refuse-get", "refuse-set",
                                              "lock-denied"};
    // Generic because the name arrays differ in length, and so in type.
    auto in = [fault](const auto &names) {
        return std::any_of(std::begin(names), std::end(names),
                           [fault](const char *name) { return std::strcmp(fault, name) == 0; });
    };
    if (dio && std::strncmp(fault, "odd=", 4) == 0) {
        // "odd=-5" is split in two: the number -5 goes to odd, and the fault becomes plain "odd",
        // the suffix main uses for the file name. A bare "odd" without a number matches no list
        // below and is refused.
        if (!signed_number(fault + 4, &command.odd)) {
            return refuse(command, "iosim: fault: '%s': odd= takes a 32-bit number", fault);
        }
        std::snprintf(command.fault, sizeof command.fault, "odd");
    } else if (in(kShared) || (dio ? in(kDio) : in(kSerial))) {
        // Only names from the lists get here, and the longest, "denied-nonblock", fits the 32-byte
        // field whole.
        std::snprintf(command.fault, sizeof command.fault, "%s", fault);
    } else {
        return refuse(command,
                      dio ? "iosim: fault: '%s': dio takes missing, denied, refuse, odd=N or none"
                          : "iosim: fault: '%s': a serial port takes missing, denied, "
                            "denied-nonblock, refuse-get, refuse-set, lock-denied or none",
                      fault);
    }
    command.action = Action::fault;
    return command;
}

// Each command's arguments, after its name. `count` of them at `args`.
using Parser = Command &(*)(Command &, int, char **);

Command &usage(Command &command, const char *name, const char *form) {
    return refuse(command, "iosim: %s: usage: iosim %s", name, form);
}

Command &parse_input(Command &command, int count, char **args) {
    uint64_t level = 0;
    if (count != 2) {
        return usage(command, "input", "input N 0|1");
    }
    if (!take_line(command, "input", args[0])) {
        return command;
    }
    // Read directly rather than through take_number so that the refusal can say "0 or 1".
    if (const lineio_reading read = lineio_read_number(args[1], {0, 1, nullptr}, &level);
        read != LINEIO_READ) {
        lineio_refusal(command.message, sizeof command.message, "iosim", "input: level", args[1],
                       read, "0 or 1");
        command.action = Action::usage_error;
        return command;
    }
    command.level = static_cast<int>(level);
    command.action = Action::input;
    return command;
}

Command &parse_pulse(Command &command, int count, char **args) {
    if (count != 2) {
        return usage(command, "pulse", "pulse N MS");
    }
    if (!take_line(command, "pulse: input", args[0])) {
        return command;
    }
    // On failure the action is still the initial usage error, and take_number has left the
    // message.
    if (take_number(command, "pulse: time", args[1], {0, kMaxPulseMs, "ms"}, &command.value)) {
        command.action = Action::pulse;
    }
    return command;
}

Command &parse_output(Command &command, int count, char **args) {
    if (count != 1) {
        return usage(command, "output", "output N");
    }
    if (take_line(command, "output", args[0])) {
        command.action = Action::output;
    }
    return command;
}

Command &parse_serial(Command &command, int count, char **args) {
    uint64_t port = 0;
    if (count != 1 && count != 2) {
        return usage(command, "serial", "serial N [CODE]");
    }
    if (!take_number(command, "serial: port", args[0], {0, 3, nullptr}, &port)) {
        return command;
    }
    command.number = static_cast<int>(port);
    // Tells printing from setting, since a code of 0 is a valid value to set. Without a code,
    // args[1] is not read.
    command.set = count == 2;
    if (!command.set ||
        take_number(command, "serial: code", args[1], {0, kMaxCode, nullptr}, &command.value)) {
        command.action = Action::serial;
    }
    return command;
}

Command &parse_tty(Command &command, int count, char **args) {
    uint64_t port = 0;
    if (count != 1) {
        return usage(command, "tty", "tty N");
    }
    if (take_number(command, "tty: port", args[0], {0, 3, nullptr}, &port)) {
        command.number = static_cast<int>(port);
        command.action = Action::tty;
    }
    return command;
}

Command &parse_fault_command(Command &command, int count, char **args) {
    if (count != 2) {
        return usage(command, "fault", "fault dio|ttyQN FAULT");
    }
    return parse_fault(command, args[0], args[1]);
}

Command &parse_log(Command &command, int count, char ** /*args*/) {
    if (count != 0) {
        return usage(command, "log", "log");
    }
    command.action = Action::log;
    return command;
}

// Count may be 0, with args then at argv's closing null, so each parser checks count before it
// touches an argument.
Command &parse_action(Command &command, const char *name, int count, char **args) {
    static constexpr struct {
        const char *name;
        Parser parse;
    } kCommands[] = {{"input", parse_input},   {"pulse", parse_pulse},
                     {"output", parse_output}, {"serial", parse_serial},
                     {"tty", parse_tty},       {"fault", parse_fault_command},
                     {"log", parse_log}};
    for (const auto &known : kCommands) {
        if (std::strcmp(name, known.name) == 0) {
            return known.parse(command, count, args);
        }
    }
    return refuse(command,
                  "iosim: unknown command '%s' (run, input, pulse, output, serial, "
                  "tty, fault, log)",
                  name);
}

} // namespace

Command parse_command(int argc, char **argv) {
    Command command;
    int at = 1;
    // Needs a word after the option: a lone "--state" is taken as the command's name and refused
    // as unknown.
    if (at + 1 < argc && std::strcmp(argv[at], "--state") == 0) {
        command.state = argv[at + 1];
        at += 2;
    }
    if (at >= argc) {
        return refuse(command, "iosim: no command given (try iosim --help)");
    }
    const char *name = argv[at++];
    if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0) {
        command.action = Action::help;
        return command;
    }
    if (std::strcmp(name, "--version") == 0 || std::strcmp(name, "-V") == 0) {
        command.action = Action::version;
        return command;
    }
    // Handled before the second state check because run reads its options in its own loop, mixed
    // with its log option.
    if (std::strcmp(name, "run") == 0) {
        return parse_run(command, argc, argv, at);
    }
    // The state directory may also follow the command's name.
    if (at + 1 < argc && std::strcmp(argv[at], "--state") == 0) {
        command.state = argv[at + 1];
        at += 2;
    }
    // For "iosim --state d input 2 1", argc is 6 and at has reached 4, so the input parser gets 2
    // arguments starting at "2".
    return parse_action(command, name, argc - at, argv + at);
}

} // namespace iosim_cli
