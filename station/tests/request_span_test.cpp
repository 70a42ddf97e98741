#include "request_span.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace bj = boost::json;
using namespace orvane;
using namespace orvane::station;

namespace {

const std::string kTrace = "0af7651916cd43dd8448eb211c80319c";
const std::string kParent = "b7ad6b7169203331";

TEST(RequestSpan, TraceparentsParseByTheirRules) {
    struct Row {
        std::string text;
        bool parses;
        bool sampled;
    };
    const std::vector<Row> rows = {
        {"00-" + kTrace + "-" + kParent + "-01", true, true},
        {"  00-" + kTrace + "-" + kParent + "-01\t", true, true},
        {"00-" + kTrace + "-" + kParent + "-00", true, false},
        {"00-" + kTrace + "-" + kParent + "-03", true, true},
        {"00-0AF7651916CD43DD8448EB211C80319C-" + kParent + "-01", true, true},
        {"00-" + kTrace + "-" + kParent + "-01-x", false, false},
        {"00-" + kTrace + "-" + kParent, false, false},
        {"ff-" + kTrace + "-" + kParent + "-01", false, false},
        {"0-" + kTrace + "-" + kParent + "-01", false, false},
        {"00-" + std::string(32, '0') + "-" + kParent + "-01", false, false},
        {"00-" + kTrace + "-" + std::string(16, '0') + "-01", false, false},
        {"00-" + kTrace.substr(2) + "-" + kParent + "-01", false, false},
        {"00-" + kTrace + "-" + kParent + "-1", false, false},
        {"00-" + kTrace + "-" + kParent + "-0g", false, false},
        {"00-" + kTrace + "-" + kParent + "zz-01", false, false},
    };
    for (const auto& row : rows) {
        auto got = parse_traceparent(row.text);
        ASSERT_EQ(got.has_value(), row.parses) << row.text;
        if (got) {
            EXPECT_EQ(got->sampled, row.sampled) << row.text;
        }
    }
}

TEST(RequestSpan, RoutesReplaceIdsAndTheSegmentAfterACollection) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"/admin/api/sessions/C07ABC:1712.5/timeline", "/admin/api/sessions/:id/timeline"},
        {"/admin/api/threads/abc/messages", "/admin/api/threads/:id/messages"},
        {"/admin/api/jobs/abc/stop", "/admin/api/jobs/abc/stop"},
        {"/admin/api/jobs/42/stop", "/admin/api/jobs/:id/stop"},
        {"/admin/api/overview?since=5", "/admin/api/overview"},
        {"/admin/api/x#frag", "/admin/api/x"},
        {"/admin/api/" + std::string(25, 'a'), "/admin/api/:id"},
        {"/admin/api/" + std::string(24, 'a'), "/admin/api/" + std::string(24, 'a')},
        {"/admin/api/profiles//x", "/admin/api/profiles//x"},
        {"/admin/api/", "/admin/api/"},
    };
    for (const auto& [path, route] : rows) EXPECT_EQ(http_route(path), route) << path;
}

TEST(RequestSpan, ASpanStartsOnlyWhenSampledAndOnAndHandsOnItsChild) {
    auto on = std::make_shared<TraceExport>(true);
    auto off = std::make_shared<TraceExport>(false);
    const bj::value sampled = bj::string("00-" + kTrace + "-" + kParent + "-01");
    const bj::value unsampled = bj::string("00-" + kTrace + "-" + kParent + "-00");
    const bj::value number = 5;
    auto start = [&](const bj::value* tp, std::shared_ptr<TraceExport> traces, RequestSpan& span) {
        return start_request_span(span, tp, "GET", "/admin/api/overview", std::nullopt, {}, {}, std::move(traces));
    };
    RequestSpan a, b;
    auto first = start(&sampled, on, a);
    auto second = start(&sampled, on, b);
    ASSERT_TRUE(a.started && b.started);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->starts_with("00-" + kTrace + "-"));
    EXPECT_TRUE(first->ends_with("-01"));
    EXPECT_EQ(first->size(), 55u);
    EXPECT_NE(*first, *second) << "each request has its own id";

    RequestSpan none;
    EXPECT_EQ(start(&unsampled, on, none), unsampled.as_string());
    EXPECT_EQ(start(&sampled, off, none), sampled.as_string());
    EXPECT_EQ(start(&number, on, none), std::nullopt);
    EXPECT_EQ(start(nullptr, on, none), std::nullopt);
    EXPECT_FALSE(none.started);

    // Recorded once: the second recording finds nothing.
    record_request_span(a, AnswerFacts{1, 2, 200}, false, nullptr);
    record_request_span(a, AnswerFacts{1, 2, 200}, false, nullptr);
    EXPECT_EQ(on->pending(), 1u);
}

}  // namespace
