#include "base/lazy_deadline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Fired = LazyDeadline::Fired;

// Steps on one deadline, each at a time in seconds from a start, with what the timer is told.
struct DeadlineStep {
    enum Kind { arm, clear, fire } kind;
    int at = 0;                  // arm: the deadline; fire: when the timer fired
    std::optional<int> set = {}; // arm: the time the timer is set to, if it is
    Fired fired = Fired::idle;   // fire: the decision
    std::optional<int> waiting = {};
};

TEST(LazyDeadline, TheTimerIsSetOnlyWhenADeadlineComesBeforeItsWait) {
    struct Case {
        std::string what;
        std::vector<DeadlineStep> steps;
    };
    const std::vector<Case> cases{
        {"a first deadline sets the timer",
         {{DeadlineStep::arm, 30, 30, Fired::idle, 30}}},
        {"later deadlines on a quiet connection leave the timer alone",
         {{DeadlineStep::arm, 30, 30, Fired::idle, 30}, {DeadlineStep::clear}, {DeadlineStep::arm, 60, {}, Fired::idle, 30}, {DeadlineStep::clear},
          {DeadlineStep::arm, 31, {}, Fired::idle, 30}}},
        {"the timer firing before the deadline waits again until it",
         {{DeadlineStep::arm, 30, 30, Fired::idle, 30}, {DeadlineStep::clear}, {DeadlineStep::arm, 45},
          {DeadlineStep::fire, 30, {}, Fired::again, 45}, {DeadlineStep::fire, 45, {}, Fired::cut}}},
        {"a deadline passed when the timer fires late is cut",
         {{DeadlineStep::arm, 30, 30}, {DeadlineStep::fire, 31, {}, Fired::cut}, {DeadlineStep::arm, 50, 50, Fired::idle, 50}}},
        {"nothing under way: the timer rests and the next deadline sets it",
         {{DeadlineStep::arm, 30, 30}, {DeadlineStep::clear}, {DeadlineStep::fire, 30, {}, Fired::idle}, {DeadlineStep::arm, 80, 80, Fired::idle, 80}}},
        {"an earlier deadline than the wait sets the timer earlier",
         {{DeadlineStep::arm, 60, 60}, {DeadlineStep::clear}, {DeadlineStep::arm, 40, 40, Fired::idle, 40}}},
        {"a deadline cleared after the cut is not cut again",
         {{DeadlineStep::arm, 30, 30}, {DeadlineStep::fire, 30, {}, Fired::cut}, {DeadlineStep::fire, 90, {}, Fired::idle}}},
    };
    const auto start = LazyDeadline::time_point{} + 1000s;
    auto at = [&](int s) { return start + std::chrono::seconds(s); };
    for (const auto& c : cases) {
        LazyDeadline d;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& s = c.steps[i];
            const auto where = c.what + ", step " + std::to_string(i);
            switch (s.kind) {
            case DeadlineStep::arm: {
                const auto set = d.arm(at(s.at));
                EXPECT_EQ(set, s.set ? std::optional(at(*s.set)) : std::nullopt) << where;
                break;
            }
            case DeadlineStep::clear:
                d.clear();
                break;
            case DeadlineStep::fire:
                EXPECT_EQ(d.fired(at(s.at)), s.fired) << where;
                break;
            }
            if (s.kind == DeadlineStep::fire || s.waiting) {
                EXPECT_EQ(d.waiting(), s.waiting ? std::optional(at(*s.waiting)) : std::nullopt) << where;
            }
        }
    }
}

}  // namespace
}  // namespace orvane
