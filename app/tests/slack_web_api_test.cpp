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
        EXPECT_EQ(slack::retry_after_seconds(c.header), c.seconds) << c.header.value_or("(none)");
}

TEST(RetryAfter, HugeWaitsSaturate) {
    using D = std::chrono::steady_clock::duration;
    EXPECT_EQ(slack::wait_of(0), D::zero());
    EXPECT_EQ(slack::wait_of(3), std::chrono::seconds(3));
    EXPECT_EQ(slack::wait_of(UINT64_MAX), D::max());
    EXPECT_EQ(slack::wait_of(10'000'000'000ull), D::max());  // 10^10 s is past the nanosecond clock's range
    EXPECT_GT(slack::wait_of(9'000'000'000ull), std::chrono::hours(1));
}

TEST_F(WebApi, RateLimitsAreWaitedOutByTheHeader) {
    struct Case {
        std::optional<std::string> retry_after;
        milliseconds least, most;
    };
    const Case cases[] = {
        {"0", milliseconds(0), milliseconds(900)},
        {"+2", milliseconds(1950), milliseconds(3500)},
        {"1.5", milliseconds(950), milliseconds(2500)},
        {std::nullopt, milliseconds(950), milliseconds(2500)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retry_after.value_or("(none)"));
        std::size_t before = slack.calls().size();
        slack.queue("auth.test", SlackAnswer::rate_limited(c.retry_after));
        auto r = call("auth.test");
        ASSERT_TRUE(r) << error_of(r);
        auto calls = slack.calls();
        ASSERT_EQ(calls.size(), before + 2);
        auto gap = calls[before + 1].at - calls[before].at;
        EXPECT_GE(gap, c.least);
        EXPECT_LE(gap, c.most);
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

TEST_F(WebApi, ABodyThatIsNotJsonFails) {
    slack.queue("auth.test", SlackAnswer::raw(200, "<html>busy</html>"));
    auto r = call("auth.test");
    EXPECT_EQ(error_of(r).rfind("error decoding response body: ", 0), 0u) << error_of(r);
    EXPECT_EQ(slack.calls().size(), 1u);
}

TEST_F(WebApi, FieldsAreFormEncodedInOrderWithTheToken) {
    slack::Fields fields{{"text", "a&b=c d"}, {"channel", "C1"}, {"名", "你好，世界"}, {"empty", ""}, {"plus", "1+1"}};
    auto r = call("chat.postMessage", fields, "xoxb-secret");
    ASSERT_TRUE(r) << error_of(r);
    auto calls = slack.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "chat.postMessage");
    EXPECT_EQ(calls[0].fields, fields);
    EXPECT_EQ(calls[0].token, "xoxb-secret");
    EXPECT_EQ(calls[0].content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(slack::form_encode({{"t", "a&b=c d+"}, {"名", "中"}}), "t=a%26b%3Dc+d%2B&%E5%90%8D=%E4%B8%AD");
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

TEST_F(WebApi, TransportFailuresEndTheCallAtOnce) {
    struct Case {
        std::string base;
        std::string error_start;
    };
    std::string closed;
    {
        fakes::FakeSlack gone;
        closed = gone.base();
    }
    const Case cases[] = {
        {closed, "error sending request for url (" + closed + "/auth.test): "},
        {"not a url", "error sending request for url (not a url/auth.test): "},
    };
    for (const auto& c : cases) {
        ::setenv("ORVANE_SLACK_API", c.base.c_str(), 1);
        auto r = call("auth.test");
        EXPECT_EQ(error_of(r).rfind(c.error_start, 0), 0u) << error_of(r);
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
