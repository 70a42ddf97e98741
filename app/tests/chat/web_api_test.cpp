// Slack Web API calls against the loopback Slack: the form on the wire, rate limits, and how an
// answer becomes a result.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "error_of.hpp"
#include "slack_fixture.hpp"

using namespace orvane;
using namespace orvane::chat;
using fakes::SlackAnswer;
using orvane::testing::error_of;
using std::chrono::milliseconds;

namespace {

class WebApi : public chat::testing::SlackTest {};

TEST(RetryAfter, SecondsOfAHeader) {
    struct Case {
        std::optional<std::string> header;
        std::uint64_t seconds;
    };
    const Case cases[] = {
        {"0", 0},
        {"+2", 2},
        {"17", 17},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 1},  // past 64 bits
        {"99999999999999999999", 1},
        {"1.5", 1},
        {"-1", 1},
        {"+", 1},
        {"++2", 1},
        {"", 1},
        {" 2", 1},
        {"2s", 1},
        {"\x7f" "2", 1},
        {"\xd9\xa3", 1},  // a digit of another script
        {std::nullopt, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(web_api::retry_after_seconds(c.header), c.seconds) << c.header.value_or("(none)");
}

TEST_F(WebApi, RateLimitsAreWaitedOutUpToAMinute) {
    struct Case {
        std::optional<std::string> retry_after;
        std::optional<milliseconds> wait;  // none: no wait
        std::string error;                 // empty: the second request's answer counts
    };
    const Case cases[] = {
        {"0", std::nullopt, ""},
        {"+2", milliseconds(2000), ""},
        {"1.5", milliseconds(1000), ""},
        {std::nullopt, milliseconds(1000), ""},
        {"60", milliseconds(60'000), ""},
        {"61", std::nullopt, "slack auth.test: ratelimited"},
        {"999999999", std::nullopt, "slack auth.test: ratelimited"},
        {"18446744073709551615", std::nullopt, "slack auth.test: ratelimited"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retry_after.value_or("(none)"));
        std::vector<milliseconds> slept;
        web_api::CallTimes times;
        times.sleep = [&slept](milliseconds d) -> boost::asio::awaitable<void> {
            slept.push_back(d);
            co_return;
        };
        std::size_t before = slack.calls().size();
        slack.queue("auth.test", SlackAnswer::rate_limited(c.retry_after));
        auto r = call("auth.test", {}, "xoxb-1", times);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << error_of(r);
            EXPECT_EQ(slack.calls().size(), before + 2);
        } else {
            EXPECT_EQ(error_of(r), c.error);
            EXPECT_EQ(slack.calls().size(), before + 1);
        }
        EXPECT_EQ(slept, c.wait ? std::vector<milliseconds>{*c.wait} : std::vector<milliseconds>{});
    }
}

TEST_F(WebApi, TheSixthRateLimitIsReadAsAnAnswer) {
    for (int i = 0; i < 6; ++i) slack.queue("chat.postMessage", SlackAnswer::rate_limited("0"));
    auto r = call("chat.postMessage", {{"channel", "C1"}});
    EXPECT_EQ(error_of(r), "slack chat.postMessage: ratelimited");
    EXPECT_EQ(slack.calls("chat.postMessage").size(), 6u);
}

TEST_F(WebApi, AnswersBecomeResults) {
    struct Case {
        SlackAnswer answer;
        std::string error;  // empty: success
    };
    const Case cases[] = {
        {SlackAnswer::raw(500, R"({"ok":true,"x":1})"), ""},
        {SlackAnswer::raw(200, R"({"ok":"true"})"), "slack users.info: undefined"},
        {SlackAnswer::raw(200, R"({"ok":1,"error":"odd"})"), "slack users.info: odd"},
        {SlackAnswer::raw(200, R"({"ok":false,"error":{"code":"x","n":[1,0.5]}})"),
         R"(slack users.info: {"code":"x","n":[1,0.5]})"},
        {SlackAnswer::raw(200, R"({"ok":false,"error":7})"), "slack users.info: 7"},
        {SlackAnswer::raw(200, R"([true])"), "slack users.info: undefined"},
        {SlackAnswer::error("user_not_found"), "slack users.info: user_not_found"},
        {SlackAnswer::raw(429, R"({"ok":true})"), ""},  // a 429 answer's body counts after the waits only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.body);
        if (c.answer.status == 429)
            for (int i = 0; i < 5; ++i) slack.queue("users.info", SlackAnswer::rate_limited("0"));
        slack.queue("users.info", c.answer);
        auto r = call("users.info", {{"user", "U1"}});
        if (c.error.empty()) {
            ASSERT_TRUE(r) << error_of(r);
            EXPECT_EQ(json::write(*r), c.answer.body);
        } else {
            EXPECT_EQ(error_of(r), c.error);
        }
    }
}

TEST_F(WebApi, ABodyThatIsNotJsonFailsSayingSo) {
    slack.queue("auth.test", SlackAnswer::raw(502, "<html>bad gateway</html>"));
    auto r = call("auth.test");
    ASSERT_FALSE(r);
    // The message is what an agent sees of the failure.
    EXPECT_EQ(r.error().message(), "slack auth.test: the answer is not JSON (HTTP 502 Bad Gateway)");
    EXPECT_EQ(slack.calls().size(), 1u);
}

TEST_F(WebApi, FieldsAreFormEncodedInOrderWithTheToken) {
    web_api::Fields fields{{"text", "a&b=c d"}, {"channel", "C1"}, {"名", "你好，世界"}, {"empty", ""}, {"plus", "1+1"}};
    auto r = call("chat.postMessage", fields, "xoxb-secret");
    ASSERT_TRUE(r) << error_of(r);
    auto calls = slack.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "chat.postMessage");
    EXPECT_EQ(calls[0].fields, fields);
    EXPECT_EQ(calls[0].token, "xoxb-secret");
    EXPECT_EQ(calls[0].content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(web_api::form_encode({{"t", "a&b=c d+"}, {"名", "中"}}), "t=a%26b%3Dc+d%2B&%E5%90%8D=%E4%B8%AD");
}

TEST_F(WebApi, TheBaseIsReadForEveryCall) {
    ::setenv("ORVANE_SLACK_API", (slack.base() + "/").c_str(), 1);
    ASSERT_TRUE(call("auth.test"));
    EXPECT_EQ(slack.calls().back().method, "/auth.test");  // the request went to "//auth.test"

    fakes::FakeSlack other;
    ::setenv("ORVANE_SLACK_API", other.base().c_str(), 1);
    ASSERT_TRUE(call("auth.test"));
    EXPECT_EQ(other.calls().size(), 1u);
    EXPECT_EQ(slack.calls().size(), 1u);

    // An empty setting counts as unset: the former name is used.
    ::setenv("ORVANE_SLACK_API", "", 1);
    ::setenv("TOVIK_SLACK_API", slack.base().c_str(), 1);
    ASSERT_TRUE(call("auth.test"));
    EXPECT_EQ(slack.calls().size(), 2u);
    ::unsetenv("TOVIK_SLACK_API");
}

TEST_F(WebApi, CallsInARowShareOneConnection) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(call("auth.test"));
    EXPECT_EQ(slack.calls().size(), 5u);
    EXPECT_EQ(slack.connections(), 1u);
}

TEST_F(WebApi, TransportFailuresEndTheCallAtOnceWithTheirReason) {
    struct Case {
        std::string base;
        std::string message;  // what an agent sees; "…" at the end: its beginning
    };
    std::string closed;
    {
        fakes::FakeSlack gone;
        closed = gone.base();
    }
    const Case cases[] = {
        {closed, "slack auth.test: Failed to connect to 127.0.0.1 port …"},
        {"not a url", "slack auth.test: URL using bad/illegal format or missing URL"},
        {slack.base(), "slack auth.test: timed out after 200 ms"},
    };
    // The last case: Slack answers long after the call's limit.
    auto late = SlackAnswer::ok();
    late.delay = milliseconds(5000);
    slack.queue("auth.test", late);
    web_api::CallTimes times;
    times.request = milliseconds(200);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        ::setenv("ORVANE_SLACK_API", c.base.c_str(), 1);
        auto r = call("auth.test", {}, "xoxb-1", times);
        ASSERT_FALSE(r);
        const std::string& message = r.error().message();
        if (c.message.ends_with("…"))
            EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - std::string_view("…").size())))
                << message;
        else
            EXPECT_EQ(message, c.message);
        // The log keeps the address the request went to.
        EXPECT_NE(r.error().full().find("error sending request for url (" + c.base + "/auth.test)"), std::string::npos)
            << r.error().full();
    }
}

TEST_F(WebApi, TheLoopGoesOnWhileSlackAnswers) {
    // The transfer runs on the blocking pool: a timer on the caller's loop fires while it waits.
    auto answer = SlackAnswer::ok();
    answer.delay = milliseconds(600);
    slack.queue("auth.test", answer);
    bool ticked = false;
    bool done = false;
    boost::asio::co_spawn(
        loop.io,
        [&]() -> boost::asio::awaitable<void> {
            co_await orvane::testing::sleep_for(milliseconds(100));
            ticked = !done;
        },
        boost::asio::detached);
    auto r = call("auth.test");
    done = true;
    EXPECT_TRUE(r) << error_of(r);
    EXPECT_TRUE(ticked);
}

}  // namespace
