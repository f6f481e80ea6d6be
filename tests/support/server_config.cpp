/*
 * Runs one of the two servers as a child process against a throwaway simulator directory and
 * gathers what the run left behind. A run fills the directory, puts real paths in place of the
 * placeholders, starts the program, and copies log and outputs into the result before the
 * directory goes. The help text and the installed configuration file are read on their own,
 * without such a directory.
 */
#include "server_config.h"

#include "sim_dir.h"

#include <fstream>
#include <regex>
#include <sstream>

namespace {

std::string replaced(std::string text, const std::string &from, const std::string &to) {
    // The search resumes behind the inserted text, so a replacement that itself contains `from` is
    // not expanded again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

} // namespace

const char *program_of(Which which) {
    return which == Which::modbusd ? "lineio-modbusd" : "lineio-mqtt";
}

const char *binary_of(Which which) {
    return which == Which::modbusd ? MODBUSD_BIN : MQTT_BIN;
}

ServerRun run_server(Which which, const std::string &file, std::vector<std::string> args,
                     const std::string &outputs,
                     const std::function<void(const std::string &dir)> &prepare) {
    // Destroyed on return, directory and all, so whatever a test needs must be in `done` by then.
    const SimDir sim;
    ServerRun done;
    done.dir = sim.path();
    done.file = sim.path() + "/config.toml";
    // Files count from 0: "0110" writes 1 to dio.out1 and dio.out2.
    for (std::size_t port = 0; port < outputs.size(); ++port) {
        sim.set("dio.out" + std::to_string(port), outputs.substr(port, 1));
    }
    if (!file.empty()) {
        std::ofstream(done.file, std::ios::binary) << file;
    }
    if (prepare) {
        prepare(sim.path());
    }
    // `placed` reads done.dir and done.file, so both are set before this.
    for (std::string &arg : args) {
        arg = placed(arg, done);
    }
    done.result = run_simulated(binary_of(which), args, sim.path());
    done.log = sim.log();
    // A missing output file adds no character, which leaves the string shorter than `outputs`.
    for (std::size_t port = 0; port < outputs.size(); ++port) {
        done.outputs += sim.get("dio.out" + std::to_string(port)).substr(0, 1);
    }
    return done;
}

std::set<std::string> keys_of_help(Which which) {
    const RunResult help = run_program(binary_of(which), {"--help"});
    static const std::regex kOption("^ +--([a-z-]+)");
    std::set<std::string> keys;
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, kOption) && match[1] != "config" &&
            match[1] != "check-config" && match[1] != "apply-safe-outputs") {
            keys.insert(match[1]);
        }
    }
    return keys;
}

std::string shipped_file(Which which) {
    std::ifstream in(which == Which::modbusd ? MODBUSD_CONFIG : MQTT_CONFIG);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string placed(std::string text, const ServerRun &run) {
    return replaced(replaced(std::move(text), "@FILE@", run.file), "@DIR@", run.dir);
}
