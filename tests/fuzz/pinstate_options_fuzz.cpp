// pinstate's option handling: any command line gives either a usage error or
// a command that the tool's rules allow, and numbers read like atoi but clamp.
#include "options.h"
#include "words.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

namespace {

bool allowed(const pinstate::Command &c) {
    const bool port_ok = c.port >= 1 && c.port <= pinstate::kOutputCount;
    switch (c.action) {
    case pinstate::Action::get:
        return port_ok && (c.value == 0 || c.value == 1);
    case pinstate::Action::set:
        return port_ok;
    case pinstate::Action::none:
        break;
    }
    return false;
}

void check_number(const std::string &word) {
    const char *end = nullptr;
    const long long expected =
        std::clamp(reference_number(word.c_str(), &end), static_cast<long long>(INT_MIN),
                   static_cast<long long>(INT_MAX));
    if (pinstate::to_int(word.c_str()) != expected) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    CommandLine line("pinstate", data, size);
    std::vector<std::string> words(line.words); // getopt permutes argv
    opterr = 0;
    pinstate::Command command;
    command.port = -77;
    if (pinstate::parse_options(line.argc(), line.argv.data(), &command)) {
        if (!allowed(command)) {
            std::abort();
        }
    } else if (command.port != -77) {
        std::abort(); // written although refused
    }
    for (const auto &word : words) {
        check_number(word);
    }
    return 0;
}
