#include "trace_export.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>

#include "base/json.hpp"
#include "base/task_group.hpp"
#include "cloud_fixture.hpp"
#include "log_capture.hpp"
#include "manual_time.hpp"

namespace bj = boost::json;
using namespace orvane;
using namespace orvane::station;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTraces = "/v1/telemetry/traces";

SpanStart a_start() {
    SpanStart s;
    s.wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) + std::chrono::nanoseconds(5);
    s.instant = std::chrono::steady_clock::now();
    s.span_id = {1, 2, 3, 4, 5, 6, 7, 8};
    s.trace_id = {0xab, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0f};
    s.parent_id = {0xff, 0, 0, 0, 0, 0, 0, 1};
    return s;
}

TEST(TraceExportEncoding, ASpanIsEncodedWithItsAttributesByKind) {
    TraceExport traces(true);
    auto start = a_start();
    SpanAttributes attrs = {{"i", 200},          {"u", std::uint64_t(7)}, {"b", true},    {"a", bj::array{1}},
                            {"d", 0.1},          {"nan", NAN},           {"n", nullptr}, {"o", bj::object{{"k", 1}}},
                            {"s", bj::string("x")}};
    // The end comes from the steady clock alone: 3 ms after the start instant, whatever the wall clock did.
    traces.record_span(start, "GET /x", attrs, false, start.instant + 3ms);
    auto taken = traces.take(5);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].first, "orvane-mesh");
    // Doubles go through our writer, as the batch's body does.
    EXPECT_EQ(json::write(taken[0].second),
              R"({"traceId":"ab00000000000000000000000000000f","spanId":"0102030405060708","parentSpanId":"ff00000000000001",)"
              R"("name":"GET /x","kind":2,"startTimeUnixNano":"1700000000000000005","endTimeUnixNano":"1700000000003000005",)"
              R"("attributes":[{"key":"i","value":{"intValue":"200"}},{"key":"u","value":{"intValue":"7"}},)"
              R"({"key":"b","value":{"boolValue":true}},{"key":"a","value":{"stringValue":"[1]"}},)"
              R"({"key":"d","value":{"doubleValue":0.1}},{"key":"nan","value":{"doubleValue":null}},)"
              R"({"key":"n","value":{"stringValue":"null"}},{"key":"o","value":{"stringValue":"{\"k\":1}"}},)"
              R"({"key":"s","value":{"stringValue":"x"}}],"status":{"code":1}})");
    traces.record_span(start, "e", {}, true);
    EXPECT_EQ(traces.take(5)[0].second.at("status").at("code"), bj::value(2));
}

TEST(TraceExportEncoding, SwitchedOffQueuesNothingAndTheQueueStopsAtItsLimit) {
    TraceExport off(false);
    off.record_span(a_start(), "x", {}, false);
    EXPECT_EQ(off.pending(), 0u);
    TraceExport on(true);
    for (std::size_t i = 0; i <= kTracesPending; ++i) on.record_span(a_start(), std::to_string(i), {}, false);
    EXPECT_EQ(on.pending(), kTracesPending);
    auto taken = on.take(kTracesPending + 1);
    EXPECT_EQ(taken.front().second.at("name").as_string(), "0");
    EXPECT_EQ(taken.back().second.at("name").as_string(), std::to_string(kTracesPending - 1));
}

class TraceSender : public ::testing::Test, protected orvane::testing::EnrolledAtFakeCloud {
protected:
    void start() {
        TraceSettings settings;
        settings.client = client;
        settings.time = clock.time();
        group.spawn(send_traces(key, shared, traces, settings));
    }
    void TearDown() override { loop.run(group.shutdown(TaskGroup::kStopLimit)); }

    void record(int n) {
        for (int i = 0; i < n; ++i) traces->record_span(a_start(), "GET /admin/api/overview", {{"k", i}}, false);
    }
    bool pass_pause() {
        if (!loop.until([&] { return std::ranges::count(clock.waits(), 3000ms) > 0; })) return false;
        clock.advance(3s);
        return true;
    }
    std::vector<std::size_t> batch_sizes() const {
        std::vector<std::size_t> out;
        for (const auto& req : cloud.posts(kTraces))
            out.push_back(bj::parse(req.body())
                              .at("resourceSpans").at(0).at("scopeSpans").at(0).at("spans").as_array().size());
        return out;
    }
    bool logged(std::string_view line) {
        return loop.until([&] {
            auto lines = logs.lines();
            return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(line) != std::string::npos; });
        });
    }

    orvane::testing::LogCapture logs;
    orvane::testing::ManualTime clock;
    std::shared_ptr<TraceExport> traces = std::make_shared<TraceExport>(true);
    TaskGroup group{loop.io.get_executor(), "traces"};
};

TEST_F(TraceSender, OneSpanLeavesAfterThePauseInOneSignedBody) {
    start();
    record(1);
    ASSERT_TRUE(pass_pause());
    ASSERT_TRUE(loop.until([&] { return cloud.posts(kTraces).size() == 1; }));
    EXPECT_TRUE(cloud.faults().empty()) << ::testing::PrintToString(cloud.faults());
    const auto body = bj::parse(cloud.posts(kTraces)[0].body());
    const auto& resources = body.at("resourceSpans").as_array();
    ASSERT_EQ(resources.size(), 1u);
    EXPECT_EQ(bj::serialize(resources[0].at("resource")),
              R"({"attributes":[{"key":"service.name","value":{"stringValue":"orvane-mesh"}},)"
              R"({"key":"orvane.station","value":{"stringValue":")" + id + R"("}}]})");
    const auto& scopes = resources[0].at("scopeSpans").as_array();
    ASSERT_EQ(scopes.size(), 1u);
    EXPECT_EQ(scopes[0].at("scope").at("name").as_string(), "orvane-mesh");
    EXPECT_EQ(scopes[0].at("spans").as_array().size(), 1u);
    EXPECT_TRUE(logged("info traces sent"));
}

TEST_F(TraceSender, SpansRecordedBeforeTheSenderWaitsAreKeptAndLeaveInBatchesBackToBack) {
    // Recorded before the task waits: the wake-up is kept.
    record(1'200);
    start();
    ASSERT_TRUE(pass_pause());
    ASSERT_TRUE(loop.until([&] { return cloud.posts(kTraces).size() == 3; }));
    EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{500, 500, 200}));
    EXPECT_EQ(traces->pending(), 0u);
}

TEST_F(TraceSender, ARefusedBatchIsDroppedAndTheNextGoesAtOnce) {
    cloud.answer(std::string(kTraces), 503);
    record(600);
    start();
    ASSERT_TRUE(pass_pause());
    ASSERT_TRUE(loop.until([&] { return cloud.posts(kTraces).size() == 2; }));
    EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{500, 100}));
    EXPECT_TRUE(logged("warning traces dropped error=\"orvane cloud answered 503")) << ::testing::PrintToString(logs.lines());
}

TEST_F(TraceSender, SentWhileTheStationIsRemoved) {
    shared->mark_removed(404);
    start();
    record(1);
    ASSERT_TRUE(pass_pause());
    ASSERT_TRUE(loop.until([&] { return cloud.posts(kTraces).size() == 1; }));
}

}  // namespace
