#include "feedback.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "asio_test.hpp"
#include "base/build_target.hpp"
#include "base/task_group.hpp"
#include "log_capture.hpp"
#include "session_row.hpp"
#include "store.hpp"
#include "temp_dir.hpp"

using namespace orvane;
namespace bj = boost::json;

namespace {

// The slots are the process's: the first registration of each kind stays for good.
TEST(FeedbackHooks, TheFirstRegistrationOfEachKindStays) {
    auto answering = [](int n) {
        return [n](auto) -> boost::asio::awaitable<Result<bj::value>> { co_return bj::value(n); };
    };
    feedback::register_upload(answering(1));
    feedback::register_upload(answering(2));
    feedback::register_fixed(answering(3));
    feedback::register_fixed(answering(4));
    auto upload = feedback::upload_hook();
    auto fixed = feedback::fixed_hook();
    ASSERT_TRUE(upload && fixed);
    orvane::testing::run_async([&](auto&) -> boost::asio::awaitable<void> {
        EXPECT_EQ(*co_await (*upload)(bj::object()), bj::value(1));
        EXPECT_EQ(*co_await (*fixed)({}), bj::value(3));
    });
}

namespace asio = boost::asio;

bj::object args(std::initializer_list<std::pair<std::string_view, bj::value>> list) {
    bj::object o;
    for (const auto& [k, v] : list) o[k] = v;
    return o;
}

TEST(FeedbackReport, TrimsChecksAndKeysTheReport) {
    auto row = orvane::testing::session_row("c1:C1:1.2");
    row.model = "opus";
    auto report = feedback::report(row,
                                   args({{"to", " C1/1.2 "},
                                         {"title", "\u00a0 Crash \n"},
                                         {"body", " steps "},
                                         {"area", " cloud "},
                                         {"logs", "line"},
                                         {"extra", 1}}),
                                   "https://o/x");
    ASSERT_TRUE(report) << report.error().full();
    std::vector<std::string> keys;
    for (const auto& kv : *report) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"key", "title", "body", "area", "reporter", "context", "logs"}));
    EXPECT_EQ(report->at("title"), "Crash");
    EXPECT_EQ(report->at("area"), "cloud");
    EXPECT_EQ(report->at("reporter"), "");
    // SHA-256 of "c1:C1:1.2\nCrash\nsteps".
    EXPECT_EQ(report->at("key"), "db9b72cbd9307f4cd74cf3d6dd8203082a003c08e0d2987175402396e9aac1e5");
    EXPECT_EQ(bj::serialize(report->at("context")),
              R"({"session":"c1:C1:1.2","connect":"c1","runtime":"claude","profile":"p1","os":")" +
                  std::string(build_target::kOs) + R"(","arch":")" + std::string(build_target::kArch) +
                  R"(","model":"opus","thread":"C1/1.2","link":"https://o/x"})");

    // The same title and body from the same session give the same key.
    auto again = feedback::report(row, args({{"title", "Crash"}, {"body", "steps"}}), std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->at("key"), report->at("key"));

    struct Case {
        bj::object arguments;
        std::string_view area;
        bool logs;
        bool thread;
    };
    const Case cases[] = {
        {args({{"title", "t"}, {"body", "b"}, {"area", "Web"}, {"logs", "  "}}), "unknown", false, false},
        {args({{"title", "t"}, {"body", "b"}, {"area", "ios"}, {"to", ""}}), "unknown", false, false},
        {args({{"title", "t"}, {"body", "b"}, {"area", 5}, {"to", 7}}), "unknown", false, false},
        {args({{"title", "t"}, {"body", "b"}, {"area", "station"}, {"to", "C/1"}}), "station", false, true},
    };
    for (const auto& c : cases) {
        auto r = feedback::report(orvane::testing::session_row("k"), c.arguments, std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->at("area"), bj::value(c.area)) << bj::serialize(c.arguments);
        EXPECT_EQ(r->contains("logs"), c.logs) << bj::serialize(c.arguments);
        EXPECT_EQ(r->at("context").as_object().contains("thread"), c.thread) << bj::serialize(c.arguments);
        EXPECT_FALSE(r->at("context").as_object().contains("model"));
        EXPECT_FALSE(r->at("context").as_object().contains("link"));
    }
}

// The tool against a store with one session and the hook the test gives.
struct ToolCall {
    orvane::testing::TempDir dir;
    std::shared_ptr<store::Store> store;
    std::vector<bj::value> sent;
    ToolCall() {
        auto opened = store::Store::open((dir.path() / "tovik.db").string());
        EXPECT_TRUE(opened);
        store = std::move(*opened);
        EXPECT_TRUE(store->insert_session(orvane::testing::session_row("c1:C1:1")));
    }
    // The tool's answer, or its error's text.
    std::string call(std::optional<feedback::UploadHook> hook, bj::object arguments, std::string session = "c1:C1:1") {
        std::string out;
        orvane::testing::run_async([&](auto&) -> asio::awaitable<void> {
            auto link = [](std::string_view key) -> std::optional<std::string> { return "https://o/" + std::string(key); };
            auto r = co_await feedback::send_with(std::move(hook), *store, link, session, std::move(arguments));
            out = r ? *r : r.error().full();
        });
        return out;
    }
    feedback::UploadHook answering(Result<bj::value> answer) {
        return [this, answer](bj::value report) -> asio::awaitable<Result<bj::value>> {
            sent.push_back(std::move(report));
            co_return answer;
        };
    }
};

TEST(FeedbackSend, AnswersTheReportsNumberOrWhatWentWrong) {
    ToolCall t;
    const auto report = args({{"to", "C1/1"}, {"title", "t"}, {"body", "b"}});
    const std::string not_sent = "; give the person the report to pass on themselves";
    struct Case {
        std::optional<Result<bj::value>> answer;  // none: no hook
        std::string want;
    };
    const Case cases[] = {
        {Result<bj::value>(bj::parse(R"({"number":12,"duplicate":false})")), "Sent to the orvane team as FB-12."},
        {Result<bj::value>(bj::parse(R"({"number":12,"duplicate":true})")), "This report was already sent as FB-12."},
        {Result<bj::value>(bj::parse(R"({"number":"12"})")), R"(orvane cloud answered without a number: {"number":"12"})"},
        {Result<bj::value>(bj::parse(R"({"number":-1})")), R"(orvane cloud answered without a number: {"number":-1})"},
        {Result<bj::value>(bj::parse(R"({"number":1.5})")), R"(orvane cloud answered without a number: {"number":1.5})"},
        {Result<bj::value>(fail("orvane cloud answered 500 Internal Server Error: ")),
         "the report was not sent (orvane cloud answered 500 Internal Server Error: )" + not_sent},
        {std::nullopt, "this station is not connected to orvane cloud, so the report cannot be sent" + not_sent},
    };
    for (const auto& c : cases) {
        std::optional<feedback::UploadHook> hook;
        if (c.answer) hook = t.answering(*c.answer);
        EXPECT_EQ(t.call(hook, report), c.want);
    }
    // The hook got the report with the session's page.
    ASSERT_FALSE(t.sent.empty());
    EXPECT_EQ(t.sent[0].at("context").at("link"), "https://o/c1:C1:1");

    // Refusals come before the hook is asked: the title first, even without a hook.
    const auto before = t.sent.size();
    EXPECT_EQ(t.call(std::nullopt, args({{"title", "  "}, {"body", "b"}})), "title and body are required");
    EXPECT_EQ(t.call(t.answering(bj::value()), args({{"title", "t"}, {"body", "b"}}), "c1:gone"), "unknown session");
    EXPECT_EQ(t.sent.size(), before);
}

TEST(FeedbackTool, DescribedForAgentsWordForWord) {
    auto tools = feedback::tools(nullptr, {});
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].name, "feedback_send");
    EXPECT_EQ(bj::serialize(tools[0].input_schema),
              R"({"type":"object","properties":{)"
              R"("to":{"type":"string","description":"CHANNEL/THREAD_TS of the conversation the problem came up in."},)"
              R"("title":{"type":"string","description":"One line: what goes wrong (at most 200 characters)."},)"
              R"("body":{"type":"string","description":"Markdown: what happened, what was expected, how to get there, when, and anything else the team needs to find it. Only what the person agreed to send."},)"
              R"("area":{"type":"string","enum":["station","web","android","desktop","slack","cloud","unknown"],"description":"The part of orvane it is in, as far as you can tell."},)"
              R"("reporter":{"type":"string","description":"Who reports it: their name and where they said it (e.g. \"Ada, Slack #ops\")."},)"
              R"("logs":{"type":"string","description":"Optional: the lines of the station's own logs or tool errors that show the problem (at most 64 KB). No secrets, no people's content."}},)"
              R"("required":["to","title","body"],"additionalProperties":false})");
}

TEST(FixedNotice, SaysWhereTheFixIsAndWhomToTell) {
    const std::string head = "The orvane team fixed a bug reported from this session: FB-7 \"t\". ";
    const std::string tail =
        " Tell the person who reported it, where they reported it, briefly and in their language; nothing else needs "
        "doing.";
    const std::string apps = " An app gets it once it is updated to that version or later.";
    auto item = [](bj::array parts) {
        return bj::object{{"id", "r1"}, {"number", 7}, {"title", "t"}, {"version", 57}, {"parts", std::move(parts)}};
    };
    struct Case {
        bj::object item;
        std::optional<std::string> station;
        std::string middle;
    };
    const Case cases[] = {
        {item({"cloud"}), std::nullopt, "The fix is live now."},
        {item({"station"}), "0.1.56",
         "The fix is released in the station 0.1.57 and later. This station runs 0.1.56: the fix applies once it is "
         "updated (in orvane, the station's page)."},
        {item({"station"}), "0.1.57", "The fix is released in the station 0.1.57 and later. This station runs 0.1.57: it has the fix."},
        {item({"station"}), "0.1.60", "The fix is released in the station 0.1.57 and later. This station runs 0.1.60: it has the fix."},
        {item({"station"}), "0.1.x", "The fix is released in the station 0.1.57 and later."},
        {item({"station"}), std::nullopt, "The fix is released in the station 0.1.57 and later."},
        {item({"desktop", "android"}), "0.1.60",
         "The fix is released in the desktop app 0.1.57, the Android app 0.1.57 and later." + apps},
        {item({"cloud", "web"}), std::nullopt,
         "The fix is released in orvane cloud, the web app (app.orvane.test; the desktop app from its next update) "
         "0.1.57 and later." + apps},
        {item({"cli", 3}), std::nullopt, "The fix is released in cli 0.1.57 and later."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(feedback::fixed_notice(c.item, c.station, "app.orvane.test"), head + c.middle + tail)
            << bj::serialize(c.item);

    // A number that is not one shows 0; a missing title shows empty quotes; a thread is named.
    auto odd = bj::object{{"id", "r"}, {"number", "7"}, {"parts", bj::array{"cloud"}}, {"thread", "C1/1.2"}};
    EXPECT_EQ(feedback::fixed_notice(odd, std::nullopt, ""),
              "The orvane team fixed a bug reported from this session: FB-0 \"\". The fix is live now. Tell the person "
              "who reported it, in the thread it was reported in (C1/1.2), briefly and in their language; nothing "
              "else needs doing.");
}

TEST(TellFixed, TellsEachSessionAndAcknowledgesWhatItHandled) {
    orvane::testing::LogCapture log;
    std::vector<std::vector<std::string>> calls;
    auto hook = [&](bj::value listed) -> feedback::FixedHook {
        return [&calls, listed](std::vector<std::string> told) -> asio::awaitable<Result<bj::value>> {
            calls.push_back(told);
            if (told.empty()) co_return listed;
            co_return bj::value(bj::object{});
        };
    };
    std::vector<std::string> notified;
    feedback::Notify notify = [&](std::string_view session, std::string text) -> Status {
        notified.push_back(std::string(session) + ": " + text.substr(0, text.find(" \"")));
        if (session == "gone") return fail("unknown session gone");
        return {};
    };
    auto round = [&](std::optional<feedback::FixedHook> h) {
        Status out;
        orvane::testing::run_async([&](auto&) -> asio::awaitable<void> {
            out = co_await feedback::tell_fixed_with(h, notify, "app.test");
        });
        return out;
    };

    auto listed = bj::parse(R"({"station":"0.1.60","fixed":[
        {"number":1,"session":"s1"},
        {"id":"r2","number":2},
        {"id":"r3","number":3,"session":"gone"},
        {"id":"r4","number":4,"session":"s4"}]})");
    ASSERT_TRUE(round(hook(listed)));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].empty());
    EXPECT_EQ(calls[1], (std::vector<std::string>{"r2", "r3", "r4"}));
    EXPECT_EQ(notified, (std::vector<std::string>{
                            "gone: The orvane team fixed a bug reported from this session: FB-3",
                            "s4: The orvane team fixed a bug reported from this session: FB-4"}));
    auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "warning a fixed report's session not told session=gone error=\"unknown session gone\""),
              lines.end());

    // Nothing listed: no second call; no hook: nothing at all.
    for (auto empty : {bj::parse(R"({"fixed":[]})"), bj::parse(R"({"station":"0.1.1"})")}) {
        calls.clear();
        ASSERT_TRUE(round(hook(empty)));
        EXPECT_EQ(calls.size(), 1u);
    }
    EXPECT_TRUE(round(std::nullopt));

    // A failed listing tells and acknowledges nothing.
    notified.clear();
    calls.clear();
    feedback::FixedHook failing = [&](std::vector<std::string> told) -> asio::awaitable<Result<bj::value>> {
        calls.push_back(told);
        co_return fail("orvane cloud answered 502 Bad Gateway: ");
    };
    auto failed = round(failing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full(), "orvane cloud answered 502 Bad Gateway: ");
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_TRUE(notified.empty());
}

TEST(FixedReportsLoop, RoundsAfterTheFirstWaitThenEveryPeriodAndFailuresAreLogged) {
    orvane::testing::LogCapture log;
    int rounds = 0;
    std::vector<std::string> told;
    feedback::FixedPoll poll;
    poll.first = std::chrono::milliseconds(1);
    poll.every = std::chrono::milliseconds(1);
    poll.web_host = [] { return std::string("app.test"); };
    poll.notify = [&](std::string_view session, std::string) -> Status {
        told.emplace_back(session);
        return {};
    };
    poll.hook = [&]() -> std::optional<feedback::FixedHook> {
        return [&](std::vector<std::string> ack) -> asio::awaitable<Result<bj::value>> {
            if (!ack.empty()) co_return bj::value(bj::object{});
            // The first round fails; the next ones list one report.
            if (++rounds == 1) co_return fail("network down");
            co_return bj::parse(R"({"fixed":[{"id":"r1","session":"s1"}]})");
        };
    };
    asio::io_context io;
    TaskGroup group(io.get_executor(), "test");
    group.spawn(feedback::fixed_reports_loop(std::move(poll)));
    orvane::testing::run_async(io, [&](auto&) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (rounds < 3) {
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_await group.shutdown(TaskGroup::kStopLimit);
    });
    EXPECT_GE(told.size(), 1u);
    EXPECT_EQ(told[0], "s1");
    auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "warning fixed bug reports not read error=\"network down\""),
              lines.end());
}

}  // namespace
