// The tools' response to whatever the simulated drivers report or refuse:
// every line is one of the system's own, the status matches it, nothing is
// written to a device after a refusal, and no descriptor stays open.
#include "iosim.h"
#include "pinstate/run.h"
#include "wiremode/run.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Turns each fuzz input into one in-process run of either tool against the simulator, works out
// from the same bytes what the tool should report, and aborts on a difference. The directory named
// here holds the simulator's state as files and is set once, before the first input. Its files
// outlive an input, so each check sets or removes the flag files its tool depends on before
// running it.
std::string state_dir;

// Replaces any earlier text. With empty text it leaves an empty file, which is enough for a flag.
void put(const std::string &name, const std::string &text) {
    const std::string path = state_dir + "/" + name;
    FILE *file = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

// Returns at most 63 bytes, as the last one stays zero to end the string. A file that does not
// exist reads as empty, so before and after still compare equal when neither exists.
std::string get(const std::string &name) {
    char text[64] = {};
    FILE *file = std::fopen((state_dir + "/" + name).c_str(), "r");
    if (file != nullptr) {
        std::fread(text, 1, sizeof text - 1, file);
        std::fclose(file);
    }
    return text;
}

// Switching off has to delete the file, since its mere presence is the signal. Deleting one that
// is not there does no harm.
void toggle(const std::string &name, bool on) {
    if (on) {
        put(name, "");
    } else {
        unlink((state_dir + "/" + name).c_str());
    }
}

// Aborts in every build, unlike assert, and the fuzzer records an abort as a crash.
void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Filled by copying raw bytes: four single bytes, then the reported value at offset 4 in the
// machine's byte order. In tool, bit 2 picks the tool and the lower bits its action.
struct Input {
    uint8_t tool;
    uint8_t port;
    uint8_t flags;
    uint8_t value;
    int32_t reported;
};

// The bits combine freely. The pinstate check uses kMissing, kDenied, kRefuse and kOdd; the
// wiremode check uses kMissing, kRefuse, kRefuseSet and kDeniedNonblock.
enum Flag : uint8_t {
    kMissing = 1,
    kDenied = 2,
    kRefuse = 4,
    kRefuseSet = 8,
    kDeniedNonblock = 16,
    kOdd = 32,
};

void check_pinstate(const Input &in) {
    const int port = in.port % 4;
    const bool refused = (in.flags & (kMissing | kDenied | kRefuse)) != 0;
    toggle("dio.missing", (in.flags & kMissing) != 0);
    toggle("dio.denied", (in.flags & kDenied) != 0);
    toggle("dio.refuse", (in.flags & kRefuse) != 0);
    const bool odd = (in.flags & kOdd) != 0;
    if (odd) {
        put("dio.odd", std::to_string(in.reported));
    } else {
        unlink((state_dir + "/dio.odd").c_str());
    }
    pinstate::Command command;
    // The command counts ports from 1, the device files from 0.
    command.port = port + 1;
    command.action = (in.tool & 1) != 0 ? pinstate::Action::get : pinstate::Action::set;
    // For a get, 1 selects the input and 0 the output. For a set the byte is taken as signed, so
    // 200 becomes -56 and must be refused.
    command.value = command.action == pinstate::Action::get ? (in.tool >> 1) & 1
                                                            : static_cast<int8_t>(in.value);
    const int stored = in.value & 1;
    put((command.value == 1 ? "dio.in" : "dio.out") + std::to_string(port), std::to_string(stored));
    // On a set with value 1 the line above seeds the input file, so this is whatever earlier runs
    // left in the output file.
    const std::string before = get("dio.out" + std::to_string(port));

    const pinstate::Report report = pinstate::run(command);
    const std::string line = report.line;
    const int level = odd ? in.reported : stored;
    const std::string name = command.value == 1 ? "DIN(" : "DOUT(";

    if (command.action == pinstate::Action::get) {
        const bool readable = !refused && (level == 0 || level == 1);
        const std::string expected =
            readable ? name + std::to_string(port + 1) + (level == 1 ? "):High \n" : "):Low  \n")
                     : (command.value == 1 ? "GET DI error\n" : "GET DO error\n");
        require(line == expected && report.status == (readable ? 0 : 255));
    } else {
        const bool done = !refused && (command.value == 0 || command.value == 1);
        require(line == (done ? "" : "SET DO error\n") && report.status == (done ? 0 : 255));
        if (!done) {
            require(get("dio.out" + std::to_string(port)) == before);
        }
    }
}

void check_wiremode(const Input &in) {
    const std::string node = "ttyQ" + std::to_string(in.port % 4);
    const std::string device = "/dev/" + node;
    toggle(node + ".missing", (in.flags & kMissing) != 0);
    toggle(node + ".denied-nonblock", (in.flags & kDeniedNonblock) != 0);
    toggle(node + ".refuse-get", (in.flags & kRefuse) != 0);
    toggle(node + ".refuse-set", (in.flags & kRefuseSet) != 0);
    // Stored unsigned: a reported -1 is written as 4294967295.
    put(node, std::to_string(static_cast<uint32_t>(in.reported)));
    const std::string before = get(node);

    const std::string number = std::to_string(static_cast<int8_t>(in.value));
    char program[] = "wiremode";
    char *argv[] = {program, const_cast<char *>(device.c_str()), const_cast<char *>(number.c_str()),
                    nullptr};
    // Two arguments only show the setting; a third asks to change it.
    const int argc = (in.tool & 2) != 0 ? 3 : 2;
    const wiremode::Report report = wiremode::run(wiremode::parse_args(argc, argv));

    using wiremode::Shown;
    if (report.shown == Shown::setting) {
        require(report.status == 0);
        if (argc == 2) {
            require(report.code == static_cast<uint32_t>(in.reported));
        } else {
            // The newline shows that the set rewrote the file, as put wrote the number without
            // one.
            require(report.code <= 3 && get(node) == std::to_string(report.code) + "\n");
        }
    } else {
        require(report.status != 0 && get(node) == before);
        require(report.shown != Shown::help);
        // A missing node wins over a bad number: with the node gone, a value of 9 must still give
        // open_failed.
        require((report.shown == Shown::open_failed) == ((in.flags & kMissing) != 0));
        require((report.shown == Shown::bad_number) ==
                ((in.flags & kMissing) == 0 && argc == 3 && static_cast<uint8_t>(in.value) > 3));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char pattern[] = "/tmp/driver-fuzz.XXXXXX";
    state_dir = mkdtemp(pattern);
    // Has to be set before a tool first opens a device.
    setenv("IOSIM_DIR", state_dir.c_str(), 1);
    put("nolog", ""); // the log would only grow
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    Input in{};
    // A short input leaves the remaining fields zero, and bytes past the struct are ignored.
    std::memcpy(&in, data, size < sizeof in ? size : sizeof in);
    if ((in.tool & 4) != 0) {
        check_wiremode(in);
    } else {
        check_pinstate(in);
    }
    require(iosim_open_count() == 0);
    return 0;
}
