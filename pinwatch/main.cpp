// pinwatch: print a line, or run a command, for each change of the digital inputs.
#include "help.h"
#include "options.h"
#include "run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int print_text(const char *text) {
    // stdout may be buffered, so a full disk or closed stream can show up only at the flush;
    // without it the exit status would be 0 for lost text.
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "pinwatch: write error: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    using pinwatch::Decision;
    // Must stay alive until run returns, as run's loop keeps a reference to parsed.config.
    const pinwatch::Parsed parsed = pinwatch::parse_options(argc, argv);
    switch (parsed.decision) {
    case Decision::help:
        return print_text(pinwatch::kHelp);
    case Decision::version:
        return print_text(pinwatch::kVersion);
    case Decision::usage_error:
        std::fprintf(stderr, "%s\n", parsed.message);
        return 2;
    case Decision::run:
        break;
    }
    return pinwatch::run(parsed.config);
}
