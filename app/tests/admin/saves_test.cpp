// The admin page's configuration saves through the admin API's request entry: the one save path
// and the profile and connect edit routes, over a real settings holder and store.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "admin/admin.hpp"
#include "config.hpp"
#include "profile_check.hpp"
#include "asio_test.hpp"
#include "log_capture.hpp"
#include "settings.hpp"
#include "store.hpp"
#include "temp_dir.hpp"

namespace orvane::admin {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace http = boost::beast::http;

constexpr std::string_view kConfig = R"({
  "connects": [
    {"id": "c1", "slack": {"botName": "小助手", "team": {"id": "T1", "name": "Acme"}}, "bind": {"runtime": "claude"}},
    {"id": "c2", "bind": {"runtime": "codex"}, "createdBy": {"id": "b@x.test", "name": "B"}}
  ],
  "profiles": [
    {"id": "p", "runtime": "claude", "access": {"kind": "subscription"}, "home": "homes/p"},
    {"id": "k", "runtime": "codex", "access": {"kind": "env", "key": "kept"}, "home": "homes/k"}
  ]
})";

class Saves : public testing::InTempDir, protected testing::Loop {
protected:
    void SetUp() override {
        put(dir / "config.json", kConfig);
        auto settings = settings::Settings::open(dir / "config.json", dir);
        ASSERT_TRUE(settings) << settings.error().full();
        auto store = store::Store::open((dir / "tovik.db").string());
        ASSERT_TRUE(store) << store.error().full();
        AdminWiring parts;
        parts.settings = *settings;
        parts.store = *store;
        parts.pool = &pool;
        parts.check = [this](config::Profile p) { return checked(std::move(p)); };
        api = AdminApi::create(io.get_executor(), std::move(parts));
    }
    void TearDown() override {
        run(api->shutdown());
        pool.join();
    }

    asio::awaitable<profile_check::ProfileCheck> checked(config::Profile p) {
        checks_run.push_back(p.id);
        co_return profile_check::ProfileCheck::make("login", "", std::nullopt);
    }

    Answer ask(http::verb method, std::string target, std::string body, std::string role = "member") {
        handoff::Request r{method, "/admin/api" + target, 11};
        r.body() = std::move(body);
        r.prepare_payload();
        access::Viewer who{.email = "a@x.test", .name = "Ann", .role = std::move(role)};
        return run(api->handle(std::move(r), who));
    }
    std::string config_text() const {
        std::ifstream in(dir / "config.json");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bj::value saved() const { return bj::parse(config_text()); }
    static std::string error_of(const Answer& a) { return std::string(bj::parse(a.head.body()).at("error").as_string()); }
    std::size_t changes_logged() const {
        std::size_t n = 0;
        for (const auto& l : log.lines()) n += l.find("config changed from the admin page") != std::string::npos;
        return n;
    }
    const bj::object* profile(std::string_view id) const {
        static bj::value doc;
        doc = saved();
        for (const auto& p : doc.at("profiles").as_array())
            if (p.at("id").as_string() == id) return &p.as_object();
        return nullptr;
    }

    testing::LogCapture log;
    asio::thread_pool pool{1};
    std::shared_ptr<AdminApi> api;
    std::vector<std::string> checks_run;
};

TEST_F(Saves, RefusedEditsAnswer400AndLeaveTheFileAsItWas) {
    struct Case {
        http::verb method;
        std::string target;
        std::string body;
        std::string error;
        unsigned status = 400;
    } cases[] = {
        {http::verb::put, "/profiles/p", R"({"env":{"1X":"v"}})", "invalid environment variable name 1X"},
        {http::verb::put, "/profiles/p", R"({"env":{"OK":"v","A-B":"v"}})", "invalid environment variable name A-B"},
        {http::verb::put, "/profiles/p", R"({"runtime":"codex"})", "它是最后一个 claude 的 Profile，小助手 还要用它运行"},
        {http::verb::delete_, "/profiles/k", "", "它是最后一个 codex 的 Profile，c2 还要用它运行"},
        {http::verb::put, "/profiles/p", R"({"home":"../x"})",
         "home ../x must be a relative path under homes/ without .. components"},
        {http::verb::put, "/profiles/p", R"({"home":"/etc"})",
         "home /etc must be a relative path under homes/ without .. components"},
        {http::verb::delete_, "/profiles/nope", "", "unknown profile nope"},
        {http::verb::delete_, "/connects/nope", "", "unknown connect nope"},
        {http::verb::put, "/connects/c9", "{}", "runtime is required"},
        {http::verb::put, "/connects/c9", R"({"bind":{"runtime":"gpt"}})", "unknown runtime gpt"},
        {http::verb::put, "/connects/c1", R"({"owner":{"id":"a b@x.io"}})", "所属用户要写成邮箱"},
        {http::verb::put, "/connects/c1", R"({"owner":{"id":"a@x.test"}})",
         "只有 workspace 的 owner、管理员或者当前所属用户能改所属用户"},
        // The configuration's own checks.
        {http::verb::put, "/profiles/P", "{}", R"(profile id "P": use lowercase letters, digits and dashes)"},
        {http::verb::put, "/profiles/" + std::string(65, 'p'), "{}", "profile id is longer than 64 characters"},
        {http::verb::put, "/connects/" + std::string(2'000, 'c'), R"({"bind":{"runtime":"claude"}})",
         "connect id is longer than 64 characters"},
        {http::verb::put, "/profiles/p", "[1", "invalid JSON"},
        {http::verb::put, "/connects/c1", std::string(1'000'001, ' '), "request too large", 413},
    };
    const auto before = config_text();
    for (const auto& c : cases) {
        auto a = ask(c.method, c.target, c.body);
        EXPECT_EQ(a.status(), c.status) << c.target << " " << c.body.substr(0, 40);
        EXPECT_EQ(error_of(a), c.error) << c.target << " " << c.body.substr(0, 40);
        EXPECT_EQ(config_text(), before) << c.target << " " << c.body.substr(0, 40);
    }
    EXPECT_EQ(changes_logged(), 0u);
    EXPECT_TRUE(checks_run.empty());
}

TEST_F(Saves, AProfileSaveLogsWhatAndWhoAnswersTheOverviewAndChecksTheProfile) {
    auto a = ask(http::verb::put, "/profiles/p", R"({"env":{"K":"v","L":"w"},"models":[" a ","a",""]})");
    ASSERT_EQ(a.status(), 200u) << a.head.body();
    auto overview = bj::parse(a.head.body());
    EXPECT_TRUE(overview.as_object().contains("profiles")) << a.head.body();
    bool logged = false;
    for (const auto& l : log.lines())
        logged |= l == R"(info config changed from the admin page what="profile p" by=a@x.test)";
    EXPECT_TRUE(logged);
    EXPECT_EQ(changes_logged(), 1u);
    EXPECT_TRUE(until([&] { return checks_run == std::vector<std::string>{"p"}; }));
    EXPECT_EQ(bj::serialize(profile("p")->at("models")), R"(["a"])");

    ASSERT_EQ(ask(http::verb::put, "/profiles/p", R"({"env":{"K":null,"L":3},"backgroundOnMessage":false})").status(),
              200u);
    EXPECT_EQ(bj::serialize(profile("p")->at("env")), R"({"L":"w"})");
    EXPECT_EQ(profile("p")->at("backgroundOnMessage"), false);
    ASSERT_EQ(ask(http::verb::put, "/profiles/p", R"({"backgroundOnMessage":true})").status(), 200u);
    EXPECT_FALSE(profile("p")->contains("backgroundOnMessage"));

    bj::array many;
    for (int i = 0; i < 250; ++i) many.emplace_back("m" + std::to_string(i));
    ASSERT_EQ(ask(http::verb::put, "/profiles/p", bj::serialize(bj::object{{"models", many}})).status(), 200u);
    EXPECT_EQ(profile("p")->at("models").as_array().size(), 200u);
    EXPECT_EQ(profile("p")->at("models").as_array().back(), "m199");
}

TEST_F(Saves, AnotherAccessKindWithoutAKeyDropsTheKey) {
    ASSERT_EQ(ask(http::verb::put, "/profiles/k", R"({"access":{"kind":"env"}})").status(), 200u);
    EXPECT_EQ(profile("k")->at("access").at("key"), "kept");
    auto a = ask(http::verb::put, "/profiles/k", R"({"access":{"kind":"subscription"}})");
    ASSERT_EQ(a.status(), 200u) << a.head.body();
    EXPECT_FALSE(profile("k")->at("access").as_object().contains("key"));
}

TEST_F(Saves, AChangeTheParserRefusesIsA400WithItsTextAndNothingLogged) {
    const auto before = config_text();
    auto twice = [](config::RawConfig& raw) -> Status {
        raw.profiles->push_back(raw.profiles->front());
        return {};
    };
    auto saved = run(save(api->workings().shown(), access::Viewer{.email = "a@x.test"}, "profile p", twice));
    ASSERT_FALSE(saved);
    EXPECT_EQ(status_of(saved.error()), 400);
    EXPECT_EQ(saved.error().message(), "duplicate profile id p");
    EXPECT_EQ(config_text(), before);
    EXPECT_EQ(changes_logged(), 0u);
}

TEST_F(Saves, ConnectsAndDeletesGoThroughTheSamePath) {
    ASSERT_EQ(ask(http::verb::put, "/connects/c3", R"({"bind":{"runtime":"codex"}})").status(), 200u);
    auto a = ask(http::verb::put, "/connects/c1", R"({"owner":{"id":"B@X.test","name":"Bea"}})", "owner");
    ASSERT_EQ(a.status(), 200u) << a.head.body();
    ASSERT_EQ(ask(http::verb::delete_, "/connects/c3", "").status(), 200u);
    ASSERT_EQ(ask(http::verb::put, "/profiles/n", R"({"runtime":"claude","access":{"kind":"subscription"}})").status(),
              200u);
    ASSERT_EQ(ask(http::verb::delete_, "/profiles/n", "").status(), 200u);
    auto doc = saved();
    EXPECT_EQ(bj::serialize(doc.at("connects").at(0).at("createdBy")), R"({"id":"b@x.test","name":"Bea"})");
    EXPECT_EQ(doc.at("connects").as_array().size(), 2u);
    EXPECT_EQ(doc.at("profiles").as_array().size(), 2u);
    std::vector<std::string> whats;
    for (const auto& l : log.lines())
        if (l.find("config changed from the admin page") != std::string::npos) whats.push_back(l);
    ASSERT_EQ(whats.size(), 5u);
    EXPECT_NE(whats[0].find(R"(what="connect c3")"), std::string::npos) << whats[0];
    EXPECT_NE(whats[1].find(R"(what="connect c1")"), std::string::npos) << whats[1];
    EXPECT_NE(whats[2].find(R"(what="delete connect c3")"), std::string::npos) << whats[2];
    EXPECT_NE(whats[4].find(R"(what="delete profile n")"), std::string::npos) << whats[4];
}

TEST_F(Saves, TwentyProfilesSavedAtOnceAreAllKept) {
    std::vector<std::optional<Answer>> answers(20);
    for (int i = 0; i < 20; ++i) {
        handoff::Request r{http::verb::put, "/admin/api/profiles/n" + std::to_string(i), 11};
        r.body() = R"({"runtime":"claude","access":{"kind":"subscription"}})";
        r.prepare_payload();
        access::Viewer who{.email = "a@x.test", .role = "member"};
        asio::co_spawn(io, api->handle(std::move(r), who),
                       [&answers, i](std::exception_ptr, Answer a) { answers[i] = std::move(a); });
    }
    ASSERT_TRUE(until([&] { return std::ranges::all_of(answers, [](auto& a) { return a.has_value(); }); }));
    for (const auto& a : answers) EXPECT_EQ(a->status(), 200u) << a->head.body();
    EXPECT_EQ(saved().at("profiles").as_array().size(), 22u);
    EXPECT_EQ(changes_logged(), 20u);
}

}  // namespace
}  // namespace orvane::admin
