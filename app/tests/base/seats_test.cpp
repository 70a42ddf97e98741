#include "base/seats.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

// Steps of a scenario: a source enters (what it should push out, or refused), a ticket is served
// or waits again, or leaves. Tickets are numbered from 1 in the order they were admitted.
struct Step {
    enum Kind { enter, serve, wait, leave } kind;
    std::string source;           // enter
    Seats::Ticket ticket = 0;     // serve, wait, leave
    bool ok = true;               // enter: admitted; serve: served
    Seats::Ticket pushed_out = 0;  // enter: 0 for none
};

struct Scenario {
    std::string what;
    Seats::Limits limits;
    std::vector<Step> steps;
};

TEST(Seats, NewcomersPushOutTheOldestWaitingOfTheirSourceThenOfAllAndAreTurnedAwayOnlyWhenAllAreServed) {
    using K = Step::Kind;
    const std::vector<Scenario> scenarios{
        {"a source at its waiting share pushes out its own oldest, not another's",
         {.total = 10, .waiting_total = 10, .waiting_per_source = 2, .served_per_source = 10},
         {{K::enter, "b", 0, true, 0},
          {K::enter, "a", 0, true, 0},
          {K::enter, "a", 0, true, 0},
          {K::enter, "a", 0, true, 2},
          {K::enter, "a", 0, true, 3},
          {K::enter, "c", 0, true, 0}}},
        {"when the waiting places are all taken, the oldest of all goes",
         {.total = 10, .waiting_total = 3, .waiting_per_source = 3, .served_per_source = 10},
         {{K::enter, "a", 0, true, 0},
          {K::enter, "b", 0, true, 0},
          {K::enter, "c", 0, true, 0},
          {K::enter, "d", 0, true, 1}}},
        {"served connections keep their places; only the waiting are pushed out",
         {.total = 3, .waiting_total = 3, .waiting_per_source = 3, .served_per_source = 3},
         {{K::enter, "a", 0, true, 0},
          {K::enter, "a", 0, true, 0},
          {K::serve, "", 1, true, 0},
          {K::enter, "a", 0, true, 0},
          {K::enter, "a", 0, true, 2},
          {K::serve, "", 3, true, 0},
          {K::serve, "", 4, true, 0},
          {K::enter, "b", 0, false, 0},
          {K::leave, "", 3, true, 0},
          {K::enter, "b", 0, true, 0}}},
        {"a connection that waits again is the newest in line",
         {.total = 2, .waiting_total = 2, .waiting_per_source = 2, .served_per_source = 2},
         {{K::enter, "a", 0, true, 0},
          {K::enter, "a", 0, true, 0},
          {K::serve, "", 1, true, 0},
          {K::wait, "", 1, true, 0},
          {K::enter, "a", 0, true, 2}}},
        {"a source serves no more than its share unless the door asked for the connection",
         {.total = 10, .waiting_total = 10, .waiting_per_source = 10, .served_per_source = 1},
         {{K::enter, "a", 0, true, 0},
          {K::enter, "a", 0, true, 0},
          {K::serve, "", 1, true, 0},
          {K::serve, "", 2, false, 0},
          {K::leave, "", 1, true, 0},
          {K::serve, "", 2, true, 0}}},
        {"a pushed-out ticket is no longer held",
         {.total = 1, .waiting_total = 1, .waiting_per_source = 1, .served_per_source = 1},
         {{K::enter, "a", 0, true, 0},
          {K::enter, "b", 0, true, 1},
          {K::leave, "", 1, false, 0},
          {K::serve, "", 1, false, 0}}},
    };
    for (const auto& sc : scenarios) {
        Seats seats(sc.limits);
        Seats::Ticket admitted = 0;
        for (std::size_t i = 0; i < sc.steps.size(); ++i) {
            const auto& st = sc.steps[i];
            const std::string where = sc.what + ", step " + std::to_string(i + 1);
            switch (st.kind) {
            case K::enter: {
                auto e = seats.enter(st.source);
                EXPECT_EQ(e.ticket.has_value(), st.ok) << where;
                if (e.ticket) {
                    EXPECT_EQ(*e.ticket, ++admitted) << where;
                }
                EXPECT_EQ(e.pushed_out.value_or(0), st.pushed_out) << where;
                break;
            }
            case K::serve:
                EXPECT_EQ(seats.serve(st.ticket), st.ok) << where;
                break;
            case K::wait:
                seats.wait(st.ticket);
                break;
            case K::leave:
                EXPECT_EQ(seats.leave(st.ticket), st.ok) << where;
                break;
            }
            EXPECT_LE(seats.size(), seats.limits().total) << where;
            EXPECT_LE(seats.waiting(), seats.limits().waiting_total) << where;
        }
    }
}

TEST(Seats, AnUncappedServedConnectionCountsAgainstNoSource) {
    Seats seats({.total = 4, .waiting_total = 4, .waiting_per_source = 4, .served_per_source = 1});
    auto asked = seats.enter("a").ticket.value();
    auto mine = seats.enter("a").ticket.value();
    EXPECT_TRUE(seats.serve(asked, false));
    EXPECT_EQ(seats.served("a"), 0u);
    EXPECT_TRUE(seats.serve(mine));
    EXPECT_EQ(seats.served("a"), 1u);
    EXPECT_TRUE(seats.leave(asked));
    EXPECT_EQ(seats.served("a"), 1u);
    EXPECT_TRUE(seats.leave(mine));
    EXPECT_EQ(seats.served("a"), 0u);
    EXPECT_EQ(seats.size(), 0u);
}

}  // namespace
}  // namespace orvane
