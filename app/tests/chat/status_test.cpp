// Thread status lines: the progress line a tool shows, the errors that turn a thread to
// reactions, and the line against the loopback Slack: throttling, merging, clearing, and the fall
// back to an "eyes" reaction when the app may not set a status.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "chat/status.hpp"
#include "eventually.hpp"
#include "manual_time.hpp"
#include "slack_fixture.hpp"

using namespace orvane;
using namespace orvane::chat;
using namespace orvane::chat::status;
using orvane::testing::ManualTime;
using std::chrono::milliseconds;

namespace {

TEST(ToolStatus, LineOfEachKindOfTool) {
    struct Case {
        std::string tool;
        std::string_view text;
    };
    const Case cases[] = {
        {"Bash", "正在运行命令…"},
        {"BASH", "正在运行命令…"},
        {"exec_command", "正在运行命令…"},
        {"Read", "正在查看文件…"},
        {"status", "正在查看文件…"},  // starts with "stat"
        {"ls", "正在查看文件…"},
        {"MultiEdit", "正在修改文件…"},
        {"apply_patch", "正在修改文件…"},
        {"WebSearch", "正在搜索网页…"},
        {"web_search_preview", "正在搜索网页…"},
        {"WebFetch", "正在读网页…"},
        {"Task", "正在交给子任务…"},
        {"TodoWrite", "正在安排步骤…"},
        {"update_plan", "正在安排步骤…"},
        {"slack_api", "正在看 Slack…"},
        {"mcp__orvane__chat_post", "正在看 Slack…"},
        {"MCP__Orvane__Chat_Post", "正在看 Slack…"},
        // The tool's own name is what follows the first "__" after the server's name.
        {"mcp__srv__run__x", "正在运行命令…"},
        {"mcp__orvane", "正在处理…"},  // a server's name without a tool
        {"mcp__", "正在处理…"},
        {"mcp_bash", "正在处理…"},
        {"", "正在处理…"},
        {"Think", "正在处理…"},
        {"工具", "正在处理…"},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_status(c.tool), c.text) << c.tool;
}

TEST(ToolStatus, ErrorsThatRuleOutTheStatusLine) {
    struct Case {
        std::string error;
        bool no;
    };
    const Case cases[] = {
        {"slack assistant.threads.setStatus: missing_scope", true},
        {"slack assistant.threads.setStatus: unknown_method", true},
        {"slack assistant.threads.setStatus: not_allowed_token_type", true},
        {"slack assistant.threads.setStatus: feature_not_enabled", true},
        {"slack assistant.threads.setStatus: method_not_supported_for_channel_type", true},
        {"slack assistant.threads.setStatus: not_in_channel", true},
        {"slack assistant.threads.setStatus: ratelimited", false},
        {"slack assistant.threads.setStatus: invalid_auth", false},
        {"error sending request for url (http://127.0.0.1:1/x): Connection refused", false},
    };
    for (const auto& c : cases) EXPECT_EQ(no_status(c.error), c.no) << c.error;
}

boost::asio::awaitable<Status> bot_call(boost::asio::thread_pool& pool, std::string method, web_api::Fields fields) {
    auto r = co_await web_api::call(pool, std::move(method), std::move(fields), "xoxb-bot");
    if (!r) co_return fail(std::move(r.error()));
    co_return Status{};
}

class SlackStatus : public chat::testing::SlackTest {
protected:
    std::shared_ptr<ThreadStatus> thread(SteadyTime time = SteadyTime::real()) {
        auto* p = &pool;
        return ThreadStatus::create(
            loop.io.get_executor(),
            [p](std::string method, web_api::Fields fields) { return bot_call(*p, std::move(method), std::move(fields)); },
            "C1", "1700000000.000100", std::move(time));
    }

    // The calls of `method` once there are `n` of them (the test fails when they do not come).
    std::vector<fakes::SlackCall> wait_for(std::string_view method, std::size_t n,
                                           milliseconds limit = orvane::testing::kEventuallyLimit) {
        EXPECT_TRUE(loop.until([&] { return slack.calls(method).size() >= n; }, limit))
            << method << " x" << n << ", got " << slack.calls(method).size();
        return slack.calls(method);
    }

    static std::vector<std::string> texts(const std::vector<fakes::SlackCall>& calls) {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.field("status"));
        return out;
    }

    static constexpr std::string_view kSet = "assistant.threads.setStatus";
};

TEST_F(SlackStatus, TextsInQuickSuccessionAreThrottledAndMerged) {
    ManualTime time;
    auto t = thread(time.time());
    ThreadStatus::say(t, "正在思考…", std::nullopt);
    wait_for(kSet, 1);
    time.advance(milliseconds(300));
    ThreadStatus::say(t, "正在查看文件…", std::nullopt);
    time.advance(milliseconds(300));
    ThreadStatus::say(t, "正在运行命令…", std::nullopt);
    // One send waits out the rest of the 2 s since the first began, and takes the newest text.
    ASSERT_TRUE(loop.until([&] { return !time.waits().empty(); }));
    EXPECT_EQ(time.waits(), (std::vector<milliseconds>{milliseconds(1700)}));
    time.advance(milliseconds(1699));
    loop.run_for(milliseconds(100));
    EXPECT_EQ(slack.calls(kSet).size(), 1u);
    time.advance(milliseconds(1));
    auto calls = wait_for(kSet, 2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(texts(calls), (std::vector<std::string>{"正在思考…", "正在运行命令…"}));
    EXPECT_EQ(calls[0].fields, (web_api::Fields{{"channel_id", "C1"},
                                              {"thread_ts", "1700000000.000100"},
                                              {"status", "正在思考…"},
                                              {"loading_messages", "正在思考…"}}));
    EXPECT_EQ(calls[0].token, "xoxb-bot");
    EXPECT_TRUE(time.waits().empty());
}

TEST_F(SlackStatus, ClearingGoesOutAtOnceAndOnlyOnce) {
    // The clock stands still: a clearing that waited for the gap would never go out.
    ManualTime time;
    auto t = thread(time.time());
    ThreadStatus::say(t, "正在思考…", std::nullopt);
    wait_for(kSet, 1);
    ThreadStatus::say(t, "", std::nullopt);
    auto calls = wait_for(kSet, 2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(time.waits().empty());
    // No "loading_messages" with an empty status.
    EXPECT_EQ(calls[1].fields,
              (web_api::Fields{{"channel_id", "C1"}, {"thread_ts", "1700000000.000100"}, {"status", ""}}));

    // What is shown already is not sent again.
    ThreadStatus::say(t, "", std::nullopt);
    loop.run_for(milliseconds(300));
    EXPECT_EQ(slack.calls(kSet).size(), 2u);
}

TEST(ThreadStatusOrder, ATextSaidWhileASendIsUnderWayGoesOutAfterIt) {
    // Slack answers the first send only once the test lets it: the clearing is said while Slack
    // still shows nothing, and must not be taken for shown already.
    orvane::testing::Loop loop;
    ManualTime time;
    boost::asio::steady_timer answer(loop.io, boost::asio::steady_timer::time_point::max());
    std::vector<std::string> sent;
    auto t = ThreadStatus::create(
        loop.io.get_executor(),
        [&](std::string, web_api::Fields fields) -> boost::asio::awaitable<Status> {
            for (const auto& [name, value] : fields)
                if (name == "status") sent.push_back(value);
            if (sent.size() == 1) co_await answer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            co_return Status{};
        },
        "C1", "1700000000.000100", time.time());
    ThreadStatus::say(t, "正在思考…", std::nullopt);
    ASSERT_TRUE(loop.until([&] { return sent.size() == 1; }));
    ThreadStatus::say(t, "", std::nullopt);
    answer.cancel();
    ASSERT_TRUE(loop.until([&] { return sent.size() == 2; }));
    EXPECT_EQ(sent, (std::vector<std::string>{"正在思考…", ""}));
}

TEST_F(SlackStatus, ClearingWhileASendWaitsReplacesItsText) {
    auto t = thread();
    ThreadStatus::say(t, "正在思考…", std::nullopt);
    wait_for(kSet, 1);
    ThreadStatus::say(t, "正在修改文件…", std::nullopt);  // waits out the 2 s
    ThreadStatus::say(t, "", std::nullopt);
    auto calls = wait_for(kSet, 2);
    EXPECT_EQ(texts(calls), (std::vector<std::string>{"正在思考…", ""}));
}

TEST_F(SlackStatus, AFailedStatusIsSentAgainWhenAskedAgain) {
    slack.status_error("invalid_auth");
    auto t = thread();
    ThreadStatus::say(t, "正在思考…", std::nullopt);
    wait_for(kSet, 1);
    slack.status_error(std::nullopt);
    ThreadStatus::say(t, "正在思考…", "1700000000.000200");
    auto calls = wait_for(kSet, 2);
    EXPECT_EQ(texts(calls), (std::vector<std::string>{"正在思考…", "正在思考…"}));
    EXPECT_TRUE(slack.calls("reactions.add").empty());
}

TEST_F(SlackStatus, WithoutTheScopeTheThreadFallsBackToAReaction) {
    slack.status_error("missing_scope");
    auto t = thread();
    ThreadStatus::say(t, "正在思考…", "1700000000.000200");
    auto added = wait_for("reactions.add", 1);
    EXPECT_EQ(added[0].fields,
              (web_api::Fields{{"channel", "C1"}, {"timestamp", "1700000000.000200"}, {"name", "eyes"}}));
    EXPECT_EQ(added[0].token, "xoxb-bot");

    // A later text adds nothing (its send comes 2 s after the first); clearing removes the reaction.
    ThreadStatus::say(t, "正在运行命令…", std::nullopt);
    loop.run_for(milliseconds(2300));
    EXPECT_EQ(slack.calls("reactions.add").size(), 1u);
    ThreadStatus::say(t, "", std::nullopt);
    auto removed = wait_for("reactions.remove", 1);
    EXPECT_EQ(removed[0].fields, added[0].fields);

    // A new message is marked at the next text, and only it is unmarked at the end.
    ThreadStatus::say(t, "正在思考…", "1700000000.000300");
    added = wait_for("reactions.add", 2);
    EXPECT_EQ(added[1].field("timestamp"), "1700000000.000300");
    ThreadStatus::say(t, "", std::nullopt);
    removed = wait_for("reactions.remove", 2);
    EXPECT_EQ(removed[1].field("timestamp"), "1700000000.000300");

    // The status method was tried once only: the thread stays in reaction mode.
    EXPECT_EQ(slack.calls(kSet).size(), 1u);
    EXPECT_EQ(slack.calls("reactions.add").size(), 2u);
}

TEST(StatusTable, ARecordGoesOnlyWhenClearedInAFullTable) {
    boost::asio::io_context io;
    ManualTime time;
    int calls = 0;
    status::StatusTable table(
        io.get_executor(),
        [&calls](std::string, web_api::Fields) -> boost::asio::awaitable<Status> {
            ++calls;
            co_return Status{};
        },
        time.time());
    auto run_until_calls = [&](int n) {
        return orvane::testing::eventually([&] {
            io.restart();
            io.poll();
            return calls >= n;
        });
    };
    for (int i = 0; i < 200; ++i) table.working("C1", std::to_string(i) + ".0", std::nullopt, "正在思考…");
    ASSERT_TRUE(run_until_calls(200));
    table.working("C1", "0.0", std::nullopt, "");  // 200 records: kept
    EXPECT_EQ(table.size(), 200u);
    table.working("C2", "1.0", std::nullopt, "正在思考…");
    EXPECT_EQ(table.size(), 201u);
    table.working("C1", "5.0", std::nullopt, "");  // more than 200: this thread's record goes
    EXPECT_EQ(table.size(), 200u);
    table.working("C1", "6.0", std::nullopt, "正在运行命令…");  // a text that is not empty keeps it
    EXPECT_EQ(table.size(), 200u);
    // The dropped record's clearing still goes out; the new text of "6.0" waits out its 2 s.
    ASSERT_TRUE(run_until_calls(203));
    EXPECT_EQ(calls, 203);
    EXPECT_EQ(time.waits(), (std::vector<milliseconds>{milliseconds(2000)}));
    time.advance(milliseconds(2000));
    ASSERT_TRUE(run_until_calls(204));
}

}  // namespace
