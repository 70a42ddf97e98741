#include "base/thread_scratch.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace orvane {
namespace {

struct Area {
    int value;
};

// Each thread keeps its own area from its first use on: what one thread left there is still there
// at its next use, and another thread's area is a different one.
TEST(ThreadScratch, IsOneAreaPerThreadKeptAcrossUses) {
    auto& mine = thread_scratch<Area>();
    mine.value = 7;
    EXPECT_EQ(&thread_scratch<Area>(), &mine);
    EXPECT_EQ(thread_scratch<Area>().value, 7);
    const Area* other = nullptr;
    std::thread([&] {
        other = &thread_scratch<Area>();
        thread_scratch<Area>().value = 9;
    }).join();
    EXPECT_NE(other, &mine);
    EXPECT_EQ(mine.value, 7);
}

}  // namespace
}  // namespace orvane
