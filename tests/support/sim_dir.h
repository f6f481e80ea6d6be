// A fresh simulator state directory per test, removed afterwards.
#ifndef TESTS_SIM_DIR_H
#define TESTS_SIM_DIR_H

#include <string>
#include <utility>
#include <vector>

using Files = std::vector<std::pair<std::string, std::string>>;

class SimDir {
  public:
    SimDir();
    ~SimDir();
    SimDir(const SimDir &) = delete;
    SimDir &operator=(const SimDir &) = delete;

    const std::string &path() const { return path_; }
    void set(const std::string &name, const std::string &content) const;
    void set(const Files &files) const;
    void remove(const std::string &name) const;
    std::string get(const std::string &name) const; // "" when missing
    std::string log() const { return get("log"); }
    void clear_log() const { remove("log"); }

    // Makes this directory the state of the simulator linked into this process.
    void use_in_process() const;

  private:
    std::string path_;
};

#endif
