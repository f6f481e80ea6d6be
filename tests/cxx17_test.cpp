// The C++ API from a C++17 translation unit: the same header without
// std::span, read through a pointer and a count, or into a vector.
#include "eventually.h"
#include "sim_dir.h"

#include <array>
#include <atomic>
#include <gtest/gtest.h>
#include <lineio/dio.hpp>
#include <vector>

// Exercises device calls, a watch and an event queue as C++17 code, reading events through a
// pointer and count or into a vector. Each test gets a fixture with its own SimDir, sets levels
// there by name and compares what the API returns, throws or delivers.
static_assert(__cplusplus == 201703L, "this file checks the header in C++17");

namespace {

using namespace std::chrono_literals;

class Cxx17 : public testing::Test {
  protected:
    void SetUp() override { sim_.use_in_process(); }
    SimDir sim_;
};

TEST_F(Cxx17, DeviceCalls) {
    sim_.set("dio.in3", "1");
    EXPECT_TRUE(lineio::read_input(3));
    lineio::write_output(1, true);
    EXPECT_TRUE(lineio::read_output(1));
    EXPECT_EQ(lineio::read_outputs(), (std::array<bool, 4>{false, true, false, false}));
    EXPECT_THROW(lineio::read_input(4), std::out_of_range);
    EXPECT_EQ(lineio::read_serial_interface("/dev/ttyQ0"), lineio::serial_interface::rs232);
}

TEST_F(Cxx17, AWatchAndAQueueReadThroughAPointerAndIntoAVector) {
    std::atomic<int> heard{0};
    lineio::event_queue queue({0}, lineio::edge::both, std::chrono::seconds(0), 8);
    const lineio::watch watch(0, lineio::edge::both, [&](const lineio::event &) { ++heard; });
    sim_.set("dio.in0", "1");
    // The change to 1 has to be acted on before 0 is written below; otherwise the two could pass
    // between readings and leave no change to report.
    ASSERT_TRUE(eventually([&] { return heard == 1; }));
    std::array<lineio::event, 4> events;
    ASSERT_EQ(queue.read(events.data(), events.size(), 10s), 1U);
    EXPECT_EQ(events[0].level, 1);
    EXPECT_EQ(events[0].sequence, 1U);
    // The read above took the one stored event, so this finds none and returns without waiting.
    EXPECT_TRUE(queue.read(4, 0ms).empty());
    sim_.set("dio.in0", "0");
    ASSERT_TRUE(eventually([&] { return heard == 2; }));
    const std::vector<lineio::event> read = queue.read(4, 10s);
    ASSERT_EQ(read.size(), 1U);
    EXPECT_EQ(read[0].level, 0);
    EXPECT_EQ(read[0].sequence, 2U);
}

} // namespace
