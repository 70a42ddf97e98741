// Slack's app configuration calls against the loopback Slack: how a reply becomes a result, the
// rotation of configuration tokens, the search for the token that reaches an app, and the app
// operations; and the texts made of their errors.
#include "chat/slack_app_calls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "admin/slack/slack.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "chat/slack_apps.hpp"
#include "error_of.hpp"
#include "log_capture.hpp"
#include "settings.hpp"
#include "slack_fixture.hpp"
#include "temp_dir.hpp"

namespace orvane::chat::slack_app_calls {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using fakes::SlackAnswer;
using orvane::testing::error_of;
using namespace slack_apps;
using json::lenient::text_or_json;

constexpr std::int64_t kNow = 1'700'000'000'000;

config::ConfigToken token_of(std::string team, std::string access, std::string refresh, std::int64_t expires_at,
                             std::string by = "m@x.y") {
    config::ConfigToken t;
    t.access_token = std::move(access);
    t.refresh_token = std::move(refresh);
    t.expires_at = expires_at;
    t.team_id = std::move(team);
    t.by = std::move(by);
    return t;
}

// The error a Slack refusal carries, as `call` would make it.
Error refusal(std::string code, std::optional<bj::value> details = std::nullopt) {
    auto r = std::make_shared<SlackApiError>();
    r->method = "apps.manifest.update";
    r->error = std::move(code);
    r->details = std::move(details);
    Error e(r->text());
    e.with_detail(std::move(r));
    return e;
}

class SlackAppCalls : public chat::testing::SlackTest {
protected:
    // The configuration tokens, as the settings would hold them.
    std::vector<config::ConfigToken> tokens() {
        std::lock_guard lock(mutex);
        return stored;
    }
    void save(config::ConfigToken t) {
        std::lock_guard lock(mutex);
        stored = admin::slack::upsert_token(std::move(stored), std::move(t));
    }
    void put(config::ConfigToken t) { save(std::move(t)); }
    void remove_team(std::string_view team) {
        std::lock_guard lock(mutex);
        std::erase_if(stored, [&](const config::ConfigToken& t) { return t.team_id == team; });
    }

    std::unique_ptr<SlackApps> make() {
        return std::make_unique<SlackApps>(
            pool, [this] { return tokens(); }, [this](config::ConfigToken t) { save(std::move(t)); },
            [this] { return now.load(); });
    }

    Result<bj::value> call_of(std::string method, std::optional<std::string> token = std::nullopt,
                              web_api::Fields fields = {}) {
        return loop.run(slack_app_calls::call(pool, std::move(method), std::move(token), form(std::move(fields))));
    }

    std::mutex mutex;
    std::vector<config::ConfigToken> stored;
    std::atomic<std::int64_t> now{kNow};
    std::unique_ptr<SlackApps> apps = make();
};

TEST_F(SlackAppCalls, RepliesBecomeResults) {
    struct Case {
        SlackAnswer answer;
        std::string error;  // empty: the whole reply
        bool refusal = true;
    } cases[] = {
        {SlackAnswer::raw(200, R"({"ok":true,"n":[1,{"a":null}]})"), ""},
        {SlackAnswer::raw(500, R"({"ok":false})"), "x.test: HTTP 500"},
        {SlackAnswer::raw(503, R"({"ok":false,"error":null})"), "x.test: HTTP 503"},
        {SlackAnswer::raw(200, R"({"ok":false,"error":42})"), "x.test: 42"},
        {SlackAnswer::raw(200, R"({"ok":false,"error":"invalid_manifest","errors":null})"), "x.test: invalid_manifest"},
        {SlackAnswer::raw(200, R"({"ok":false,"error":"e","errors":[{"pointer":"/a"}]})"),
         R"(x.test: e [{"pointer":"/a"}])"},
        {SlackAnswer::raw(200, R"({"ok":"true"})"), "x.test: HTTP 200"},
        {SlackAnswer::raw(200, R"([true])"), "x.test: HTTP 200"},
        // A rate limit is an answer like any other: no wait, no second try.
        {SlackAnswer::rate_limited("0"), "x.test: ratelimited"},
        {SlackAnswer::raw(502, "<html>Bad Gateway</html>"), "error decoding response body", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.body);
        const std::size_t before = slack.calls("x.test").size();
        slack.queue("x.test", c.answer);
        auto r = call_of("x.test", "xoxe.xoxp-1", {{"a", "1 2"}, {"b", "&"}});
        EXPECT_EQ(slack.calls("x.test").size(), before + 1);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << error_of(r);
            EXPECT_EQ(json::write(*r), c.answer.body);
            continue;
        }
        ASSERT_FALSE(r);
        const auto* detail = r.error().detail_as<SlackApiError>();
        if (!c.refusal) {
            EXPECT_EQ(detail, nullptr);
            EXPECT_TRUE(r.error().full().starts_with(c.error)) << r.error().full();
            continue;
        }
        EXPECT_EQ(r.error().message(), c.error);
        ASSERT_NE(detail, nullptr);
        EXPECT_EQ(detail->method, "x.test");
    }
    auto sent = slack.calls("x.test").front();
    EXPECT_EQ(sent.token, "xoxe.xoxp-1");
    EXPECT_EQ(sent.content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(sent.body, "a=1+2&b=%26");
    // Without a token no authorization goes out.
    slack.queue("y.test", SlackAnswer::ok());
    ASSERT_TRUE(call_of("y.test"));
    EXPECT_EQ(slack.calls("y.test").front().token, "");
}

TEST_F(SlackAppCalls, TransportFailuresSayTheirReasonInTheirMessage) {
    // People see the message alone (slack_error of a failure that is no refusal).
    std::string closed;
    {
        fakes::FakeSlack gone;
        closed = gone.base();
    }
    auto late = SlackAnswer::ok();
    late.delay = std::chrono::milliseconds(5000);
    slack.queue("apps.manifest.export", late);
    struct Case {
        std::string base;
        std::string message;  // "…" at the end: its beginning
    } cases[] = {
        {closed, "apps.manifest.export: Failed to connect to 127.0.0.1 port …"},
        {slack.base(), "apps.manifest.export: timed out after 200 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        ::setenv("ORVANE_SLACK_API", c.base.c_str(), 1);
        auto r = loop.run(slack_app_calls::call(pool, "apps.manifest.export", "xoxe.xoxp-1", form({}),
                                           std::chrono::milliseconds(200)));
        ASSERT_FALSE(r);
        const std::string said = slack_error(r.error());
        if (c.message.ends_with("…"))
            EXPECT_TRUE(said.starts_with(c.message.substr(0, c.message.size() - std::string_view("…").size()))) << said;
        else
            EXPECT_EQ(said, c.message);
        EXPECT_EQ(said, r.error().message());
        // The log keeps the address the request went to.
        EXPECT_NE(r.error().full().find("error sending request for url (" + c.base + "/apps.manifest.export)"),
                  std::string::npos)
            << r.error().full();
    }
}

TEST_F(SlackAppCalls, ATokenIsUsedUntilFiveMinutesAreLeft) {
    slack.config_token("T1", "a1", "r1");
    put(token_of("T1", "a1", "  r1\n", kNow + 300'001));
    EXPECT_EQ(loop.run(apps->token("m@x.y", "T1")).value_or("?"), "a1");
    EXPECT_TRUE(slack.calls("tooling.tokens.rotate").empty());

    orvane::testing::LogCapture log;
    config::ConfigTokenOwner owner{.team = "Team One", .user = "U1"};
    auto kept = token_of("T1", "a1", "  r1\n", kNow + 300'000);
    kept.owner = owner;
    put(kept);
    auto rotated = loop.run(apps->token("m@x.y", "T1"));
    ASSERT_TRUE(rotated) << error_of(rotated);
    EXPECT_EQ(*rotated, "xoxe.xoxp-T1-1");
    auto rotate = slack.calls("tooling.tokens.rotate");
    ASSERT_EQ(rotate.size(), 1u);
    EXPECT_EQ(rotate[0].token, "");
    EXPECT_EQ(rotate[0].fields, (web_api::Fields{{"refresh_token", "r1"}}));
    auto now_saved = tokens();
    ASSERT_EQ(now_saved.size(), 1u);
    EXPECT_EQ(now_saved[0].access_token, "xoxe.xoxp-T1-1");
    EXPECT_EQ(now_saved[0].refresh_token, "xoxe-T1-1");
    EXPECT_GT(now_saved[0].expires_at, kNow);
    EXPECT_EQ(now_saved[0].expires_at % 1000, 0);
    EXPECT_EQ(now_saved[0].team_id, "T1");
    EXPECT_EQ(now_saved[0].by, "m@x.y");
    ASSERT_TRUE(now_saved[0].owner);
    EXPECT_EQ(now_saved[0].owner->team, "Team One");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info slack configuration token rotated team=T1"});
}

TEST_F(SlackAppCalls, CallersWaitingForOneRotationShareIt) {
    slack.config_token("T1", "a1", "r1");
    put(token_of("T1", "a1", "r1", 0));
    std::vector<std::string> got;
    for (int i = 0; i < 2; ++i)
        asio::co_spawn(
            loop.io,
            [&]() -> asio::awaitable<void> {
                auto t = co_await apps->token("m@x.y", "T1");
                got.push_back(t ? *t : error_of(t));
            },
            asio::detached);
    ASSERT_TRUE(loop.until([&] { return got.size() == 2; }));
    EXPECT_EQ(got, (std::vector<std::string>{"xoxe.xoxp-T1-1", "xoxe.xoxp-T1-1"}));
    EXPECT_EQ(slack.calls("tooling.tokens.rotate").size(), 1u);
}

TEST_F(SlackAppCalls, WhatARotationAnswerLacks) {
    put(token_of("T1", "a1", "r1", 0));
    // Without "exp" the new token counts as expired and is rotated at its next use. Without
    // "team_id" it stays the team's token instead of becoming a record that no look-up finds.
    slack.queue("tooling.tokens.rotate", SlackAnswer::ok({{"token", "a2"}, {"refresh_token", "r2"}}));
    slack.queue("tooling.tokens.rotate",
                SlackAnswer::ok({{"token", "a3"}, {"refresh_token", "r3"}, {"team_id", "T1"}, {"exp", 1'800'000'000}}));
    EXPECT_EQ(loop.run(apps->token("m@x.y", "T1")).value_or("?"), "a2");
    auto after = tokens();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].team_id, "T1");
    EXPECT_EQ(after[0].expires_at, 0);
    EXPECT_EQ(loop.run(apps->token("m@x.y", "T1")).value_or("?"), "a3");
    EXPECT_EQ(tokens()[0].expires_at, 1'800'000'000'000);
    EXPECT_EQ(slack.calls("tooling.tokens.rotate").back().field("refresh_token"), "r2");

    // An "exp" past what milliseconds can hold saturates instead of wrapping round.
    put(token_of("T1", "a1", "r1", 0));
    slack.queue(
        "tooling.tokens.rotate",
        SlackAnswer::ok({{"token", "a4"}, {"team_id", "T1"}, {"exp", std::int64_t{9'000'000'000'000'000'000}}}));
    EXPECT_EQ(loop.run(apps->token("m@x.y", "T1")).value_or("?"), "a4");
    EXPECT_EQ(tokens()[0].expires_at, INT64_MAX);

    // An "exp" that is no 64-bit integer counts as none; one far in the past saturates too.
    struct Exp {
        bj::value exp;
        std::int64_t expires_at;
    } exps[] = {
        {bj::value("1800000000"), 0},
        {bj::value(1.8e9), 0},
        {bj::value(std::uint64_t{18'446'744'073'709'551'615u}), 0},
        {bj::value(true), 0},
        {bj::value(std::int64_t{-9'000'000'000'000'000'000}), INT64_MIN},
    };
    for (const auto& e : exps) {
        SCOPED_TRACE(json::write(e.exp));
        put(token_of("T1", "a1", "r1", 0));
        slack.queue("tooling.tokens.rotate", SlackAnswer::ok({{"token", "a5"}, {"team_id", "T1"}, {"exp", e.exp}}));
        EXPECT_EQ(loop.run(apps->token("m@x.y", "T1")).value_or("?"), "a5");
        EXPECT_EQ(tokens()[0].expires_at, e.expires_at);
    }
}

// Stored expiries at the ends of the 64-bit range are compared without overflow.
TEST_F(SlackAppCalls, StoredExpiriesAtTheEdges) {
    put(token_of("T1", "far", "r1", INT64_MAX));
    EXPECT_EQ(loop.run(apps->token("m@x.y", "T1")).value_or("?"), "far");
    put(token_of("T1", "past", "r1", INT64_MIN));
    slack.queue("tooling.tokens.rotate", SlackAnswer::ok({{"token", "new"}, {"team_id", "T1"}}));
    EXPECT_EQ(loop.run(apps->token("m@x.y", "T1")).value_or("?"), "new");
    EXPECT_EQ(slack.calls("tooling.tokens.rotate").size(), 1u);
}

TEST_F(SlackAppCalls, ARefusedRotationKeepsTheOldToken) {
    put(token_of("T1", "a1", "gone", 0));
    auto r = loop.run(apps->token("m@x.y", "T1"));
    EXPECT_EQ(error_of(r), "tooling.tokens.rotate: invalid_refresh_token");
    EXPECT_EQ(slack_error(r.error()), "refresh token 已失效，请重新生成配置 token");
    EXPECT_EQ(tokens()[0].access_token, "a1");
    EXPECT_EQ(error_of(loop.run(apps->token("m@x.y", "T2"))), "你在这个 Slack 工作区没有配置 token");
    EXPECT_EQ(error_of(loop.run(apps->token("other@x.y", "T1"))), "你在这个 Slack 工作区没有配置 token");
}

TEST_F(SlackAppCalls, TheTokenThatReachesAnAppIsRemembered) {
    const auto far = kNow + 3'600'000;
    slack.config_token("T1", "a1", "r1");
    slack.config_token("T2", "a2", "r2");
    slack.app("T2", "A9", slack_manifest("nine"));
    EXPECT_FALSE(apps->configured("m@x.y"));
    EXPECT_EQ(error_of(loop.run(apps->export_manifest("m@x.y", "A9"))), "你还没有加 Slack App 配置 token");
    put(token_of("T1", "a1", "r1", far));
    put(token_of("T2", "a2", "r2", far));
    put(token_of("T2", "b2", "r2", far, "other@x.y"));
    EXPECT_TRUE(apps->configured("m@x.y"));

    auto first = loop.run(apps->export_manifest("m@x.y", "A9"));
    ASSERT_TRUE(first) << error_of(first);
    EXPECT_EQ(text_or_json(at(*first, {"display_information", "name"})), "nine");
    auto tried = [&] {
        std::vector<std::string> out;
        for (const auto& c : slack.calls("apps.manifest.export")) out.push_back(c.token);
        return out;
    };
    EXPECT_EQ(tried(), (std::vector<std::string>{"a1", "a2"}));
    ASSERT_TRUE(loop.run(apps->export_manifest("m@x.y", "A9")));
    EXPECT_EQ(tried(), (std::vector<std::string>{"a1", "a2", "a2"}));

    // Its token gone, the app is not searched for again until the station restarts.
    remove_team("T2");
    auto gone = loop.run(apps->export_manifest("m@x.y", "A9"));
    EXPECT_EQ(error_of(gone), "你在这个 Slack 工作区没有配置 token");
    EXPECT_EQ(slack_error(gone.error()), "你在这个 Slack 工作区没有配置 token");
    EXPECT_EQ(tried().size(), 3u);
    auto restarted = make();
    auto last = loop.run(restarted->export_manifest("m@x.y", "A9"));
    EXPECT_EQ(error_of(last), "apps.manifest.export: app_not_found");
    EXPECT_EQ(slack_error(last.error()), "Slack 找不到这个 app；配置 token 可能属于别的工作区");
}

TEST_F(SlackAppCalls, AllTokensFailingGiveTheLastError) {
    put(token_of("T1", "a1", "r1", 0));  // its rotation fails: no such refresh token
    put(token_of("T2", "unknown", "r2", kNow + 3'600'000));
    auto r = loop.run(apps->export_manifest("m@x.y", "A1"));
    EXPECT_EQ(error_of(r), "apps.manifest.export: invalid_auth");
    EXPECT_EQ(slack.calls("tooling.tokens.rotate").size(), 1u);
}

TEST_F(SlackAppCalls, AMadeAppIsServedByTheWorkspaceItWasMadeIn) {
    orvane::testing::LogCapture log;
    slack.config_token("T1", "a1", "r1");
    slack.config_token("T2", "a2", "r2");
    put(token_of("T1", "a1", "r1", kNow + 3'600'000));
    put(token_of("T2", "a2", "r2", kNow + 3'600'000));
    auto made = loop.run(apps->create_app("m@x.y", "T2", slack_manifest("made")));
    ASSERT_TRUE(made) << error_of(made);
    EXPECT_EQ(made->app_id, "A1");
    EXPECT_EQ(made->client_id, "100.A1");
    EXPECT_EQ(made->client_secret, "secret-A1");
    auto create = slack.calls("apps.manifest.create");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].token, "a2");
    EXPECT_EQ(create[0].field("manifest"), json::write(slack_manifest("made")));
    // The reply's shape: no secret in the log.
    std::string shape = "info slack app made shape=";
    json::append_string(shape, R"({"ok":"boolean","app_id":"string","credentials":{"client_id":"string",)"
                               R"("client_secret":"string","verification_token":"string","signing_secret":"string"},)"
                               R"("oauth_authorize_url":"string"})");
    EXPECT_EQ(log.lines(), std::vector<std::string>{shape});
    ASSERT_TRUE(loop.run(apps->export_manifest("m@x.y", "A1")));
    EXPECT_EQ(slack.calls("apps.manifest.export").size(), 1u);
    EXPECT_EQ(error_of(loop.run(apps->create_app("m@x.y", "T3", slack_manifest("x")))),
              "你在这个 Slack 工作区没有配置 token");
    // A reply without the app's facts gives empty texts.
    slack.queue("apps.manifest.create", SlackAnswer::ok());
    auto bare = loop.run(apps->create_app("m@x.y", "T1", slack_manifest("y")));
    ASSERT_TRUE(bare) << error_of(bare);
    EXPECT_EQ(bare->app_id + bare->client_id + bare->client_secret, "");
}

TEST_F(SlackAppCalls, UpdateValidatesFirst) {
    slack.config_token("T1", "a1", "r1");
    put(token_of("T1", "a1", "r1", kNow + 3'600'000));
    slack.app("T1", "A1", slack_manifest("one"));
    auto narrowed = apply_settings(slack_manifest("one"), *read_edit(R"({"groups":{"files":false}})"));
    auto changed = loop.run(apps->update_manifest("m@x.y", "A1", narrowed));
    ASSERT_TRUE(changed) << error_of(changed);
    EXPECT_TRUE(*changed);
    EXPECT_EQ(json::write(slack.manifest_of("A1")), json::write(narrowed));
    std::vector<std::string> methods;
    for (const auto& c : slack.calls()) methods.push_back(c.method);
    EXPECT_EQ(methods, (std::vector<std::string>{"apps.manifest.validate", "apps.manifest.update"}));
    EXPECT_EQ(slack.calls()[1].fields, (web_api::Fields{{"app_id", "A1"}, {"manifest", json::write(narrowed)}}));
    EXPECT_EQ(loop.run(apps->update_manifest("m@x.y", "A1", narrowed)).value_or(true), false);
    slack.queue("apps.manifest.update", SlackAnswer::raw(200, R"({"ok":true,"permissions_updated":"true"})"));
    EXPECT_EQ(loop.run(apps->update_manifest("m@x.y", "A1", narrowed)).value_or(true), false);

    auto refused = loop.run(apps->update_manifest("m@x.y", "A1", slack_manifest("")));
    EXPECT_EQ(
        error_of(refused),
        R"(apps.manifest.validate: invalid_manifest [{"pointer":"/display_information/name","message":"must be a non-empty string"}])");
    EXPECT_EQ(slack_error(refused.error()), "manifest 不合法：/display_information/name must be a non-empty string");
    EXPECT_EQ(slack.calls("apps.manifest.update").size(), 3u);
}

TEST_F(SlackAppCalls, IconsGoAsMultipart) {
    slack.config_token("T1", "a1", "r1");
    put(token_of("T1", "a1", "r1", kNow + 3'600'000));
    slack.app("T1", "A1", slack_manifest("one"));
    // Bytes that look like the body's own framing.
    const std::string image("\x89PNG\r\n--\r\n\0\xff", 11);
    struct Case {
        std::string content_type, file_name, sent_type;
    } cases[] = {{"image/webp", "icon.png", "image/png"},
                 {"image/jpeg", "icon.jpg", "image/jpeg"},
                 {"image/jpg", "icon.png", "image/png"}};
    for (const auto& c : cases) {
        auto r = loop.run(apps->set_icon("m@x.y", "A1", image, c.content_type));
        ASSERT_TRUE(r) << error_of(r);
        auto call = slack.calls("apps.icon.set").back();
        EXPECT_EQ(call.token, "a1");
        EXPECT_TRUE(call.content_type.starts_with("multipart/form-data; boundary=")) << call.content_type;
        ASSERT_EQ(call.parts.size(), 2u) << call.body;
        EXPECT_EQ(call.fields, (web_api::Fields{{"app_id", "A1"}}));
        EXPECT_EQ(call.parts[1].name, "file");
        EXPECT_EQ(call.parts[1].file_name, c.file_name);
        EXPECT_EQ(call.parts[1].content_type, c.sent_type);
        EXPECT_EQ(call.parts[1].body, image);
    }
}

TEST_F(SlackAppCalls, MultipartNamesCannotBreakOutOfTheirPart) {
    SlackBody body{{{"x\"y\r\nZ: 1", "v"}}, web_api::FilePart{"bytes", "a\".png", "image/png\r\nX: 1"}};
    slack.queue("m.test", SlackAnswer::ok());
    ASSERT_TRUE(loop.run(slack_app_calls::call(pool, "m.test", "t", std::move(body))));
    auto parts = slack.calls("m.test").front().parts;
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "x%22y%0D%0AZ: 1");
    EXPECT_EQ(parts[0].body, "v");
    EXPECT_EQ(parts[1].file_name, "a%22.png");
    EXPECT_EQ(parts[1].content_type, "image/pngX: 1");
    EXPECT_EQ(parts[1].body, "bytes");
}

TEST_F(SlackAppCalls, InstallCodes) {
    slack.app("T1", "A1", slack_manifest("one"));
    auto bot = loop.run(apps->exchange_install_code("100.A1", "secret", "code-1", "https://cloud.example/cb"));
    ASSERT_TRUE(bot) << error_of(bot);
    EXPECT_EQ(bot->bot_token, "xoxb-T1-A1");
    EXPECT_EQ(bot->team_name, "Workspace T1");
    auto call = slack.calls("oauth.v2.access").back();
    EXPECT_EQ(call.token, "");
    EXPECT_EQ(call.fields, (web_api::Fields{{"client_id", "100.A1"},
                                          {"client_secret", "secret"},
                                          {"code", "code-1"},
                                          {"redirect_uri", "https://cloud.example/cb"}}));
    slack.queue("oauth.v2.access", SlackAnswer::ok({{"access_token", "xoxb-2"}, {"team", bj::object{{"name", ""}}}}));
    auto unnamed = loop.run(apps->exchange_install_code("c", "s", "x", "r"));
    ASSERT_TRUE(unnamed) << error_of(unnamed);
    EXPECT_FALSE(unnamed->team_name);
    EXPECT_EQ(error_of(loop.run(apps->exchange_install_code("nope", "s", "x", "r"))),
              "oauth.v2.access: invalid_client_id");
}

TEST(SlackError, TextsForPeople) {
    struct Case {
        Error error;
        std::string text;
    } cases[] = {
        {refusal("token_expired"), "配置 token 过期了，请重新填写"},
        {refusal("something_new"), "something_new"},
        {refusal("HTTP 500", bj::parse("[]")), "HTTP 500"},
        {refusal("invalid_manifest", bj::parse(R"([{"pointer":"/settings","message":"bad\n"}])")),
         "manifest 不合法：/settings bad"},
        {refusal("invalid_manifest", bj::parse(R"([{"pointer":"","message":"bad"}])")), "manifest 不合法：bad"},
        {refusal("invalid_manifest", bj::parse(R"([{"pointer":"/a","message":"x"},{"message":"y"},5])")),
         "manifest 不合法：/a x；y"},
        {refusal("invalid_manifest", bj::parse(R"([{"pointer":""},{"message":" "}])")), "manifest 不合法"},
        {refusal("", bj::parse(R"([{"pointer":"/a","message":"x"}])")), "/a x"},
        {refusal("invalid_auth", bj::parse(R"({"pointer":"/a"})")), "配置 token 无效，请重新填写"},
        {Error("cause").context("你还没有加 Slack App 配置 token"), "你还没有加 Slack App 配置 token"},
        {refusal("not_allowed_token_type").context("while checking"), "这不是 App 配置 token"},
    };
    for (const auto& c : cases) EXPECT_EQ(slack_error(c.error), c.text) << c.error.full();
}

TEST(ShapeOf, KeepsTheStructureAndNoSecret) {
    auto shape = shape_of(bj::parse(R"({"bot":"xoxb-123-secret","n":3,"t":true,"z":null,"user":"alice",)"
                                    R"("list":["xapp-1-A","xoxb","xOxb-1",1.5,[false]],"o":{}})"));
    EXPECT_EQ(json::write(shape), R"({"bot":"xoxb-…","n":"number","t":"boolean","z":"object","user":"string",)"
                                  R"("list":["xapp-…","string","string","number",["boolean"]],"o":{}})");
}

// The token source and saver that the admin API gives the helper, on the real settings holder.
TEST_F(SlackAppCalls, RotatedTokensAreKeptInTheConfiguration) {
    orvane::testing::TempDir dir;
    const auto path = dir.path() / "config.json";
    ASSERT_TRUE(
        files::write_in_place(path, R"({"slackConfigTokens":[{"accessToken":"a1","refreshToken":"r1",)"
                                    R"("expiresAt":0,"teamId":"T1","by":"m@x.y","owner":{"team":"One",)"
                                    R"("teamDomain":null,"teamIcon":null,"user":"U1","email":null,"image":null}}]})"));
    auto settings = settings::Settings::open(path, dir.path());
    ASSERT_TRUE(settings) << error_of(settings);
    slack.config_token("T1", "a1", "r1");
    SlackApps kept(pool, admin::slack::slack_token_lookup(*settings), admin::slack::slack_token_saver(*settings));
    EXPECT_EQ(loop.run(kept.token("m@x.y", "T1")).value_or("?"), "xoxe.xoxp-T1-1");
    auto file = config::read_raw(path);
    ASSERT_TRUE(file) << error_of(file);
    ASSERT_EQ(file->slack_config_tokens->size(), 1u);
    const auto& t = file->slack_config_tokens->front();
    EXPECT_EQ(t.access_token, "xoxe.xoxp-T1-1");
    EXPECT_EQ(t.refresh_token, "xoxe-T1-1");
    ASSERT_TRUE(t.owner);
    EXPECT_EQ(t.owner->team, "One");
    // Fresh now: the next call uses it without rotating.
    EXPECT_EQ(loop.run(kept.token("m@x.y", "T1")).value_or("?"), "xoxe.xoxp-T1-1");
    EXPECT_EQ(slack.calls("tooling.tokens.rotate").size(), 1u);

    // A saver whose edit fails says so in the log and nothing more.
    orvane::testing::LogCapture log;
    ASSERT_TRUE(files::write_in_place(dir.path() / "plain", "x"));
    auto broken = settings::Settings::open(dir.path() / "plain" / "config.json", dir.path());
    ASSERT_TRUE(broken) << error_of(broken);
    admin::slack::slack_token_saver (*broken)(token_of("T1", "a", "r", 0));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("warning slack configuration token not saved error=")) << log.lines()[0];
}

}  // namespace
}  // namespace orvane::chat::slack_app_calls
