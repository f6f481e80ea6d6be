// The events whose lines are out and whose commands wait their turn: the
// main loop alone fills and empties it, so the lines of a slow command's
// successors are not held up. While it is full (the running command's event
// counts in it), the main loop takes no more events from the watcher's queue.
#ifndef PINWATCH_BACKLOG_H
#define PINWATCH_BACKLOG_H

#include "format.h"

#include <array>
#include <cstddef>

namespace pinwatch {

class Backlog {
  public:
    static constexpr std::size_t kSize = 1024;

    std::size_t size() const { return count_; }
    std::size_t room() const { return kSize - count_; }

    // The caller checks room() first.
    void push(const Line &line) {
        lines_[(head_ + count_) % kSize] = line;
        ++count_;
    }

    // The oldest line; the caller checks size() first.
    Line pop() {
        const Line line = lines_[head_];
        head_ = (head_ + 1) % kSize;
        --count_;
        return line;
    }

    void clear() { count_ = 0; }

  private:
    std::array<Line, kSize> lines_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

} // namespace pinwatch

#endif
