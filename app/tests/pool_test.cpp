// The profile pool: which candidate a pick returns, and what it reads of the signals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "config.hpp"
#include "pool.hpp"

using namespace orvane;
namespace bj = boost::json;

namespace {

struct Candidate {
    std::string id;
    std::vector<std::string> models;
    std::optional<std::string> check;  // the check's state
    std::optional<std::string> quota;  // the quota's state
    std::vector<bj::value> windows;  // the quota windows' usedPercent
    bool spent = false;
    std::uint64_t load = 0;
    std::int64_t last_picked = 0;
};

class Signals : public pool::PoolSignals {
public:
    explicit Signals(const std::vector<Candidate>& cs) {
        for (const auto& c : cs) by_id[c.id] = c;
    }
    pool::ProfileHealth health(std::string_view id) override {
        ++health_calls[std::string(id)];
        const auto& c = by_id.at(std::string(id));
        pool::ProfileHealth h;
        if (c.check) h.check = bj::object{{"state", *c.check}, {"checkedAt", 1}};
        if (c.quota) {
            bj::array windows;
            for (const auto& w : c.windows) windows.push_back(bj::object{{"label", "5h"}, {"usedPercent", w}});
            h.quota = bj::object{{"state", *c.quota}, {"windows", windows}, {"detail", ""}, {"checkedAt", 1}};
        }
        h.spent = c.spent;
        return h;
    }
    std::uint64_t load(std::string_view id) override {
        ++other_calls[std::string(id)];
        return by_id.at(std::string(id)).load;
    }
    std::int64_t last_picked(std::string_view id) override {
        ++other_calls[std::string(id)];
        return by_id.at(std::string(id)).last_picked;
    }
    std::map<std::string, Candidate> by_id;
    std::map<std::string, int> health_calls, other_calls;
};

std::vector<pool::ProfileRef> profiles_of(const std::vector<Candidate>& cs) {
    std::vector<pool::ProfileRef> out;
    for (const auto& c : cs) {
        auto p = std::make_shared<config::Profile>();
        p->id = c.id;
        p->models = c.models.empty() ? std::vector<std::string>{"claude-sonnet-4-5"} : c.models;
        out.push_back(p);
    }
    return out;
}

Candidate plain(std::string id) { return {.id = std::move(id)}; }
Candidate at(std::string id, std::vector<bj::value> windows, std::string state = "ok") {
    return {.id = std::move(id), .quota = std::move(state), .windows = std::move(windows)};
}
Candidate with(Candidate c, std::uint64_t load, std::int64_t last_picked) {
    c.load = load;
    c.last_picked = last_picked;
    return c;
}

const std::int64_t today = 1'760'000'000'000;

TEST(Pool, Picks) {
    struct Case {
        const char* what;
        std::vector<Candidate> candidates;
        std::optional<std::string> model;
        bool require_model;
        std::string picked;  // or the error
    };
    Candidate login = plain("login");
    login.check = "login";
    Candidate failed = plain("failed");
    failed.check = "failed";
    Candidate spent = plain("spent");
    spent.spent = true;
    Candidate opus = plain("opus");
    opus.models = {"claude-opus-4-1"};
    Candidate unreadable = at("unreadable", {"n/a"});
    const double nan = std::nan("");
    const Case cases[] = {
        {"a lone unusable profile is still returned", {login}, {}, false, "login"},
        {"equal use: the lighter load wins", {with(plain("a"), 1, 0), with(plain("b"), 0, 0)}, {}, false, "b"},
        {"lowest use first: 30 before none (50) before 80",
         {at("eighty", {80}), plain("none"), at("thirty", {30})}, {}, false, "thirty"},
        {"then none (50) before 80", {at("eighty", {80}), plain("none")}, {}, false, "none"},
        {"a window at 100 is unusable, 99.9 is not", {at("full", {100.0}), at("almost", {99.9})}, {}, false, "almost"},
        {"use outweighs usability of the rest", {at("full", {100.0}), at("low", {10}), spent}, {}, false, "low"},
        {"never picked before picked earlier today",
         {with(plain("earlier"), 0, today), with(plain("never"), 0, 0)}, {}, false, "never"},
        {"of two never picked, the first given", {plain("first"), plain("second")}, {}, false, "first"},
        {"an unknown model without require: every candidate", {plain("a"), plain("b")}, "gpt-5", false, "a"},
        {"an unknown model with require", {plain("a")}, "gpt-5", true,
         "no profile has gpt-5 enabled; enable it on a profile first"},
        {"only the profile offering the model", {at("cheap", {1}), opus}, "claude-opus-4-1", true, "opus"},
        {"a model matched by its canonical form", {plain("a"), opus}, "anthropic/claude-opus-4-1-20250805", true, "opus"},
        {"state blocked counts as 50 and stays usable", {at("blocked", {5}, "blocked"), at("sixty", {60})}, {}, false,
         "blocked"},
        {"no windows counts as 50", {at("empty", {}), at("twenty", {20})}, {}, false, "twenty"},
        {"no windows counts as 50, before 80", {at("eighty", {80}), at("empty", {})}, {}, false, "empty"},
        {"unreadable windows count as 50", {at("eighty", {80}), unreadable}, {}, false, "unreadable"},
        {"the largest window counts: 30 and 95", {at("both", {30, 95}), at("ninety", {90})}, {}, false, "ninety"},
        {"equal use: fewer sessions", {with(at("x", {40}), 3, 0), with(at("y", {40}), 2, today)}, {}, false, "y"},
        {"equal use and sessions: picked longer ago", {with(at("x", {40}), 2, today), with(at("y", {40}), 2, today - 1)},
         {}, false, "y"},
        {"equal in all: the given order", {with(at("x", {40}), 1, 5), with(at("y", {40}), 1, 5)}, {}, false, "x"},
        {"check login or failed is unusable", {login, failed, at("busy", {90})}, {}, false, "busy"},
        {"all unusable: ordered all the same", {at("full", {100.0}), login}, {}, false, "login"},
        {"a use that cannot be compared sorts last", {at("nan", {nan}), at("ninety", {90})}, {}, false, "ninety"},
        {"no candidates", {}, {}, false, "no profile to run on"},
    };
    for (const auto& c : cases) {
        Signals signals(c.candidates);
        auto profiles = profiles_of(c.candidates);
        std::optional<std::string_view> model;
        if (c.model) model = *c.model;
        auto r = pool::pick_profile(profiles, model, signals, c.require_model);
        EXPECT_EQ(r ? (*r)->id : r.error().full(), c.picked) << c.what;
        // Every candidate's health once; load and last pick once per pooled candidate.
        for (const auto& cand : c.candidates) {
            EXPECT_EQ(signals.health_calls[cand.id], 1) << c.what << ": " << cand.id;
            EXPECT_LE(signals.other_calls[cand.id], 2) << c.what << ": " << cand.id;
        }
    }
}

TEST(Pool, Usable) {
    pool::ProfileHealth h;
    EXPECT_TRUE(pool::usable(h));
    h.spent = true;
    EXPECT_FALSE(pool::usable(h));
    h = {};
    h.check = bj::object{{"state", "Login"}};  // exact names only
    EXPECT_TRUE(pool::usable(h));
    h.quota = bj::object{{"state", "ok"}, {"windows", bj::array{bj::object{{"usedPercent", 100}}}}};
    EXPECT_FALSE(pool::usable(h));
    EXPECT_EQ(pool::quota_use(h), 100.0);
}

}  // namespace
