// An event queue's ring: the order of events, their sequence numbers, and
// where a loss shows in the stream, as pushes and takes alternate.
#include "case_name.h"
#include "event_ring.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// One step: push events numbered by time, or take up to `take` events.
struct Step {
    unsigned push;           // events to push, 0 for a take
    unsigned take;           // the most to take
    std::string expect = ""; // what the take gives: "e<seq>" or "L<seq>x<lost>", space-separated
};

struct Case {
    const char *name;
    uint32_t capacity;
    std::vector<Step> steps;
    uint64_t lost; // the total at the end
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

std::string describe(const DioEvent *events, unsigned count) {
    std::string text;
    for (unsigned i = 0; i < count; ++i) {
        text += i == 0 ? "" : " ";
        if (events[i].kind == DIO_EVENT_LOST) {
            text += "L" + std::to_string(events[i].sequence) + "x" + std::to_string(events[i].lost);
        } else {
            text += "e" + std::to_string(events[i].sequence);
        }
    }
    return text;
}

class EventRingSteps : public testing::TestWithParam<Case> {};

TEST_P(EventRingSteps, GiveTheStream) {
    const Case &c = GetParam();
    dio::EventRing ring;
    ASSERT_TRUE(ring.allocate(c.capacity));
    uint64_t time = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step &step = c.steps[i];
        for (unsigned n = 0; n < step.push; ++n) {
            ring.push(DioEvent{1, DIO_EVENT_EDGE, 1, ++time, 0, 0, 0, 0});
        }
        if (step.take > 0) {
            std::vector<DioEvent> out(step.take);
            const unsigned taken = ring.take(out.data(), step.take);
            EXPECT_EQ(describe(out.data(), taken), step.expect) << "step " << i;
            EXPECT_LE(taken, step.take);
        }
    }
    EXPECT_EQ(ring.lost(), c.lost);
}

const Case kCases[] = {
    {"in_order_with_sequences", 4, {{3, 0}, {0, 8, "e1 e2 e3"}, {1, 0}, {0, 8, "e4"}}, 0},
    {"a_take_stops_at_its_maximum", 4, {{3, 0}, {0, 2, "e1 e2"}, {0, 2, "e3"}}, 0},
    {"nothing_waiting_takes_nothing", 2, {{0, 3, ""}}, 0},
    // A full ring counts what did not fit, and the loss follows the events
    // stored before it.
    {"loss_after_what_was_stored", 2, {{5, 0}, {0, 8, "e1 e2 L5x3"}, {1, 0}, {0, 8, "e6"}}, 3},
    {"capacity_one", 1, {{2, 0}, {0, 8, "e1 L2x1"}, {1, 0}, {0, 8, "e3"}}, 1},
    // Taken in part, the loss waits behind the rest; an event that comes
    // meanwhile finds the loss stored first, and joins it when no room is left.
    {"loss_waits_behind_the_rest", 2, {{4, 0}, {0, 1, "e1"}, {0, 1, "e2"}, {0, 1, "L4x2"}}, 2},
    {"room_after_a_loss_stores_it_first",
     2,
     {{3, 0}, {0, 2, "e1 e2"}, {1, 0}, {0, 8, "L3x1 e4"}},
     1},
    {"no_room_for_the_event_after_a_loss_grows_it",
     1,
     {{2, 0}, {0, 1, "e1"}, {2, 0}, {0, 8, "L4x3"}, {1, 0}, {0, 8, "e5"}},
     3},
    {"losses_at_two_places", 2, {{3, 0}, {0, 8, "e1 e2 L3x1"}, {4, 0}, {0, 8, "e4 e5 L7x2"}}, 3},
};

INSTANTIATE_TEST_SUITE_P(Table, EventRingSteps, testing::ValuesIn(kCases), CaseName());

TEST(EventRing, NeverHoldsMoreThanItsCapacity) {
    dio::EventRing ring;
    ASSERT_TRUE(ring.allocate(3));
    for (int i = 0; i < 100; ++i) {
        ring.push(DioEvent{0, DIO_EVENT_EDGE, 0, 0, 0, 0, 0, 0});
    }
    DioEvent out[8];
    EXPECT_EQ(ring.take(out, 8), 4U); // three stored, then the loss handed out
    EXPECT_FALSE(ring.waiting());
    EXPECT_EQ(ring.lost(), 97U);
}

} // namespace
