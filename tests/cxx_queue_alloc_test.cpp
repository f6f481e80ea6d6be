// The C++ API's queue read allocates nothing per event: counted by this
// program's own operator new, on the reading thread. Plain build only: the
// sanitizers bring operator new of their own.
#include "eventually.h"
#include "sim_dir.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <lineio/dio.hpp>
#include <new>
#include <span>
#include <string>

namespace {
thread_local std::size_t allocations = 0;
} // namespace

void *operator new(std::size_t size) {
    ++allocations;
    if (void *memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void *memory) noexcept {
    std::free(memory);
}

void operator delete(void *memory, std::size_t /*size*/) noexcept {
    std::free(memory);
}

namespace {

using namespace std::chrono_literals;

TEST(CxxQueueAllocation, NoneToReadEventsIntoASpanOneForAVector) {
    constexpr int kChanges = 40;
    const SimDir sim;
    sim.use_in_process();
    lineio::event_queue queue({0}, lineio::edge::both, 0ms, 64);
    std::atomic<int> seen{0};
    const lineio::watch witness(0, lineio::edge::both, [&](const lineio::event &) { ++seen; });
    for (int i = 1; i <= kChanges; ++i) {
        sim.set("dio.in0", std::to_string(i % 2));
        ASSERT_TRUE(eventually([&] { return seen == i; }));
    }
    std::array<lineio::event, 64> events;
    std::size_t before = allocations;
    ASSERT_EQ(queue.read(std::span(events).first(30), 10s), 30U);
    EXPECT_EQ(allocations - before, 0U);
    EXPECT_EQ(events[29].sequence, 30U);

    before = allocations;
    EXPECT_EQ(queue.read(4, 10s).size(), 4U);
    EXPECT_EQ(allocations - before, 1U);

    before = allocations;
    ASSERT_EQ(queue.read(events.data(), events.size(), 0ms), 6U);
    EXPECT_EQ(queue.read(std::span(events), 5ms), 0U); // a time-out too
    EXPECT_EQ(allocations - before, 0U);
    EXPECT_EQ(events[5].sequence, 40U);
}

} // namespace
