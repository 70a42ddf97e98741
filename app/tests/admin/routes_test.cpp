#include "admin/routes.hpp"

#include <gtest/gtest.h>

#include "base/percent.hpp"

namespace orvane::admin::routes {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Operations that are only told apart by their address.
asio::awaitable<Result<Answer>> overview(Call) { co_return Answer(); }
asio::awaitable<Result<Answer>> inject(Call) { co_return Answer(); }
asio::awaitable<Result<Answer>> session(Call) { co_return Answer(); }
asio::awaitable<Result<Answer>> timeline(Call) { co_return Answer(); }
asio::awaitable<Result<Answer>> stop(Call) { co_return Answer(); }
asio::awaitable<Result<Answer>> slack_user(Call) { co_return Answer(); }

constexpr Exact kExact[] = {
    {"GET", "/overview", Rule::anyone, overview},
    {"POST", "/dev/inject", Rule::owner_in_dev, inject},
};
constexpr Param kParam[] = {
    {"GET", {"sessions", "{}"}, Rule::anyone, session},
    {"GET", {"sessions", "{}", "timeline"}, Rule::anyone, timeline},
    {"POST", {"sessions", "{}", "stop"}, Rule::anyone, stop},
    {"PUT", {"me", "slack", "{}"}, Rule::anyone, slack_user, true},
};
const Table kTable{kExact, kParam};

struct Case {
    std::string method;
    std::string path;
    Operation found;  // nullptr: no route
    std::string id = {};
    std::string role = "member";
    bool dev = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.method << " " << c.path << " (" << c.role << ")"; }

class Match : public ::testing::TestWithParam<Case> {};

TEST_P(Match, FindsTheRowByExactPathThenByDecodedSegments) {
    const auto& c = GetParam();
    handoff::Request r;
    r.method_string(c.method);
    r.target("/admin/api" + c.path);
    auto asked = asked_of(r);
    auto segments = percent::path_segments(asked.path);
    access::Viewer viewer{.email = "a@x.test", .role = c.role};
    auto found = match(kTable, asked, segments, viewer, c.dev);
    if (!c.found) {
        EXPECT_FALSE(found);
        return;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->run, c.found);
    if (!c.id.empty()) {
        EXPECT_EQ(segments.at(1), c.id);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Match,
    ::testing::Values(Case{"GET", "/overview", overview}, Case{"GET", "/%6Fverview", nullptr},
                      Case{"PUT", "/overview", nullptr}, Case{"GET", "/overview/", nullptr},
                      Case{"GET", "/sessions/", nullptr}, Case{"GET", "/sessions/a%2Fb/timeline", timeline, "a/b"},
                      Case{"GET", "/sessions/a+b", session, "a+b"}, Case{"POST", "/sessions//abc/stop", stop, "abc"},
                      Case{"GET", "/se%73sions/abc", session, "abc"},
                      Case{"GET", "/sessions/abc/timeline/extra", timeline, "abc"},
                      Case{"GET", "/sessions/abc/extra", nullptr}, Case{"DELETE", "/sessions/abc", nullptr},
                      Case{"PUT", "/me/slack/U1", slack_user, "slack"}, Case{"PUT", "/me/slack/U1/extra", nullptr},
                      Case{"POST", "/dev/inject", nullptr, "", "owner", false},
                      Case{"POST", "/dev/inject", nullptr, "", "member", true},
                      Case{"POST", "/dev/inject", nullptr, "", "Admin", true},
                      Case{"POST", "/dev/inject", inject, "", "admin", true},
                      Case{"POST", "/dev/inject", inject, "", "owner", true}));

// Every exact path of the station's table is found, and only by its own method (for an owner in
// developer mode, who meets every rule).
TEST(StationTable, FindsEachExactRow) {
    const access::Viewer owner{.role = "owner"};
    for (const auto& row : table().exact) {
        handoff::Request r;
        r.method_string(row.method);
        r.target("/admin/api" + std::string(row.path));
        auto asked = asked_of(r);
        auto segments = percent::path_segments(asked.path);
        auto found = match(table(), asked, segments, owner, true);
        ASSERT_TRUE(found) << row.path;
        EXPECT_EQ(found->run, row.run);
        EXPECT_EQ(found->rule, row.rule);
        asked.method = row.method == "GET" ? "POST" : "GET";
        if (auto other = match(table(), asked, segments, owner, true)) {
            EXPECT_NE(other->run, row.run) << row.path;
        }
    }
}

// A route written with three segments is served with more, as the table's rule has it; only the
// Slack identity of the viewer needs exactly its three.
TEST(StationTable, ThreeSegmentRowsTakeFurtherSegmentsButTheSlackIdentity) {
    const access::Viewer owner{.role = "owner"};
    for (const auto& row : table().param) {
        if (row.pattern[2].empty()) continue;
        std::string path;
        for (const auto& piece : row.pattern) path += "/" + std::string(piece == "{}" ? "x1" : piece);
        handoff::Request r;
        r.method_string(row.method);
        r.target("/admin/api" + path + "/extra");
        auto asked = asked_of(r);
        auto segments = percent::path_segments(asked.path);
        auto found = match(table(), asked, segments, owner, true);
        if (row.pattern[0] == "me") {
            EXPECT_FALSE(found) << row.method << " " << path;
            continue;
        }
        ASSERT_TRUE(found) << row.method << " " << path;
        EXPECT_EQ(found->run, row.run) << row.method << " " << path;
    }
}

}  // namespace
}  // namespace orvane::admin::routes
