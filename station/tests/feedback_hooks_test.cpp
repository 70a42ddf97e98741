#include "feedback_hooks.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "asio_test.hpp"
#include "cloud_fixture.hpp"
#include "version.hpp"

namespace bj = boost::json;
using namespace orvane;
using namespace orvane::station;

namespace {

class FeedbackUpload : public ::testing::Test, protected orvane::testing::EnrolledAtFakeCloud {
protected:
    // The loop is stepped until the request is back: it has no work of its own while the request
    // waits on the client's thread.
    Result<bj::value> report(bj::value r) { return loop.run(upload_report(client, shared, key, std::move(r))); }
    Result<bj::value> fixed(std::vector<std::string> told) { return loop.run(ask_fixed(client, shared, key, std::move(told))); }
    bj::value sent(std::string_view path, std::size_t i) const { return bj::parse(cloud.posts(path).at(i).body()); }
};

TEST_F(FeedbackUpload, AReportCarriesTheStationsVersionInItsContext) {
    cloud.answer("/v1/feedback", 200, R"({"number":7,"duplicate":false})");
    auto first = report(bj::object{{"title", "t"}});
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_EQ(*first, bj::parse(R"({"number":7,"duplicate":false})"));
    auto second = report(bj::parse(R"({"title":"u","context":{"version":"x","os":"mac"}})"));
    ASSERT_TRUE(second) << second.error().full();
    auto third = report(bj::parse(R"({"context":null})"));
    ASSERT_TRUE(third) << third.error().full();
    const bj::value v(version_text());
    EXPECT_EQ(sent("/v1/feedback", 0), (bj::object{{"title", "t"}, {"context", bj::object{{"version", v}}}}));
    EXPECT_EQ(sent("/v1/feedback", 1), (bj::object{{"title", "u"}, {"context", bj::object{{"version", v}, {"os", "mac"}}}}));
    EXPECT_EQ(sent("/v1/feedback", 2), (bj::object{{"context", bj::object{{"version", v}}}}));
    // Signed with the three x-orvane- headers alone, the digest over the bytes sent.
    EXPECT_TRUE(cloud.faults().empty()) << cloud.faults().front();
}

TEST_F(FeedbackUpload, FixedReportsAreAskedAndStampedWithTheStationsVersion) {
    cloud.answer("/v1/feedback/fixed", 200, R"({"fixed":[{"id":"r1"}],"station":"old"})");
    auto none = fixed({});
    ASSERT_TRUE(none) << none.error().full();
    EXPECT_EQ(*none, (bj::object{{"fixed", bj::array{bj::object{{"id", "r1"}}}}, {"station", version_text()}}));
    ASSERT_TRUE(fixed({"a", "b"}));
    EXPECT_EQ(sent("/v1/feedback/fixed", 0), bj::parse(R"({"told":[]})"));
    EXPECT_EQ(sent("/v1/feedback/fixed", 1), bj::parse(R"({"told":["a","b"]})"));
    EXPECT_TRUE(cloud.faults().empty()) << cloud.faults().front();
}

TEST_F(FeedbackUpload, ARemovedStationAsksNothing) {
    shared->mark_removed(4004);
    auto r = report(bj::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "this station was removed from its workspace");
    auto f = fixed({"a"});
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, bj::parse(R"({"fixed":[]})"));
    EXPECT_TRUE(cloud.posts("/v1/feedback").empty());
    EXPECT_TRUE(cloud.posts("/v1/feedback/fixed").empty());
}

TEST_F(FeedbackUpload, FailedAnswers) {
    struct Case {
        unsigned status;
        std::string body;
        std::string error;  // how it begins
    };
    for (const auto& c : std::vector<Case>{{500, "", "orvane cloud answered 500 Internal Server Error: "},
                                           {403, "no entry", "orvane cloud answered 403 Forbidden: no entry"},
                                           {200, "", ""},
                                           {200, "not json", ""}}) {
        cloud.answer("/v1/feedback", c.status, c.body);
        auto r = report(bj::object());
        ASSERT_FALSE(r) << c.body;
        if (!c.error.empty()) {
            EXPECT_EQ(r.error().full(), c.error);
        }
    }
}

TEST_F(FeedbackUpload, NoHooksWithoutAClient) {
    auto installed = install_feedback_hooks(shared, key, CloudClient{});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().full(), "http client");
}

}  // namespace
