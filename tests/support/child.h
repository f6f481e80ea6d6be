// Runs a real program as a child process, with a timeout on every wait.
#ifndef TESTS_CHILD_H
#define TESTS_CHILD_H

#include "build_path.h"

#include <chrono>
#include <string>
#include <vector>

struct RunResult {
    std::string out;
    std::string err;
    int status = -1; // exit status, or 128 + signal, or -1 on timeout
};

// Where a child's standard output or error goes: a pipe the test reads (the
// default), a file opened for writing such as "/dev/full", or nowhere at all.
struct Stream {
    enum Kind { piped, to_file, closed } kind = piped;
    std::string path; // for to_file
};
struct Streams {
    Stream out;
    Stream err;
};

// Extra environment entries ("NAME=value") are added to this process's own.
class Child {
  public:
    Child(const std::string &program, const std::vector<std::string> &args,
          const std::vector<std::string> &env, const Streams &streams = {});
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Reads standard output until it holds `count` lines or the timeout ends;
    // returns all the output read so far.
    std::string wait_for_lines(std::size_t count, std::chrono::milliseconds timeout);
    // The same for standard error.
    std::string wait_for_err_lines(std::size_t count, std::chrono::milliseconds timeout);
    // True once standard output holds `count` lines: for a test to see a
    // state before it acts on it (a busy machine may take long to get there).
    bool await_lines(std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));
    void signal(int number) const;
    int pid() const { return pid_; }
    // Collects the rest of the output and the exit status.
    RunResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  private:
    bool pump(std::chrono::milliseconds timeout);
    std::string wait_for(const std::string &text, std::size_t count,
                         std::chrono::milliseconds timeout);
    int pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    RunResult result_;
};

RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::vector<std::string> &env = {}, const Streams &streams = {});

// Runs a program with the device simulator preloaded on the given state directory.
RunResult run_simulated(const std::string &program, const std::vector<std::string> &args,
                        const std::string &sim_dir, const Streams &streams = {});
std::vector<std::string> simulator_env(const std::string &sim_dir);

#endif
