// Turns fuzzer bytes into a command line: NUL-separated words after the
// program name, at most 12 of them.
#ifndef TESTS_FUZZ_WORDS_H
#define TESTS_FUZZ_WORDS_H

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

struct CommandLine {
    std::vector<std::string> words;
    std::vector<char *> argv;

    CommandLine(const char *program, const uint8_t *data, std::size_t size) {
        words.emplace_back(program);
        std::string word;
        for (std::size_t i = 0; i < size && words.size() < 13; ++i) {
            if (data[i] == 0) {
                words.push_back(word);
                word.clear();
            } else {
                word.push_back(static_cast<char>(data[i]));
            }
        }
        if (!word.empty() && words.size() < 13) {
            words.push_back(word);
        }
        for (auto &w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(argv.size()) - 1; }
};

// The C library's reading of a decimal number: `*end` is where it stopped,
// and the value is clamped to the range of int.
inline long long reference_number(const char *text, const char **end) {
    char *stop = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &stop, 10);
    *end = stop;
    if (errno == ERANGE || value > INT_MAX) {
        return value < 0 ? static_cast<long long>(INT_MIN) - 1
                         : static_cast<long long>(INT_MAX) + 1;
    }
    return value < INT_MIN ? static_cast<long long>(INT_MIN) - 1 : value;
}

#endif
