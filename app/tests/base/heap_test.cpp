#include "base/heap.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "process_run.hpp"

namespace orvane::heap {
namespace {

// The allocator's free bytes as the station sees them at each look, whether that look gives
// memory back (only fresh growth of a step or more does, counted from the lowest point since),
// and whether it lets go of the loaded pages (the first look, and every look that trims).
TEST(GiveBack, TrimsOnlyAfterTheFreeMemoryGrewByAStepSinceTheLastTrim) {
    constexpr std::size_t kStep = 100;
    struct Look {
        std::size_t free_bytes;
        bool trims;
        bool lets_go = trims;
    };
    struct Case {
        std::string what;
        std::vector<Look> looks;
    };
    const std::vector<Case> cases{
        {"a station at rest holding less than a step never trims, and lets go of its loaded pages once",
         {{0, false, true}, {99, false}, {99, false}}},
        {"a step freed trims once, and not again while nothing more is freed",
         {{10, false, true}, {150, true}, {150, false}, {160, false}}},
        {"freed memory taken up again and freed anew trims again",
         {{150, true}, {20, false}, {119, false}, {120, true}}},
        {"growth counts from the last trim, not from zero", {{300, true}, {399, false}, {400, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t now = 0;
        int trims = 0;
        int let_go = 0;
        GiveBack give_back(
            {.free_bytes = [&] { return now; }, .trim = [&] { ++trims; }, .loaded_pages = [&] { ++let_go; }}, kStep);
        int expected_trims = 0;
        int expected_let_go = 0;
        for (const auto& look : c.looks) {
            now = look.free_bytes;
            const int let_go_before = let_go;
            EXPECT_EQ(give_back(), look.trims) << "at " << look.free_bytes;
            EXPECT_EQ(let_go - let_go_before, look.lets_go ? 1 : 0) << "at " << look.free_bytes;
            expected_trims += look.trims ? 1 : 0;
            expected_let_go += look.lets_go ? 1 : 0;
        }
        EXPECT_EQ(trims, expected_trims);
        EXPECT_EQ(let_go, expected_let_go);
    }
}

// Written at run time, after the loader mapped the program: letting go of the loaded pages must
// keep what the process wrote (a variable, a table the loader relocated), not read the file again.
volatile int written = 1;
volatile int* const volatile relocated[] = {&written};

TEST(LoadedPages, LettingGoKeepsWhatWasWrittenAndTheCodeRunsOn) {
    written = 42;
    const std::int64_t before = testing::status_kib(::getpid(), "RssFile");
    let_go_of_loaded_pages();
    const std::int64_t after = testing::status_kib(::getpid(), "RssFile");
    // The test program's own code alone spans megabytes, most of it mapped by now.
    EXPECT_LT(after, before);
    EXPECT_EQ(written, 42);
    EXPECT_EQ(relocated[0], &written);
    // Nor does a second pass, over pages mapped again since.
    let_go_of_loaded_pages();
    EXPECT_EQ(written, 42);
    EXPECT_EQ(relocated[0], &written);
}

}  // namespace
}  // namespace orvane::heap
