// Slack administration through the admin API's request entry, against the loopback Slack:
// configuration tokens, made apps, their installation, Slack connects, a connect's app, the
// people list and token checks, over a real settings holder and store.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "admin/admin.hpp"
#include "admin/edits.hpp"
#include "admin/slack/admin.hpp"
#include "admin/slack/slack.hpp"
#include "admin/slack/service.hpp"
#include "asio_test.hpp"
#include "chat/names.hpp"
#include "chat/slack.hpp"
#include "config.hpp"
#include "connections.hpp"
#include "fake_slack.hpp"
#include "log_capture.hpp"
#include "settings.hpp"
#include "store.hpp"
#include "temp_dir.hpp"

namespace orvane::admin {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace http = boost::beast::http;
using fakes::SlackAnswer;

// Tokens of each kind, their prefixes taken from the code that checks them.
std::string bot_token(std::string_view rest) { return std::string(chat::slack::kBotTokenPrefix) + std::string(rest); }
std::string app_token(std::string_view rest) { return std::string(chat::slack::kAppTokenPrefix) + std::string(rest); }
std::string refresh_token(std::string_view rest) {
    return std::string(chat::slack::kConfigRefreshPrefix) + std::string(rest);
}

constexpr std::int64_t kFarFuture = 4'000'000'000'000;

// a@x.test holds configuration tokens of T1 and T9, b@x.test of T1; c1 runs with a bot token and
// a known team, c2 has no tokens; b@x.test made an app that was never connected.
std::string config_json() {
    bj::object c1{{"id", "c1"},
                  {"slack", bj::object{{"appToken", app_token("c1")},
                                       {"botToken", bot_token("c1")},
                                       {"team", bj::object{{"id", "T1"}, {"name", "Acme"}}},
                                       {"botName", "one"}}},
                  {"bind", bj::object{{"runtime", "claude"}}}};
    bj::object c2{{"id", "c2"},
                  {"slack", bj::object{{"appToken", app_token("c2")},
                                       {"botToken", bot_token("c2")},
                                       {"team", bj::object{{"id", "T2"}, {"name", "Beta"}}},
                                       {"botName", "two"}}},
                  {"bind", bj::object{{"runtime", "claude"}}}};
    bj::object c3{{"id", "c3"}, {"bind", bj::object{{"runtime", "claude"}}}};
    auto token = [](std::string access, std::string refresh, std::string team, std::string by) {
        return bj::object{{"accessToken", access}, {"refreshToken", refresh}, {"expiresAt", kFarFuture},
                          {"teamId", team},        {"by", by}};
    };
    bj::array tokens{token("acc-a-T1", refresh_token("a-T1"), "T1", "a@x.test"),
                     token("acc-a-T9", refresh_token("a-T9"), "T9", "a@x.test"),
                     token("acc-b-T1", refresh_token("b-T1"), "T1", "b@x.test")};
    bj::array apps{bj::object{{"appId", "AB"}, {"name", "bee"}, {"teamId", "T1"}, {"by", "b@x.test"}, {"created", 1}}};
    bj::object config{{"connects", bj::array{c1, c2, c3}},
                      {"slackConfigTokens", tokens},
                      {"slackApps", apps},
                      {"profiles", bj::array{bj::object{{"id", "p"},
                                                        {"runtime", "claude"},
                                                        {"access", bj::object{{"kind", "subscription"}}},
                                                        {"home", "homes/p"}}}}};
    return bj::serialize(config);
}

// A membership source: in a workspace or not.
class SlackTestMesh : public membership::Mesh {
public:
    explicit SlackTestMesh(bool in) {
        if (!in) return;
        status_.state = "running";
        status_.origin = "https://cloud.test";
        status_.station = "s1";
        status_.workspaceId = "w1";
    }
    membership::MeshStatus status() const override { return status_; }
    watch::Receiver<std::uint64_t> changes() const override { return sender_.subscribe(); }

private:
    membership::MeshStatus status_;
    watch::Sender<std::uint64_t> sender_{std::make_shared<const std::uint64_t>(0)};
};

// A Slack service whose token check finds nothing wrong and no bot: what no online check gives.
class NoIdentity final : public SlackService {
public:
    bool configured(std::string) const override { return true; }
    asio::awaitable<Result<bj::value>> export_manifest(std::string, std::string) override { co_return bj::value(); }
    asio::awaitable<Result<bool>> update_manifest(std::string, std::string, bj::value) override { co_return false; }
    asio::awaitable<Result<chat::slack_app_calls::MadeApp>> create_app(std::string, std::string, bj::value) override {
        co_return fail("not here");
    }
    asio::awaitable<Status> set_icon(std::string, std::string, std::string, std::string) override { co_return Status{}; }
    asio::awaitable<Result<chat::slack_app_calls::InstalledBot>> exchange_install_code(std::string, std::string,
                                                                                  std::string, std::string) override {
        co_return fail("not here");
    }
    asio::awaitable<TokenReport> verify_tokens(std::string, std::string) override { co_return TokenReport{}; }
};

class SlackAdmin : public testing::InTempDir, protected testing::Loop {
protected:
    SlackAdmin() {
        ::unsetenv("TOVIK_SLACK_API");
        ::setenv("ORVANE_SLACK_API", slack.base().c_str(), 1);
        slack.config_token("T1", "acc-a-T1", refresh_token("a-T1"));
        slack.config_token("T9", "acc-a-T9", refresh_token("a-T9"));
        slack.config_token("T1", "acc-b-T1", refresh_token("b-T1"));
        slack.app("T1", "AB", bj::object{{"display_information", bj::object{{"name", "bee"}}}});
    }
    ~SlackAdmin() override {
        if (api) run(api->shutdown());
        if (connections) run(connections->stop_all());
        pool.join();
        ::unsetenv("ORVANE_SLACK_API");
    }

    // Builds the admin API; `in_workspace` gives it a membership with origin, station and workspace.
    void start(bool in_workspace = true, std::shared_ptr<SlackService> service = nullptr, bool connects = false) {
        put(dir / "config.json", config_json());
        auto opened = settings::Settings::open(dir / "config.json", dir);
        ASSERT_TRUE(opened) << opened.error().full();
        settings = *opened;
        auto store = store::Store::open((dir / "tovik.db").string());
        ASSERT_TRUE(store) << store.error().full();
        AdminWiring parts;
        parts.settings = settings;
        parts.store = *store;
        parts.pool = &pool;
        parts.mesh = std::make_shared<SlackTestMesh>(in_workspace);
        parts.slack = std::move(service);
        if (connects) {
            names = chat::names::NameBook::open(dir / "slack-names.json", io.get_executor(), pool);
            connections = connections::Connections::create(
                io.get_executor(), chat::slack::surface_factory(io.get_executor(), pool, names));
            run(connections->apply(settings->config()));
            parts.connections = connections;
        }
        api = AdminApi::create(io.get_executor(), std::move(parts));
    }

    // In a workspace with running connects, once c1 and c2 are connected.
    void start_connected() {
        start(true, nullptr, true);
        ASSERT_TRUE(until([&] {
            auto config = settings->config();
            return connections->state(config->connects[0]).kind == connections::ConnectState::Kind::connected &&
                   connections->state(config->connects[1]).kind == connections::ConnectState::Kind::connected;
        }));
    }

    Answer ask(http::verb method, std::string target, std::string body = {}, std::string who = "a@x.test") {
        handoff::Request r{method, "/admin/api" + target, 11};
        r.body() = std::move(body);
        r.prepare_payload();
        access::Viewer viewer{.email = std::move(who), .role = "member"};
        return run(api->handle(std::move(r), viewer));
    }
    static bj::value body_of(const Answer& a) { return bj::parse(a.head.body()); }
    static std::string error_of(const Answer& a) {
        auto v = body_of(a);
        return v.is_object() && v.as_object().contains("error") ? std::string(v.at("error").as_string()) : a.head.body();
    }
    std::string config_text() const {
        std::ifstream in(dir / "config.json");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bj::value saved() const { return bj::parse(config_text()); }
    const bj::object* saved_connect(const bj::value& doc, std::string_view id) const {
        for (const auto& c : doc.at("connects").as_array())
            if (c.at("id").as_string() == id) return &c.as_object();
        return nullptr;
    }
    // A made app of a@x.test through the route; its app id.
    std::string make_app(std::string body = R"({"team":"T1"})") {
        auto a = ask(http::verb::post, "/slack/apps", std::move(body));
        EXPECT_EQ(a.status(), 200u) << a.head.body();
        return std::string(body_of(a).at("appId").as_string());
    }
    bj::object made_record(std::string_view app_id) const {
        auto doc = saved();
        for (const auto& a : doc.at("slackApps").as_array())
            if (a.at("appId").as_string() == app_id) return a.as_object();
        return {};
    }

    fakes::FakeSlack slack;
    asio::thread_pool pool{2};
    std::shared_ptr<settings::Settings> settings;
    std::shared_ptr<chat::names::NameBook> names;
    std::shared_ptr<connections::Connections> connections;
    std::shared_ptr<AdminApi> api;
};

// ---- configuration tokens

TEST_F(SlackAdmin, RefreshTokensAreCheckedBeforeSlackIsAskedAndRefusalsChangeNothing) {
    start();
    slack.config_token("T2", "acc-T2", refresh_token("T2"));
    const std::string refused = fmt::format("Refresh token 应该以 {} 开头（不是 {}.{} 开头的那个）",
                                            chat::slack::kConfigRefreshPrefix,
                                            chat::slack::kConfigRefreshPrefix.substr(0, 4), chat::slack::kUserTokenPrefix);
    const std::string user_refresh = std::string(chat::slack::kConfigRefreshPrefix.substr(0, 4)) + "." +
                                     std::string(chat::slack::kUserTokenPrefix) + "T2";
    struct Case {
        std::string token;
        unsigned status;
        std::string error;
    } cases[] = {
        {user_refresh, 400, refused},
        {"abcd", 400, refused},
        {refresh_token("unknown"), 400, "Slack 没接受这个 token：tooling.tokens.rotate: invalid_refresh_token"},
        {"  " + refresh_token("T2") + " \n", 200, ""},
    };
    for (const auto& c : cases) {
        const auto before = config_text();
        const auto rotations = slack.calls("tooling.tokens.rotate").size();
        bj::object body{{"refreshToken", c.token}};
        auto a = ask(http::verb::post, "/slack/config-tokens", bj::serialize(body));
        EXPECT_EQ(a.status(), c.status) << c.token << " " << a.head.body();
        if (c.status != 200) {
            EXPECT_EQ(error_of(a), c.error) << c.token;
            EXPECT_EQ(config_text(), before) << c.token;
            if (c.token.size() <= 5) {
                EXPECT_EQ(slack.calls("tooling.tokens.rotate").size(), rotations) << c.token;
            }
            continue;
        }
        EXPECT_EQ(body_of(a).at("teamId"), "T2");
        EXPECT_TRUE(body_of(a).at("overview").is_object());
        EXPECT_EQ(slack.calls("tooling.tokens.rotate").back().field("refresh_token"), refresh_token("T2"));
    }
    // The refused user refresh token never reached Slack.
    for (const auto& call : slack.calls("tooling.tokens.rotate"))
        EXPECT_NE(call.field("refresh_token"), user_refresh);
}

TEST_F(SlackAdmin, ARotationReplyWithoutATokenOrTeamIsRefusedAndKeptNowhere) {
    start();
    struct Case {
        bj::object reply;
        std::string error;
    } cases[] = {
        {{{"token", ""}, {"refresh_token", ""}, {"team_id", ""}},
         "Slack 没接受这个 token：tooling.tokens.rotate: the reply has no token, refresh_token, team_id"},
        {{{"token", "acc-new"}, {"refresh_token", refresh_token("new")}},
         "Slack 没接受这个 token：tooling.tokens.rotate: the reply has no team_id"},
        {{{"refresh_token", refresh_token("new")}, {"team_id", "T3"}},
         "Slack 没接受这个 token：tooling.tokens.rotate: the reply has no token"},
        {{{"token", "acc-new"}, {"team_id", "T3"}, {"exp", 1'800'000'000}},
         "Slack 没接受这个 token：tooling.tokens.rotate: the reply has no refresh_token"},
    };
    const auto before = config_text();
    for (const auto& c : cases) {
        SCOPED_TRACE(bj::serialize(c.reply));
        slack.queue("tooling.tokens.rotate", SlackAnswer::ok(c.reply));
        auto a = ask(http::verb::post, "/slack/config-tokens",
                     bj::serialize(bj::object{{"refreshToken", refresh_token("x")}}));
        EXPECT_EQ(a.status(), 400u) << a.head.body();
        EXPECT_EQ(error_of(a), c.error);
        EXPECT_EQ(config_text(), before);
    }
    // Nothing was done with what came back.
    EXPECT_TRUE(slack.calls("auth.test").empty());
}

TEST_F(SlackAdmin, AnAddedTokenKeepsWhatSlackToldOfItsOwner) {
    start();
    // A rotation reply without "exp"; users.info fails, team.info answers.
    slack.queue("tooling.tokens.rotate",
                SlackAnswer::ok({{"token", "acc-new"}, {"refresh_token", refresh_token("new")}, {"team_id", "T3"}}));
    slack.config_token("T3", "acc-new", refresh_token("new-2"));
    slack.queue("auth.test", SlackAnswer::ok({{"user_id", "U9"}, {"user", "ann"}, {"team", "Three (auth)"}}));
    slack.team("T3", bj::object{{"name", "Three"}, {"domain", "three"}, {"icon", bj::object{{"image_68", "https://i/68"}}}});
    auto a = ask(http::verb::post, "/slack/config-tokens", bj::serialize(bj::object{{"refreshToken", refresh_token("x")}}));
    ASSERT_EQ(a.status(), 200u) << a.head.body();
    EXPECT_EQ(slack.calls("users.info").back().field("user"), "U9");
    auto tokens = saved().at("slackConfigTokens").as_array();
    ASSERT_EQ(tokens.size(), 4u);
    auto expected = bj::parse(R"({"accessToken":"acc-new","refreshToken":")" + refresh_token("new") +
                              R"(","expiresAt":0,"teamId":"T3","by":"a@x.test","owner":{"team":"Three",)"
                              R"("teamDomain":"three","teamIcon":"https://i/68","user":"ann","email":null,"image":null}})");
    EXPECT_EQ(tokens[3], expected);
    // The token is never answered or logged in the clear.
    EXPECT_EQ(a.head.body().find("acc-new"), std::string::npos);
}

TEST_F(SlackAdmin, TokensArePutInPerPersonAndTeamAndRemovedOnlyForTheCaller) {
    start();
    slack.config_token("T1", "acc-a2", refresh_token("a2"));
    slack.config_token("T1", "acc-b2", refresh_token("b2"));
    auto add = [&](std::string refresh, std::string who) {
        auto a = ask(http::verb::post, "/slack/config-tokens", bj::serialize(bj::object{{"refreshToken", refresh}}), who);
        EXPECT_EQ(a.status(), 200u) << a.head.body();
    };
    add(refresh_token("a2"), "a@x.test");
    add(refresh_token("b2"), "b@x.test");
    auto owners = [&] {
        std::vector<std::string> out;
        const auto doc = saved();
        for (const auto& t : doc.at("slackConfigTokens").as_array())
            out.push_back(std::string(t.at("teamId").as_string()) + " " + std::string(t.at("by").as_string()) + " " +
                          std::string(t.at("refreshToken").as_string()).substr(5));
        return out;
    };
    // In place for a@x.test (the fake hands out "<team>-<n>" refresh tokens), beside for b@x.test.
    auto after = owners();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_TRUE(after[0].starts_with("T1 a@x.test T1-")) << after[0];
    EXPECT_EQ(after[1], "T9 a@x.test a-T9");
    EXPECT_TRUE(after[2].starts_with("T1 b@x.test T1-")) << after[2];

    auto removed = ask(http::verb::delete_, "/slack/config-tokens/T1");
    ASSERT_EQ(removed.status(), 200u) << removed.head.body();
    after = owners();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], "T9 a@x.test a-T9");
    EXPECT_TRUE(after[1].starts_with("T1 b@x.test")) << after[1];
}

// ---- the token check

TEST_F(SlackAdmin, TokenChecksReportProblemsInOrderAndDescribeTheBot) {
    start();
    SlackOnline online(nullptr, pool);
    slack.auth(bot_token("good"), bj::object{{"team", "Acme"}, {"team_id", "T1"}, {"url", "https://acme.slack.com/"},
                                             {"user_id", "UB"}, {"user", "buildbot"}, {"bot_id", "B1"}});
    slack.person("UB", bj::object{{"real_name", "Build Bot"},
                                   {"profile", bj::object{{"display_name", "  "},
                                                          {"image_72", "http://i/72"},
                                                          {"image_48", "https://i/48"}}}});
    slack.refuse_socket(app_token("refused"), "invalid_auth");
    slack.queue("auth.test", SlackAnswer::error("invalid_auth"));
    const std::string bot_kind = fmt::format("Bot Token 应该以 {} 开头", chat::slack::kBotTokenPrefix);
    const std::string app_kind = fmt::format("App-Level Token 应该以 {} 开头", chat::slack::kAppTokenPrefix);
    struct Case {
        std::string app;
        std::string bot;
        bool identity;
        std::vector<std::string> problems;
        std::size_t calls;
    } cases[] = {
        {"nope-app", "nope-bot", false, {bot_kind, app_kind}, 0},
        // The queued refusal of auth.test goes to this case.
        {app_token("refused"), bot_token("bad"), false,
         {"Bot Token 无效：slack auth.test: invalid_auth",
          "App-Level Token 无法建立 Socket Mode 连接：slack apps.connections.open: invalid_auth"},
         2},
        {app_token("").substr(0, 4), bot_token("good"), true, {app_kind}, 2},
    };
    for (const auto& c : cases) {
        const auto before = slack.calls().size();
        auto report = run(online.verify_tokens(c.app, c.bot));
        EXPECT_EQ(report.identity.has_value(), c.identity) << c.bot;
        EXPECT_EQ(report.problems, c.problems) << c.bot;
        EXPECT_EQ(slack.calls().size() - before, c.calls) << c.bot;
        if (!report.identity) continue;
        // A blank display name gives the real name; the first "https://" image.
        EXPECT_EQ(report.identity->bot_name, "Build Bot");
        EXPECT_EQ(report.identity->bot_image, "https://i/48");
        EXPECT_EQ(report.identity->team_id, "T1");
    }
}

TEST_F(SlackAdmin, VerifyFallsBackToTheConnectsStoredTokens) {
    start();
    struct Case {
        std::string body;
        std::string app;
        std::string bot;
    } cases[] = {
        {R"({"connect":"c1"})", app_token("c1"), bot_token("c1")},
        {R"({"connect":"c1","appToken":"  "})", app_token("c1"), bot_token("c1")},
        {R"({"connect":"c1","appToken":")" + app_token("new") + R"( "})", app_token("new"), bot_token("c1")},
        // Another member's made app lends nothing: the stored bot token is checked.
        {R"({"connect":"c1","install":"AB"})", app_token("c1"), bot_token("c1")},
    };
    for (const auto& c : cases) {
        auto a = ask(http::verb::post, "/slack/verify", c.body);
        ASSERT_EQ(a.status(), 200u) << a.head.body();
        EXPECT_EQ(body_of(a).at("errors"), bj::array{}) << c.body;
        EXPECT_EQ(slack.calls("auth.test").back().token, c.bot) << c.body;
        EXPECT_EQ(slack.calls("apps.connections.open").back().token, c.app) << c.body;
    }
    auto none = ask(http::verb::post, "/slack/verify", "{}");
    EXPECT_EQ(body_of(none).at("identity"), nullptr);
    EXPECT_EQ(body_of(none).at("errors").as_array().size(), 2u);
}

// ---- made apps

TEST_F(SlackAdmin, AppsAreMadeOnlyWithTheCallersTokensOfAChosenTeam) {
    start();
    struct Case {
        std::string who;
        std::string body;
        std::string error;
    } cases[] = {
        {"c@x.test", R"({"team":"T1"})", "你还没有加 Slack 的 App 配置 token"},
        {"a@x.test", "{}", "选一个 Slack 工作区"},
        {"a@x.test", R"({"team":"T5"})", "选一个 Slack 工作区"},
        {"b@x.test", R"({"team":"T9"})", "选一个 Slack 工作区"},
        {"a@x.test", R"({"team":"T1","settings":{"backgroundColor":"#12345"}})", "背景色要写成 #RRGGBB"},
        {"a@x.test", R"({"team":"T1","settings":{"backgroundColor":"#12345g"}})", "背景色要写成 #RRGGBB"},
    };
    const auto before = config_text();
    for (const auto& c : cases) {
        auto a = ask(http::verb::post, "/slack/apps", c.body, c.who);
        EXPECT_EQ(a.status(), 400u) << c.body;
        EXPECT_EQ(error_of(a), c.error) << c.body;
    }
    EXPECT_EQ(config_text(), before);
    EXPECT_TRUE(slack.calls("apps.manifest.create").empty());

    // The one team of b@x.test needs no choice.
    auto b = ask(http::verb::post, "/slack/apps", "{}", "b@x.test");
    EXPECT_EQ(b.status(), 200u) << b.head.body();
    EXPECT_EQ(slack.calls("apps.manifest.create").back().token, "acc-b-T1");
}

TEST_F(SlackAdmin, NamesAndColoursOfANewApp) {
    start();
    struct Case {
        std::string settings;
        std::string name;
    } cases[] = {
        {R"("a text")", "orvane"},
        {R"({"name":"  "})", "orvane"},
        {R"({"name":" Helper ","backgroundColor":""})", "Helper"},
        {R"({"name":"Tinted","backgroundColor":" #A1b2C3 "})", "Tinted"},
    };
    for (const auto& c : cases) {
        auto id = make_app(R"({"team":"T1","settings":)" + c.settings + "}");
        auto manifest = slack.manifest_of(id);
        EXPECT_EQ(manifest.at("display_information").at("name"), bj::value(c.name)) << c.settings;
        EXPECT_EQ(made_record(id).at("name"), bj::value(c.name)) << c.settings;
    }
}

TEST_F(SlackAdmin, InAWorkspaceAMadeAppCarriesItsInstallationRoad) {
    start(true);
    auto a = ask(http::verb::post, "/slack/apps", R"({"team":"T1"})");
    ASSERT_EQ(a.status(), 200u) << a.head.body();
    auto answer = body_of(a).as_object();
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer.begin()->key(), "appId");
    EXPECT_EQ(answer.at("iconError"), nullptr);
    const std::string id(answer.at("appId").as_string());
    auto record = made_record(id);
    EXPECT_EQ(record.at("by"), "a@x.test");
    EXPECT_EQ(record.at("teamId"), "T1");
    const auto& oauth = record.at("oauth").as_object();
    const std::string state(oauth.at("state").as_string());
    EXPECT_TRUE(std::regex_match(state, std::regex("w1/s1~[0-9a-f]{32}"))) << state;
    EXPECT_EQ(oauth.at("redirectUri"), "https://cloud.test/slack/installed");
    EXPECT_EQ(oauth.at("clientId"), bj::value("100." + id));
    const std::string install(oauth.at("install").as_string());
    const std::string head = "https://slack.com/oauth/v2/authorize?client_id=100." + id + "&scope=";
    EXPECT_TRUE(install.starts_with(head)) << install;
    const auto redirect = install.find("&redirect_uri=https%3A%2F%2Fcloud.test%2Fslack%2Finstalled&state=w1%2Fs1~");
    EXPECT_NE(redirect, std::string::npos) << install;
    EXPECT_NE(install.find("chat%3Awrite"), std::string::npos) << install;
    EXPECT_LT(install.find("&scope="), redirect);
    // Made without Socket Mode; the redirect URL in the manifest.
    auto manifest = slack.manifest_of(id);
    EXPECT_EQ(bj::serialize(manifest).find("\"socket_mode_enabled\":true"), std::string::npos);
    EXPECT_NE(bj::serialize(manifest).find("https://cloud.test/slack/installed"), std::string::npos);
    // The secret is not in the answer.
    EXPECT_EQ(a.head.body().find("secret"), std::string::npos);
}

TEST_F(SlackAdmin, OutOfAWorkspaceAMadeAppHasNoInstallationRoad) {
    start(false);
    auto a = ask(http::verb::post, "/slack/apps", R"({"team":"T1"})");
    ASSERT_EQ(a.status(), 200u) << a.head.body();
    auto answer = body_of(a).as_object();
    EXPECT_EQ(answer.size(), 2u);
    EXPECT_TRUE(answer.contains("iconError"));
    EXPECT_FALSE(made_record(std::string(answer.at("appId").as_string())).contains("oauth"));
}

TEST_F(SlackAdmin, ARefusedCreationWritesNothing) {
    start();
    slack.queue("apps.manifest.create", SlackAnswer::error("invalid_manifest"));
    const auto before = config_text();
    auto a = ask(http::verb::post, "/slack/apps", R"({"team":"T1"})");
    EXPECT_EQ(a.status(), 400u);
    EXPECT_EQ(error_of(a), "Slack 没能创建 app：manifest 不合法");
    EXPECT_EQ(config_text(), before);
}

TEST_F(SlackAdmin, IconsAreSentAsTheirTypeAndRefusalsComeBackInIconError) {
    start();
    slack.queue("apps.icon.set", SlackAnswer::ok());
    auto plain = ask(http::verb::post, "/slack/apps", R"({"team":"T1","icon":"no data here"})");
    ASSERT_EQ(plain.status(), 200u) << plain.head.body();
    EXPECT_EQ(body_of(plain).at("iconError"), nullptr);
    auto sent = slack.calls("apps.icon.set").back();
    ASSERT_EQ(sent.parts.size(), 2u);
    EXPECT_EQ(sent.parts[1].file_name, "icon.png");
    EXPECT_EQ(sent.parts[1].content_type, "image/png");
    EXPECT_EQ(sent.parts[1].body, "");

    slack.queue("apps.icon.set", SlackAnswer::error("app_not_owned_by_manager_app"));
    auto refused = ask(http::verb::post, "/slack/apps", R"({"team":"T1","icon":"data:image/jpeg;base64,/9j/"})");
    ASSERT_EQ(refused.status(), 200u) << refused.head.body();
    EXPECT_EQ(body_of(refused).at("iconError"),
              "Slack 只允许给用 API 创建的 app 换图标。这个 app 是在 Slack 网页上建的，请在 Slack 的 app 设置页上传图标。");
    sent = slack.calls("apps.icon.set").back();
    EXPECT_EQ(sent.parts[1].file_name, "icon.jpg");
    EXPECT_EQ(sent.parts[1].body, std::string("\xff\xd8\xff", 3));
}

TEST_F(SlackAdmin, AConnectGetsOneAppAndItsSettingsChange) {
    start();
    auto made = ask(http::verb::post, "/connects/c1/slack-app", R"({"team":"T1","name":" Helper "})");
    ASSERT_EQ(made.status(), 200u) << made.head.body();
    const std::string id(body_of(made).at("appId").as_string());
    EXPECT_TRUE(body_of(made).at("links").is_object());
    EXPECT_EQ(saved_connect(saved(), "c1")->at("slack").at("appId"), bj::value(id));
    EXPECT_EQ(slack.manifest_of(id).at("display_information").at("name"), "Helper");

    struct Case {
        http::verb method;
        std::string target;
        std::string body;
        unsigned status;
        std::string error;
    } cases[] = {
        {http::verb::post, "/connects/c1/slack-app", R"({"team":"T1"})", 400, "这个连接已经有 Slack app 了"},
        {http::verb::post, "/connects/nope/slack-app", "{}", 404, "unknown connect nope"},
        {http::verb::put, "/connects/c1/slack-app", R"({"name":"  "})", 400, "名字不能为空"},
        {http::verb::put, "/connects/c1/slack-app", R"({"backgroundColor":"#1234"})", 400, "背景色要写成 #RRGGBB"},
        {http::verb::put, "/connects/c3/slack-app", "{}", 400, "这个连接还没有 Slack app"},
        {http::verb::put, "/connects/nope/slack-app", "{}", 404, "unknown connect nope"},
    };
    for (const auto& c : cases) {
        auto a = ask(c.method, c.target, c.body);
        EXPECT_EQ(a.status(), c.status) << c.target << " " << c.body;
        EXPECT_EQ(error_of(a), c.error) << c.target << " " << c.body;
    }

    const auto groups_before = slack.manifest_of(id).at("oauth_config");
    auto changed = ask(http::verb::put, "/connects/c1/slack-app",
                       R"({"displayName":"Helper Bot","description":"Helps","groups":{"files":"yes"}})");
    ASSERT_EQ(changed.status(), 200u) << changed.head.body();
    auto answer = body_of(changed).as_object();
    EXPECT_EQ(answer.at("permissionsUpdated"), false);
    EXPECT_EQ(answer.at("iconError"), nullptr);
    EXPECT_TRUE(answer.at("links").is_object());
    auto manifest = slack.manifest_of(id);
    EXPECT_EQ(manifest.at("features").at("bot_user").at("display_name"), "Helper Bot");
    EXPECT_EQ(manifest.at("display_information").at("description"), "Helps");
    EXPECT_EQ(manifest.at("oauth_config"), groups_before);
}

TEST_F(SlackAdmin, OnlyTheMakerDropsAMadeApp) {
    start();
    const auto before = config_text();
    auto a = ask(http::verb::delete_, "/slack/apps/AB", "", "a@x.test");
    EXPECT_EQ(a.status(), 404u);
    EXPECT_EQ(error_of(a), "没有这个 app");
    EXPECT_EQ(config_text(), before);
    auto b = ask(http::verb::delete_, "/slack/apps/AB", "", "b@x.test");
    EXPECT_EQ(b.status(), 200u) << b.head.body();
    EXPECT_TRUE(saved().at("slackApps").as_array().empty());
    EXPECT_TRUE(slack.manifest_of("AB").is_object()) << "Slack keeps the app";
}

TEST(SlackAdminTexts, RandomHexColoursAndSlugs) {
    auto hex = edits::random_hex(16);
    ASSERT_TRUE(hex);
    EXPECT_TRUE(std::regex_match(*hex, std::regex("[0-9a-f]{32}"))) << *hex;
    for (std::string ok : {"#A1b2C3", " #a1b2c3\t", "#000000"}) EXPECT_TRUE(slack::color_ok(ok)) << ok;
    for (std::string bad : {"", "#12345", "#12345g", "A1B2C3", "#1234567", "##12345"}) EXPECT_FALSE(slack::color_ok(bad)) << bad;

    struct Slug {
        std::string name;
        std::string slug;
    } slugs[] = {
        {"Build Bot \xF0\x9F\x9A\x80!", "build-bot"},
        {"!!!", "slack"},
        {"", "slack"},
        {std::string(40, 'x'), std::string(32, 'x')},
        {std::string(31, 'a') + " bcd", std::string(31, 'a')},
        {"--Ops__Team--", "ops-team"},
        {"\xE2\x84\xAA" "elvin", "kelvin"},
        {"\xC4\xB0stanbul", "i-stanbul"},
        {"\xC3\x84rger", "rger"},
    };
    for (const auto& s : slugs) EXPECT_EQ(slack::connect_slug(s.name), s.slug) << s.name;
    EXPECT_EQ(slack::group_ids().size(), 16u);
    EXPECT_EQ(slack::group_ids().front(), "base");
    EXPECT_EQ(slack::group_ids().back(), "more");
}

// ---- installation and connects

TEST_F(SlackAdmin, InstallationsNeedTheExactStateAndKeepTheBotToken) {
    start();
    const auto id = make_app();
    const std::string state(made_record(id).at("oauth").at("state").as_string());
    struct Case {
        std::string body;
        unsigned status;
        std::string error;
    } cases[] = {
        {bj::serialize(bj::object{{"state", id}, {"code", "c"}}), 400,
         "这个安装不是这台 station 发起的，或者这个 app 已经连上或移除了"},
        {R"({"state":"","code":"c"})", 400, "这个安装不是这台 station 发起的，或者这个 app 已经连上或移除了"},
        {R"({"code":"c"})", 400, "这个安装不是这台 station 发起的，或者这个 app 已经连上或移除了"},
        {bj::serialize(bj::object{{"state", state}, {"code", ""}}), 400, "Slack 没能完成安装：invalid_code"},
    };
    for (const auto& c : cases) {
        auto a = ask(http::verb::post, "/slack/installs", c.body, "cloud@x.test");
        EXPECT_EQ(a.status(), c.status) << c.body;
        EXPECT_EQ(error_of(a), c.error) << c.body;
    }
    EXPECT_FALSE(made_record(id).at("oauth").as_object().contains("botToken"));

    auto a = ask(http::verb::post, "/slack/installs", bj::serialize(bj::object{{"state", state}, {"code", "c"}}));
    ASSERT_EQ(a.status(), 200u) << a.head.body();
    EXPECT_EQ(a.head.body(), R"({"team":"Workspace T1"})");
    auto oauth = made_record(id).at("oauth");
    EXPECT_EQ(oauth.at("botToken"), bj::value(bot_token("T1-" + id)));
    EXPECT_EQ(oauth.at("installedTeam"), "Workspace T1");
    auto exchange = slack.calls("oauth.v2.access").back();
    EXPECT_EQ(exchange.field("redirect_uri"), "https://cloud.test/slack/installed");
    EXPECT_EQ(exchange.token, "");
}

TEST_F(SlackAdmin, AnInstalledAppBecomesAConnectOnlyForItsMaker) {
    start();
    const auto id = make_app();
    const std::string state(made_record(id).at("oauth").at("state").as_string());
    ASSERT_EQ(ask(http::verb::post, "/slack/installs", bj::serialize(bj::object{{"state", state}, {"code", "c"}})).status(),
              200u);
    const std::string installed = bot_token("T1-" + id);
    slack.auth(installed, bj::object{{"team", "Acme"}, {"team_id", "T1"}, {"user_id", "UB"}, {"user", "bb"}});
    slack.person("UB", bj::object{{"profile", bj::object{{"display_name", "Build Bot \xF0\x9F\x9A\x80!"},
                                                          {"image_72", "https://i/72"}}}});
    bj::object body{{"slack", bj::object{{"install", state}, {"appToken", " " + app_token("1") + " "},
                                         {"botToken", bot_token("ignored")}}},
                    {"bind", bj::object{{"runtime", "claude"}}},
                    {"requireMention", false}};

    // Another member naming the made app gets nothing of it, and Slack is not asked.
    const auto before = config_text();
    const auto calls = slack.calls().size();
    auto b = ask(http::verb::post, "/connects", bj::serialize(body), "b@x.test");
    EXPECT_EQ(b.status(), 400u);
    EXPECT_EQ(error_of(b), "app 还没装好：先在 Slack 里安装");
    EXPECT_EQ(slack.calls().size(), calls);
    EXPECT_EQ(config_text(), before);

    auto a = ask(http::verb::post, "/connects", bj::serialize(body));
    ASSERT_EQ(a.status(), 200u) << a.head.body();
    EXPECT_EQ(body_of(a).at("id"), "build-bot");
    EXPECT_TRUE(body_of(a).at("overview").is_object());
    EXPECT_EQ(slack.calls("auth.test").back().token, installed);
    // Socket Mode switched on with the maker's configuration token.
    auto update = slack.calls("apps.manifest.update").back();
    EXPECT_EQ(update.token, "acc-a-T1");
    EXPECT_NE(update.field("manifest").find("\"socket_mode_enabled\":true"), std::string::npos);
    auto doc = saved();
    EXPECT_TRUE(doc.at("slackApps").as_array().size() == 1u) << "only b@x.test's app is left";
    const auto* connect = saved_connect(doc, "build-bot");
    ASSERT_NE(connect, nullptr);
    auto expected = bj::parse(R"({"appToken":")" + app_token("1") + R"(","botToken":")" + installed +
                              R"(","appId":")" + id +
                              R"(","team":{"id":"T1","name":"Acme"},"botName":"Build Bot 🚀!","botImage":"https://i/72"})");
    EXPECT_EQ(connect->at("slack"), expected);
    EXPECT_EQ(connect->at("requireMention"), false);
    // The tokens are masked in the answer.
    EXPECT_EQ(a.head.body().find(installed), std::string::npos);

    // The same bot again, with its tokens given: the next free id.
    bj::object again{{"slack", bj::object{{"appToken", app_token("1")}, {"botToken", installed}}},
                     {"bind", bj::object{{"runtime", "claude"}}}};
    auto second = ask(http::verb::post, "/connects", bj::serialize(again));
    ASSERT_EQ(second.status(), 200u) << second.head.body();
    EXPECT_EQ(body_of(second).at("id"), "build-bot-2");
}

TEST_F(SlackAdmin, TwoConnectsOfOneMadeAppAtOnceMakeOneConnect) {
    start();
    const auto id = make_app();
    const std::string state(made_record(id).at("oauth").at("state").as_string());
    ASSERT_EQ(ask(http::verb::post, "/slack/installs", bj::serialize(bj::object{{"state", state}, {"code", "c"}})).status(),
              200u);
    slack.auth(bot_token("T1-" + id), bj::object{{"team", "Acme"}, {"team_id", "T1"}, {"user_id", "UB"}, {"user", "bb"}});
    // Once by the install state, once by the app id: both name the one made app.
    const bj::object bind{{"runtime", "claude"}};
    const bj::object bodies[] = {
        {{"slack", bj::object{{"install", state}, {"appToken", app_token("1")}}}, {"bind", bind}},
        {{"slack", bj::object{{"install", id}, {"appToken", app_token("1")}}}, {"bind", bind}},
    };
    // Both are under way before either ends: each waits for Slack on the pool.
    std::vector<Answer> answers;
    for (const auto& body : bodies) {
        handoff::Request r{http::verb::post, "/admin/api/connects", 11};
        r.body() = bj::serialize(body);
        r.prepare_payload();
        asio::co_spawn(
            io,
            [&, r = std::move(r)]() mutable -> asio::awaitable<void> {
                // Named: see base/gcc12_await.hpp.
                auto handling = api->handle(std::move(r), access::Viewer{.email = "a@x.test", .role = "member"});
                answers.push_back(co_await std::move(handling));
            },
            asio::detached);
    }
    ASSERT_TRUE(until([&] { return answers.size() == 2; }));
    ASSERT_EQ(answers[0].status(), 200u) << answers[0].head.body();
    EXPECT_EQ(answers[1].status(), 400u) << answers[1].head.body();
    EXPECT_EQ(error_of(answers[1]), "这个安装不是这台 station 发起的，或者这个 app 已经连上或移除了");
    std::vector<std::string> connected;
    const auto doc = saved();
    for (const auto& c : doc.at("connects").as_array())
        if (const auto* slack_of = c.as_object().if_contains("slack"))
            if (const auto* app = slack_of->as_object().if_contains("appId"); app && *app == bj::value(id))
                connected.emplace_back(c.at("id").as_string());
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected.front(), std::string(body_of(answers[0]).at("id").as_string()));
    // The second never reached Slack to switch the app on again.
    EXPECT_EQ(slack.calls("apps.manifest.update").size(), 1u);
}

TEST_F(SlackAdmin, ConnectsWithBadTokensAreRefusedBeforeAnythingIsWritten) {
    start();
    const std::string problems = fmt::format("Bot Token 应该以 {} 开头；App-Level Token 应该以 {} 开头",
                                             chat::slack::kBotTokenPrefix, chat::slack::kAppTokenPrefix);
    struct Case {
        std::string body;
        std::string error;
    } cases[] = {
        {"[1", "invalid JSON"},
        {R"({"bind":{"runtime":"claude"}})", problems},
        {R"({"slack":{"install":"nothing"}})", "app 还没装好：先在 Slack 里安装"},
        // b@x.test's made app has no installation.
        {R"({"slack":{"install":"AB"}})", "app 还没装好：先在 Slack 里安装"},
    };
    const auto before = config_text();
    for (const auto& c : cases) {
        auto a = ask(http::verb::post, "/connects", c.body);
        EXPECT_EQ(a.status(), 400u) << c.body;
        EXPECT_EQ(error_of(a), c.error) << c.body;
    }
    EXPECT_EQ(config_text(), before);
    EXPECT_TRUE(slack.calls().empty());
}

TEST_F(SlackAdmin, TokensThatGiveNoIdentityAreRefused) {
    start(true, std::make_shared<NoIdentity>());
    const auto before = config_text();
    auto a = ask(http::verb::post, "/connects", R"({"slack":{"appToken":"x","botToken":"y"}})");
    EXPECT_EQ(a.status(), 400u);
    EXPECT_EQ(error_of(a), "token 不对");
    EXPECT_EQ(config_text(), before);
}

TEST_F(SlackAdmin, AnotherMembersMadeAppNamedByIdIsNotSwitchedOn) {
    start();
    slack.auth(bot_token("x"), bj::object{{"team", "Acme"}, {"team_id", "T1"}, {"user_id", "UX"}, {"user", "xbot"}});
    bj::object body{{"slack", bj::object{{"appId", "AB"}, {"appToken", app_token("x")}, {"botToken", bot_token("x")}}},
                    {"bind", bj::object{{"runtime", "claude"}}}};
    auto a = ask(http::verb::post, "/connects", bj::serialize(body));
    ASSERT_EQ(a.status(), 200u) << a.head.body();
    EXPECT_TRUE(slack.calls("apps.manifest.export").empty());
    EXPECT_TRUE(slack.calls("apps.manifest.update").empty());
    auto doc = saved();
    EXPECT_EQ(doc.at("slackApps").as_array().size(), 1u);
    EXPECT_EQ(saved_connect(doc, "xbot")->at("slack").at("appId"), "AB");
}

// ---- a connect's app

TEST_F(SlackAdmin, AConnectsAppStateInEachCase) {
    start();
    // c1's app is found through its bot and remembered.
    slack.auth(bot_token("c1"), bj::object{{"team_id", "T1"}, {"user_id", "U1"}, {"bot_id", "B1"}});
    slack.bot("B1", "AB");
    const std::string groups =
        R"(["base","public","dm","customize","files","reactions","channels","people","extras","canvases","lists","topics","usergroups","search","connect","more"])";
    auto unknown = ask(http::verb::get, "/connects/nope/slack-app");
    EXPECT_EQ(unknown.status(), 404u);
    EXPECT_EQ(error_of(unknown), "unknown connect nope");

    auto none = ask(http::verb::get, "/connects/c3/slack-app");
    EXPECT_EQ(none.head.body(), R"({"state":"no_app","appId":null,"links":null,"settings":null,"groups":)" + groups + "}");

    auto no_token = ask(http::verb::get, "/connects/c1/slack-app", "", "c@x.test");
    auto v = body_of(no_token);
    EXPECT_EQ(v.at("state"), "no_config_token");
    EXPECT_EQ(v.at("appId"), "AB");
    EXPECT_TRUE(v.at("links").is_object());
    EXPECT_EQ(v.at("settings"), nullptr);

    auto ok = body_of(ask(http::verb::get, "/connects/c1/slack-app", "", "b@x.test"));
    EXPECT_EQ(ok.at("state"), "ok");
    EXPECT_EQ(ok.at("settings").at("name"), "bee");
    EXPECT_EQ(bj::serialize(ok.at("groups")), groups);

    slack.queue("apps.manifest.export", SlackAnswer::error("app_not_found"));
    auto refused = body_of(ask(http::verb::get, "/connects/c1/slack-app", "", "b@x.test"));
    EXPECT_EQ(refused.at("state"), "error");
    EXPECT_EQ(refused.at("error"), "Slack 找不到这个 app；配置 token 可能属于别的工作区");
    EXPECT_EQ(slack.calls("bots.info").size(), 1u) << "the app id is remembered";
}

// ---- people and identities, with running connects

bj::object member(std::string id, std::string email, std::string real_name, bj::object extra = {}) {
    bj::object profile{{"email", email}};
    if (!real_name.empty()) profile.emplace("real_name", real_name);
    bj::object m{{"id", id}, {"profile", profile}};
    for (auto& [k, v] : extra) m[k] = v;
    return m;
}

TEST_F(SlackAdmin, PeopleOfTheConnectedWorkspacesOncePerEmailMembersFirst) {
    slack.auth(bot_token("c1"), bj::object{{"team", "Acme"}, {"team_id", "T1"}, {"user_id", "UB1"}});
    slack.auth(bot_token("c2"), bj::object{{"team", "Beta"}, {"team_id", "T2"}, {"user_id", "UB2"}});
    auto with_image = [](bj::object m) {
        m["profile"].as_object()["image_72"] = "https://i/72";
        return m;
    };
    slack.members(bot_token("c1"),
                  {with_image(member("U1", "Zed@X.test", "Zed")), member("U2", "bot@x.test", "Bot", {{"is_bot", true}}),
                   member("USLACKBOT", "slackbot@x.test", "Slackbot"), member("U3", "gone@x.test", "Gone", {{"deleted", true}}),
                   member("U4", "", "No Mail"), member("U5", "g@x.test", "Guest", {{"is_restricted", true}}),
                   member("U6", "anon@x.test", "")});
    slack.members(bot_token("c2"), {member("V1", "zed@x.test", "Zed Two"), member("V2", "amy@y.test", "", {{"name", "amy"}}),
                                    member("V3", "b@y.test", "b guest", {{"is_ultra_restricted", true}})});
    start(true, nullptr, true);
    ASSERT_TRUE(until([&] { return connections->chat("c1") && connections->chat("c2"); }));
    auto a = ask(http::verb::get, "/slack/people");
    ASSERT_EQ(a.status(), 200u) << a.head.body();
    auto expected = bj::parse(R"({"people":[
        {"email":"zed@x.test","name":"Zed","image":"https://i/72","guest":false,"team":"Acme"},
        {"email":"amy@y.test","name":"amy","image":null,"guest":false,"team":"Beta"},
        {"email":"anon@x.test","name":"anon@x.test","image":null,"guest":false,"team":"Acme"},
        {"email":"g@x.test","name":"Guest","image":null,"guest":true,"team":"Acme"},
        {"email":"b@y.test","name":"b guest","image":null,"guest":true,"team":"Beta"}],"errors":[]})");
    EXPECT_EQ(body_of(a), expected);
    EXPECT_EQ(slack.calls("users.list").front().field("limit"), "200");
}

TEST_F(SlackAdmin, AFailingPageKeepsWhatCameBeforeAndNamesTheConnect) {
    // The bots' names as stored: the connections follower, which may keep the identities before
    // the list is asked for, leaves the connects' names as they are.
    slack.auth(bot_token("c1"), bj::object{{"team", "Acme"}, {"team_id", "T1"}, {"user_id", "UB1"}, {"user", "one"}});
    slack.auth(bot_token("c2"), bj::object{{"team", "Beta"}, {"team_id", "T2"}, {"user_id", "UB2"}, {"user", "two"}});
    std::vector<bj::object> many;
    for (int i = 0; i < 250; ++i) many.push_back(member("U" + std::to_string(i), fmt::format("p{:03}@x.test", i), ""));
    slack.members(bot_token("c1"), many, 2);
    slack.members(bot_token("c2"), {member("V1", "v@y.test", "Vee")});
    start(true, nullptr, true);
    ASSERT_TRUE(until([&] { return connections->chat("c1") && connections->chat("c2"); }));
    auto a = ask(http::verb::get, "/slack/people");
    ASSERT_EQ(a.status(), 200u) << a.head.body();
    auto v = body_of(a);
    EXPECT_EQ(v.at("people").as_array().size(), 201u);
    EXPECT_EQ(v.at("errors"), bj::array{"one：slack users.list: fatal_error"});
    auto pages = slack.calls("users.list");
    ASSERT_GE(pages.size(), 2u);
    EXPECT_EQ(pages[1].field("cursor"), "200");
}

ino_t inode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}

// Pages are taken apart without a document: a repeated key counts with its later value, "ok"
// may come last, and members of any other shape count for nothing, as the whole document read
// leniently would have it.
TEST(SlackPeopleList, PagesAreReadAsTheirWholeDocumentWouldBe) {
    slack::PeopleList list;
    std::string cursor = "old";
    ASSERT_TRUE(list.read_page(R"({"members":[
        {"id":"U1","name":"zed","real_name":"Zed Real","profile":{"real_name":"","email":"Zed@X.TEST","image_72":""}},
        {"id":"U2","is_bot":false,"is_bot":true,"profile":{"email":"bot@x.test"}},
        {"id":"USLACKBOT","profile":{"email":"slackbot@x.test"}},
        {"id":"U3","deleted":"yes","is_restricted":1,"profile":{"email":"odd@x.test","image_72":7}},
        {"id":"U4","profile":{"email":"first@x.test","real_name":"First"},"profile":{"email":"later@x.test"}},
        {"id":"U5","is_ultra_restricted":true,"profile":{"email":42}},
        {"id":"U6","is_ultra_restricted":true,"name":"g","profile":{"email":"g@x.test"}},
        "a text", 7, null, [1,2]],
        "response_metadata":{"next_cursor":"c2"},"ok":true})",
                               0, cursor));
    EXPECT_EQ(cursor, "c2");
    // The second page of another team: an address already seen is not listed again.
    ASSERT_TRUE(list.read_page(R"({"ok":true,"members":[{"profile":{"email":"ZED@x.test","real_name":"Again"}},
        {"profile":{"email":"amy@y.test","real_name":"amy \"q\""}}],"response_metadata":{"next_cursor":5}})",
                               1, cursor));
    EXPECT_EQ(cursor, "");
    auto answer = bj::parse(list.answer({std::string("Acme"), std::nullopt}, {"c9：slack users.list: fatal_error"}));
    // Byte order: "Zed" before "amy".
    auto expected = bj::parse(R"({"people":[
        {"email":"zed@x.test","name":"Zed Real","image":"","guest":false,"team":"Acme"},
        {"email":"amy@y.test","name":"amy \"q\"","image":null,"guest":false,"team":null},
        {"email":"later@x.test","name":"later@x.test","image":null,"guest":false,"team":"Acme"},
        {"email":"odd@x.test","name":"odd@x.test","image":null,"guest":false,"team":"Acme"},
        {"email":"g@x.test","name":"g","image":null,"guest":true,"team":"Acme"}],
        "errors":["c9：slack users.list: fatal_error"]})");
    EXPECT_EQ(answer, expected);
}

// Whatever is not an answer of success keeps nothing of itself and leaves the cursor alone, so
// that the call can tell what went wrong from the whole document.
TEST(SlackPeopleList, AnythingButSuccessKeepsNothing) {
    const std::string member = R"({"profile":{"email":"a@x.test"}})";
    const std::string deep = R"({"ok":true,"members":[)" + member + R"(],"x":)" + std::string(200, '[') +
                             std::string(200, ']') + "}";
    for (const std::string& body :
         {std::string(R"({"ok":false,"error":"fatal_error","members":[)") + member + "]}",
          R"({"members":[)" + member + "]}", R"({"ok":"true","members":[)" + member + "]}",
          R"({"ok":true,"members":[)" + member + "]} trailing", R"({"ok":true,"members":[)" + member + ",]}",
          std::string(R"([{"ok":true}])"), std::string("not json"), std::string(), deep,
          std::string(R"({"ok":true,"members":[{"profile":{"email":"a@x.test)") + "\xff" + R"("}}]})"}) {
        slack::PeopleList list;
        std::string cursor = "kept";
        EXPECT_FALSE(list.read_page(body, 0, cursor)) << body;
        EXPECT_EQ(cursor, "kept") << body;
        EXPECT_EQ(bj::parse(list.answer({std::nullopt}, {})), bj::parse(R"({"people":[],"errors":[]})")) << body;
    }
}

// A page is taken or refused as the strict reading of its whole text would have it, whether the
// single quick scan or that reading decides: escapes in keys and texts, numbers at and past the
// ends of what a double holds, nesting at the limit and past it, and ill-formed UTF-8.
TEST(SlackPeopleList, EdgesOfTheTextAreReadAsTheStrictReaderReadsThem) {
    const std::string member = R"({"profile":{"email":"a@x.test"}})";
    auto page = [&](std::string extra) { return R"({"ok":true,"members":[)" + member + "]," + extra + "}"; };
    const std::string one = R"({"people":[{"email":"a@x.test","name":"a@x.test","image":null,"guest":false,"team":null}],"errors":[]})";
    const std::string none = R"({"people":[],"errors":[]})";
    struct Case {
        std::string body;
        bool taken;
        std::string answer;
        std::string cursor;
    };
    const std::vector<Case> cases = {
        {R"({"o\u006b":true,"members":[{"i\u0064":"U\u0031","na\u006de":"x","profile":{"em\u0061il":"B\u0040x.test",)"
         R"("real_name":"R\u00e9al \ud83d\ude00 \"q\""}}],"response_metadata":{"next_cursor":"n\u0031"}})",
         true,
         R"({"people":[{"email":"b@x.test","name":"Réal 😀 \"q\"","image":null,"guest":false,"team":null}],"errors":[]})",
         "n1"},
        {R"({"ok":true,"members":[{"id":"USLACK\u0042OT","profile":{"email":"a@x.test"}}]})", true, none, ""},
        {page(R"("x":1e-99999999999)"), true, one, ""},
        {page(R"("x":0e99999999999)"), true, one, ""},
        {page(R"("x":-1.7976931348623157e308)"), true, one, ""},
        {page(R"("x":1.8e308)"), false, none, "kept"},
        {page(R"("x":1e400)"), false, none, "kept"},
        {page(R"("x":)" + std::string(126, '[') + std::string(126, ']')), true, one, ""},
        {page(R"("x":)" + std::string(127, '[') + std::string(127, ']')), false, none, "kept"},
        {page("\"x\":\"\xED\xA0\x80\""), false, none, "kept"},
        {page("\"x\":\"\xC0\xAF\""), false, none, "kept"},
        {page(R"("x":"\ud800")"), false, none, "kept"},
        {page(R"("x":"\udc00\ud800")"), false, none, "kept"},
        {"\xEF\xBB\xBF" + page(R"("x":1)"), false, none, "kept"},
        {page(R"("x":1)") + " \r\n\t", true, one, ""},
    };
    for (const auto& c : cases) {
        slack::PeopleList list;
        std::string cursor = "kept";
        EXPECT_EQ(list.read_page(c.body, 0, cursor), c.taken) << c.body;
        EXPECT_EQ(cursor, c.cursor) << c.body;
        EXPECT_EQ(bj::parse(list.answer({std::nullopt}, {})), bj::parse(c.answer)) << c.body;
    }
}

TEST_F(SlackAdmin, RunningConnectsIdentitiesAreKeptOnceAndOnlyWhenTheyDiffer) {
    // c1 matches what is stored but for its name; c2 matches exactly.
    slack.auth(bot_token("c1"), bj::object{{"team", "Acme"}, {"team_id", "T1"}, {"user_id", "UB1"}, {"user", "renamed"}});
    slack.auth(bot_token("c2"), bj::object{{"team", "Beta"}, {"team_id", "T2"}, {"user_id", "UB2"}, {"user", "two"}});
    ASSERT_NO_FATAL_FAILURE(start_connected());
    const auto before = saved();
    api->workings().features.slack_admin->keep_slack_identities();
    auto after = saved();
    EXPECT_EQ(saved_connect(after, "c1")->at("slack").at("botName"), "renamed");
    EXPECT_EQ(saved_connect(after, "c2")->at("slack"), saved_connect(before, "c2")->at("slack"));
    const auto written = inode_of(dir / "config.json");
    const auto text = config_text();
    api->workings().features.slack_admin->keep_slack_identities();
    EXPECT_EQ(inode_of(dir / "config.json"), written);
    EXPECT_EQ(config_text(), text);
}


// A bot that Slack names with nothing (no "user", no image) is stored once: the configuration
// reads an empty name back as none, and that must count as the same identity.
TEST_F(SlackAdmin, AnIdentityWithoutANameOrImageIsKeptOnceAndThenLeftAlone) {
    slack.auth(bot_token("c1"), bj::object{{"team", "Acme"}, {"team_id", "T1"}, {"user_id", "UB1"}});
    slack.auth(bot_token("c2"), bj::object{{"team", "Beta"}, {"team_id", "T2"}, {"user_id", "UB2"}, {"user", "two"}});
    ASSERT_NO_FATAL_FAILURE(start_connected());
    api->workings().features.slack_admin->keep_slack_identities();
    EXPECT_EQ(saved_connect(saved(), "c1")->at("slack").at("botName"), "");
    const auto written = inode_of(dir / "config.json");
    const auto text = config_text();
    api->workings().features.slack_admin->keep_slack_identities();
    EXPECT_EQ(inode_of(dir / "config.json"), written);
    EXPECT_EQ(config_text(), text);
}

// The bot's name comes from "users.info" when Slack answers it and from "auth.test" when it does
// not; only a failing "auth.test" fails the refresh, and neither fails the reconnect.
TEST_F(SlackAdmin, AReconnectAnswersOkWhateverTheIdentityRefreshGives) {
    slack.auth(bot_token("c1"), bj::object{{"team", "Acme"}, {"team_id", "T1"}, {"user_id", "UB1"}, {"user", "one"}});
    slack.person("UB1", bj::object{{"id", "UB1"}, {"real_name", "Shown One"}});
    start(true, nullptr, true);
    ASSERT_TRUE(until([&] {
        return connections->state(settings->config()->connects[0]).kind == connections::ConnectState::Kind::connected;
    }));
    auto surface = connections->chat("c1");
    ASSERT_TRUE(surface);
    EXPECT_EQ(surface->bot_name(), "Shown One");
    testing::LogCapture log;

    // c1's own calls of a method: c2 runs on the same fake.
    auto of_c1 = [&](std::string_view method) {
        std::vector<std::string> users;
        for (const auto& call : slack.calls(method))
            if (call.token == bot_token("c1")) users.push_back(call.field("user"));
        return users;
    };
    // Both connects were started before the admin API was made: the queued failure is c1's.
    slack.queue("users.info", SlackAnswer::error("user_not_found"));
    const auto auths = of_c1("auth.test").size();
    auto a = ask(http::verb::post, "/connects/c1/reconnect");
    EXPECT_EQ(a.status(), 200u);
    EXPECT_EQ(body_of(a), bj::parse(R"({"ok":true})"));
    EXPECT_EQ(of_c1("auth.test").size(), auths + 1);
    EXPECT_EQ(of_c1("users.info").back(), "UB1");
    EXPECT_EQ(connections->chat("c1"), surface);
    EXPECT_EQ(surface->bot_name(), "one");
    EXPECT_FALSE(log.contains("slack identity refresh failed"));

    slack.queue("auth.test", SlackAnswer::error("invalid_auth"));
    a = ask(http::verb::post, "/connects/c1/reconnect");
    EXPECT_EQ(a.status(), 200u);
    EXPECT_EQ(body_of(a), bj::parse(R"({"ok":true})"));
    EXPECT_TRUE(log.contains("slack identity refresh failed connect=c1 error=")) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("invalid_auth"));
    EXPECT_EQ(surface->bot_name(), "one");

    // A connect that does not run (c3 has no tokens) and one that is not configured.
    log.clear();
    for (std::string id : {"c3", "nope"}) {
        a = ask(http::verb::post, "/connects/" + id + "/reconnect");
        EXPECT_EQ(a.status(), 200u) << id;
        EXPECT_EQ(body_of(a), bj::parse(R"({"ok":true})")) << id;
    }
    EXPECT_FALSE(log.contains("slack identity refresh failed"));
}

}  // namespace
}  // namespace orvane::admin
