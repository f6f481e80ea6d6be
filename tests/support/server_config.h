// Runs either server with a configuration file of a test's own, under the
// simulator, for the configuration tests.
#ifndef TESTS_SERVER_CONFIG_H
#define TESTS_SERVER_CONFIG_H

#include "child.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

enum class Which { modbusd, mqtt };

const char *program_of(Which which);
const char *binary_of(Which which);

struct ServerRun {
    RunResult result;
    std::string log;     // the simulator's
    std::string outputs; // outputs 1..4 after the run, as "0110"
    std::string dir;     // the state directory, gone by now
    std::string file;    // the file's path in it
};

// Writes `file` (when not empty) to a file in a fresh state directory, and
// runs the server with `args`, where @FILE@ stands for the file's path and @DIR@
// for the directory, the outputs at `outputs` first. `prepare` may add to
// the directory before the run.
ServerRun run_server(Which which, const std::string &file, std::vector<std::string> args,
                     const std::string &outputs = "0000",
                     const std::function<void(const std::string &dir)> &prepare = {});

// The long options --help lists, but for those that are no keys.
std::set<std::string> keys_of_help(Which which);

// The file the package installs.
std::string shipped_file(Which which);

// Every @FILE@ and @DIR@ in `text` replaced by the run's.
std::string placed(std::string text, const ServerRun &run);

#endif
