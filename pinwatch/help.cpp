/*
 * Holds the two fixed texts that main prints for --help and --version; including help.h is what
 * gives these const arrays external linkage, without which main.cpp could not link to them.
 */
#include "help.h"

namespace pinwatch {

// The text goes out through fputs, not printf, so its % signs stand single. The limits are typed
// in by hand: the inputs 1 to 4 repeat kInputCount, 2147483647 repeats kIdleMaxMs, and the hold
// range repeats the rule valid_hold checks, so a changed constant has to be changed here as well.
// The same goes for a new option, which also needs its entries in kLongOptions, the short option
// string and take_option.
const char kHelp[] =
    "Usage: pinwatch [OPTION]... INPUT...\n"
    "Print a line for each change of the digital inputs INPUT (1 to 4).\n"
    "\n"
    "  -e, --edges rising|falling|both  which changes count (default both)\n"
    "  -H, --hold MS                    report a change once the input has kept its\n"
    "                                   level MS ms: 0, or 40 to 3600000 in steps of 20\n"
    "  -n, --num-events N               exit after N events\n"
    "  -i, --idle-timeout MS            exit after MS ms (1 to 2147483647) without an\n"
    "                                   event, once queued lines and commands are done\n"
    "  -I, --initial-state              first print each input's level, edge 'initial'\n"
    "  -F, --format FMT                 print FMT for each event: %p input, %l level,\n"
    "                                   %e edge, %s seconds, %n nanoseconds, %% a %\n"
    "  -j, --json                       print one JSON object per event\n"
    "  -E, --event-clock monotonic|realtime\n"
    "                                   the clock of the printed times (default monotonic)\n"
    "  -x, --exec CMD                   run CMD with /bin/sh -c for each event, with\n"
    "                                   PINWATCH_INPUT, PINWATCH_LEVEL, PINWATCH_EDGE and\n"
    "                                   PINWATCH_TIME_NS in its environment and\n"
    "                                   /dev/null as its input\n"
    "  -q, --quiet                      print no event lines\n"
    "  -P, --poll-interval PERIOD       read the inputs every PERIOD: 100us to 1s, with\n"
    "                                   the unit us, ms or s (ms without); default 100us\n"
    "  -h, --help                       print this help and exit\n"
    "  -V, --version                    print the version and exit\n"
    "\n"
    "Default line: SECONDS.NANOSECONDS<TAB>EDGE<TAB>INPUT\n"
    "SIGINT, SIGTERM or SIGHUP: a running command gets 2 s, then SIGTERM, then\n"
    "after 2 s SIGKILL; a second signal ends at once.\n"
    "Exit status: 0 on -n, -i or a signal; 1 when an input cannot be read at start\n"
    "or the output fails; 2 for a usage error; 3 when the reader of the output\n"
    "went away.\n";

// LINEIO_VERSION has to be a string literal, as the compiler joins it to its neighbours.
const char kVersion[] = "pinwatch (lineio) " LINEIO_VERSION "\n";

} // namespace pinwatch
