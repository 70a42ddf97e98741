#include "base/heap.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::heap {
namespace {

// The allocator's free bytes as the station sees them at each look, and whether that look gives
// memory back: only fresh growth of a step or more does, counted from the lowest point since.
TEST(GiveBack, TrimsOnlyAfterTheFreeMemoryGrewByAStepSinceTheLastTrim) {
    constexpr std::size_t kStep = 100;
    struct Look {
        std::size_t free_bytes;
        bool trims;
    };
    struct Case {
        std::string what;
        std::vector<Look> looks;
    };
    const std::vector<Case> cases{
        {"a station at rest holding less than a step never trims", {{0, false}, {99, false}, {99, false}}},
        {"a step freed trims once, and not again while nothing more is freed",
         {{10, false}, {150, true}, {150, false}, {160, false}}},
        {"freed memory taken up again and freed anew trims again",
         {{150, true}, {20, false}, {119, false}, {120, true}}},
        {"growth counts from the last trim, not from zero", {{300, true}, {399, false}, {400, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t now = 0;
        int trims = 0;
        GiveBack give_back({.free_bytes = [&] { return now; }, .trim = [&] { ++trims; }}, kStep);
        int expected = 0;
        for (const auto& look : c.looks) {
            now = look.free_bytes;
            EXPECT_EQ(give_back(), look.trims) << "at " << look.free_bytes;
            expected += look.trims ? 1 : 0;
        }
        EXPECT_EQ(trims, expected);
    }
}

}  // namespace
}  // namespace orvane::heap
