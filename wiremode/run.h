// Carrying out one wiremode command, and what it reports.
#ifndef WIREMODE_RUN_H
#define WIREMODE_RUN_H

#include "args.h"

namespace wiremode {

enum class Shown {
    nothing,     // an error line is already on standard error
    help,        // wiremode with no argument
    setting,     // the if_messages line for `code`
    open_failed, // "Open device node %s fail !" and the help text
    bad_number,  // "Error interface." and the help text
};

struct Report {
    int status = 0;
    Shown shown = Shown::nothing;
    unsigned code = 0; // the interface code read or written, for Shown::setting
};

// Opens the node for the run, checks the number, reads or writes the code,
// and closes every descriptor it opened before returning.
Report run(const Args &args);

// Writes the report to standard output. Returns 0 when all of it was
// written, else the error number of the write that failed.
int print_report(const Report &report, const char *device);

// The if_messages line for an interface code.
const char *setting_line(unsigned code);

} // namespace wiremode

#endif
