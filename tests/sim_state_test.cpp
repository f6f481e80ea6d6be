// The simulator's state files as a shell rewrites them: a file caught empty
// in the middle of "echo 1 > file" must never be taken for a value.
#include "dio.h"
#include "sim_dir.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Rewrites a state file the way a shell redirection does (empty it, then
// write), over and over, until stopped.
class Rewriter {
  public:
    Rewriter(const std::string &path, const char *text)
        : thread_([this, path, text] {
              while (!stop_) {
                  std::ofstream(path, std::ios::trunc) << text << std::flush;
                  ++rewrites_;
              }
          }) {}
    ~Rewriter() {
        stop_ = true;
        thread_.join();
    }
    Rewriter(const Rewriter &) = delete;
    Rewriter &operator=(const Rewriter &) = delete;
    long rewrites() const { return rewrites_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long> rewrites_{0};
    std::thread thread_;
};

TEST(SimState, AFileCaughtMidRewriteReadsAsItsValue) {
    const SimDir sim;
    sim.set("nolog", "");
    sim.use_in_process();
    sim.set("dio.in0", "1\n");
    // A file caught empty for long reads as the value read before it: here
    // there is one, whenever the rewriter is held up between its two steps.
    int first = -1;
    ASSERT_EQ(dio_read_input(0, &first), DIO_OK);
    ASSERT_EQ(first, 1);
    const Rewriter rewriter(sim.path() + "/dio.in0", "1\n");
    // Reads go on until the rewriter, however little a busy machine lets it
    // run, has emptied the file many times among them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int low = 0;
    for (int read = 0; read < 2000 || rewriter.rewrites() < 200; ++read) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << rewriter.rewrites() << " rewrites";
        int level = -1;
        ASSERT_EQ(dio_read_input(0, &level), DIO_OK);
        low += level == 1 ? 0 : 1;
    }
    EXPECT_EQ(low, 0);
}

std::atomic<int> events{0};
void count_event(int /*port*/) {
    ++events;
}

TEST(SimState, AWatcherSeesNoEventThatNeverHappened) {
    const SimDir sim;
    sim.set("nolog", "");
    sim.use_in_process();
    sim.set("dio.in1", "1\n");
    ASSERT_EQ(dio_watch_input(1, count_event, DIO_TRIGGER_ANY, 0), DIO_OK);
    {
        const Rewriter rewriter(sim.path() + "/dio.in1", "1\n");
        while (rewriter.rewrites() < 2000) {
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(dio_watch_input(1, nullptr, DIO_TRIGGER_OFF, 0), DIO_OK);
    EXPECT_EQ(events, 0);
}

} // namespace
