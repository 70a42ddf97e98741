#include "base/mapped.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>

using orvane::MappedBytes;

TEST(MappedBytes, ZeroedUntilWrittenMovedOnceAndReleasedOnce) {
    MappedBytes none(0);
    EXPECT_EQ(none.data(), nullptr);
    EXPECT_EQ(none.size(), 0u);

    MappedBytes a(3 * 4096 + 1);
    ASSERT_NE(a.data(), nullptr);
    EXPECT_TRUE(std::all_of(a.data(), a.data() + a.size(), [](char c) { return c == 0; }));
    std::memset(a.data(), 'x', a.size());

    // The pages go with the move; the source holds nothing to free.
    MappedBytes b(std::move(a));
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.size(), 0u);
    ASSERT_EQ(b.size(), 3u * 4096 + 1);
    EXPECT_EQ(b.data()[b.size() - 1], 'x');

    // Assigned over, the target's own pages go first.
    MappedBytes c(10);
    c = std::move(b);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(c.data()[0], 'x');
    c.release();
    EXPECT_EQ(c.data(), nullptr);
    c.release();
    EXPECT_EQ(c.size(), 0u);
}
