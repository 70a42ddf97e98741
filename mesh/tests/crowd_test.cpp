#include "crowd.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::mesh::detail {
namespace {

// Enters each source in turn; the tickets pushed out, 0 where none was.
std::vector<Crowd::Ticket> pushes(Crowd& crowd, const std::vector<std::string>& sources) {
    std::vector<Crowd::Ticket> out;
    for (const auto& s : sources) out.push_back(crowd.enter(s).pushed_out.value_or(0));
    return out;
}

TEST(Crowd, ANewcomerTakesThePlaceOfTheOldestOfItsSourceOrElseOfAll) {
    struct Case {
        const char* name;
        Crowd::Limits limits;
        std::vector<std::string> sources;
        std::vector<Crowd::Ticket> pushed;
    };
    const std::vector<Case> cases{
        {"room for all", {4, 2}, {"a", "b", "a", "b"}, {0, 0, 0, 0}},
        // a's third pushes out a's first (ticket 2), not b's older one (ticket 1).
        {"a source pushes out its own oldest", {8, 2}, {"b", "a", "a", "a", "a"}, {0, 0, 0, 2, 3}},
        {"a full door pushes out the oldest of all", {3, 3}, {"a", "b", "c", "d", "e"}, {0, 0, 0, 1, 2}},
        // With the door full and the source below its share, the oldest of all goes, whoever's it is.
        {"the source's share before the door's", {3, 2}, {"a", "a", "b", "b", "b"}, {0, 0, 0, 1, 3}},
        {"limits of 0 count as 1", {0, 0}, {"a", "b"}, {0, 1}},
    };
    for (const auto& c : cases) {
        Crowd crowd(c.limits);
        EXPECT_EQ(pushes(crowd, c.sources), c.pushed) << c.name;
        EXPECT_LE(crowd.size(), std::max<std::size_t>(c.limits.total, 1)) << c.name;
    }
}

TEST(Crowd, PlacesGoBackOnceAndThePushedOutCannotLeaveAgain) {
    Crowd crowd({2, 2});
    auto first = crowd.enter("a");
    auto second = crowd.enter("a");
    EXPECT_TRUE(crowd.leave(first.ticket));
    EXPECT_FALSE(crowd.leave(first.ticket));
    EXPECT_EQ(crowd.count("a"), 1u);
    // Room again: nobody goes.
    EXPECT_FALSE(crowd.enter("b").pushed_out);
    auto third = crowd.enter("c");
    ASSERT_EQ(third.pushed_out, second.ticket);
    EXPECT_FALSE(crowd.leave(second.ticket));
    EXPECT_EQ(crowd.count("a"), 0u);
    EXPECT_EQ(crowd.oldest(), third.ticket - 1);
}

}  // namespace
}  // namespace orvane::mesh::detail
