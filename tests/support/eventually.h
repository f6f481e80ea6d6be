// Awaits a condition instead of sleeping for a guessed time.
#ifndef TESTS_EVENTUALLY_H
#define TESTS_EVENTUALLY_H

#include <chrono>
#include <thread>

// Tests the condition about every millisecond until it holds or time runs out. The test comes
// before the clock check, so it runs at least once.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

#endif
