// wiremode's argument handling: the mode follows the count of arguments, and
// an interface number is accepted only when it reads as 0 to 3.
#include "args.h"
#include "run.h"
#include "words.h"

#include <cstdlib>
#include <cstring>

namespace {

// Holds parse_interface to strtoll's reading of the same text: "2x" reads as 2 and must be
// accepted, while "4", "-1" and "x" must be refused. The -77 put in code beforehand is no valid
// interface, so a refusal that still writes its output is caught.
void check_number(const char *text) {
    int code = -77;
    const bool accepted = wiremode::parse_interface(text, &code);
    const char *end = nullptr;
    const long long expected = reference_number(text, &end);
    // Without digits strtoll returns 0 and leaves end at the start, which is all that tells "x"
    // from a real "0".
    const bool digits = end != text;
    const bool should_accept = digits && expected >= 0 && expected <= 3;
    if (accepted != should_accept || (accepted && code != expected) || (!accepted && code != -77)) {
        std::abort();
    }
}

void check_line(unsigned code) {
    static const char *const lines[] = {
        "Now setting is RS232 interface.",         "Now setting is RS485-2WIRES interface.",
        "Now setting is RS422 interface.",         "Now setting is RS485-4WIRES interface.",
        "Now does not set to any type interface.", "Unknow interface is set.",
    };
    const char *line = wiremode::setting_line(code);
    // Codes 0 to 4 have a line each, and any larger one shares the last.
    if (std::strcmp(line, lines[code < 5 ? code : 5]) != 0) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    CommandLine line("wiremode", data, size);
    const wiremode::Args args = wiremode::parse_args(line.argc(), line.argv.data());
    const int count = line.argc() - 1;
    const wiremode::Mode expected = count == 0   ? wiremode::Mode::help
                                    : count == 1 ? wiremode::Mode::view
                                                 : wiremode::Mode::set;
    // The count is tested before each comparison, because argv[1] is the closing null pointer when
    // there are no arguments.
    if (args.mode != expected || (count >= 1 && args.device != line.argv[1]) ||
        (count >= 2 && args.number != line.argv[2])) {
        std::abort();
    }
    for (std::size_t i = 1; i < line.words.size(); ++i) {
        check_number(line.words[i].c_str());
    }
    // The same bytes that made the words serve again as a code; memcpy is used because data need
    // not be aligned for an unsigned.
    if (size >= 4) {
        unsigned code = 0;
        std::memcpy(&code, data, sizeof code);
        check_line(code);
    }
    return 0;
}
