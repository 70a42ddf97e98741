// The login routes of configured profiles, with scripted login commands, and the rebinding of a
// single-session connect, through the admin API's request entry.
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "admin_routes_fixture.hpp"
#include "log_capture.hpp"
#include "login.hpp"

namespace orvane::admin {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kRoutesConfig = R"({
  "http": {"port": 0},
  "profiles": [
    {"id": "sub", "runtime": "claude", "access": {"kind": "subscription"}, "home": "homes/sub"},
    {"id": "cx", "runtime": "codex", "access": {"kind": "subscription"}, "home": "homes/cx"},
    {"id": "key", "access": {"kind": "anthropic-api", "key": "sk-1"}, "home": "homes/key"},
    {"id": "mach", "runtime": "claude", "access": {"kind": "subscription"}, "home": "homes/mach", "machine": true}
  ]
})";

// Claude Code waits for a code and ends when it has one; Codex shows its device code and waits.
constexpr std::string_view kRouteClaude =
    "#!/bin/sh\necho 'https://claude.ai/oauth/authorize?code=true&state=s Paste code here if prompted >'\nread code\n";
constexpr std::string_view kRouteCodex =
    "#!/bin/sh\necho 'Open https://auth.openai.com/codex/device and enter ABCD-EFGHI'\nread code\n";

class LoginRoutes : public testing::AdminRoutesFixture {
protected:
    void SetUp() override {
        AdminRoutesFixture::SetUp();
        run(api->shutdown());
        const auto data = config->data_dir;
        std::ofstream(data / "config.json") << kRoutesConfig;
        settings = testing::ok(settings::Settings::open(data / "config.json", data));
        fs::create_directories(data / "bin");
        for (auto [name, body] : {std::pair{"claude", kRouteClaude}, std::pair{"codex", kRouteCodex}}) {
            std::ofstream(data / "bin" / name) << body;
            ::chmod((data / "bin" / name).c_str(), 0755);
        }
        login::Options options;
        options.keychain.temp_dir = data / "tmp";
        logins = login::LoginManager::create(
            io.get_executor(), pool, data,
            {.claude = (data / "bin" / "claude").string(), .codex = (data / "bin" / "codex").string()}, options);
        AdminWiring parts;
        parts.settings = settings;
        parts.store = store;
        parts.hub = hub;
        parts.logins = logins;
        parts.pool = &pool;
        api = AdminApi::create(io.get_executor(), std::move(parts));
    }
    void TearDown() override {
        logins->stop_all();
        run(logins->shutdown(5s));
        AdminRoutesFixture::TearDown();
    }
    bool reaches(std::string_view id, login::LoginState state) {
        return until([&] {
            auto job = logins->get(id);
            return job && job->state == state;
        });
    }

    testing::LogCapture log;
    std::shared_ptr<login::LoginManager> logins;
};

TEST_F(LoginRoutes, LookupsAndRefusedStarts) {
    struct Case {
        std::string method, target;
        unsigned status;
        std::string answer;
    } cases[] = {
        {"GET", "/profiles/nope/login", 404, R"({"error":"unknown profile nope"})"},
        {"POST", "/profiles/nope/login", 404, R"({"error":"unknown profile nope"})"},
        {"POST", "/profiles/nope/login-code", 404, R"({"error":"unknown profile nope"})"},
        {"GET", "/profiles/sub/login", 200, R"({"job":null})"},
        {"POST", "/profiles/key/login", 400, R"({"error":"只有订阅账号需要登录"})"},
        {"POST", "/profiles/mach/login", 400, R"({"error":"这个 Profile 用的是这台机器自己的登录，要在机器上登录"})"},
        {"GET", "/logins", 404, R"({"error":"no route GET /logins"})"},
    };
    for (const auto& c : cases) {
        auto got = ask(c.method, c.target);
        EXPECT_EQ(got.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(got.json(), bj::parse(c.answer)) << c.method << " " << c.target;
    }
    EXPECT_FALSE(log.contains("login started from the admin page"));
    EXPECT_FALSE(logins->get("key"));
    EXPECT_FALSE(logins->get("mach"));
}

TEST_F(LoginRoutes, CodesReachTheLoginThatWaitsForOne) {
    auto started = ask("POST", "/profiles/sub/login");
    ASSERT_EQ(started.status, 200u) << started.body;
    EXPECT_EQ(started.json().at("job").at("profile"), "sub");
    EXPECT_TRUE(log.contains("login started from the admin page profile=sub by=a@x.test"));
    ASSERT_TRUE(reaches("sub", login::LoginState::needs_code));
    auto empty = ask("POST", "/profiles/sub/login-code", R"({"code":""})");
    EXPECT_EQ(empty.status, 400u);
    EXPECT_EQ(empty.error(), "授权码是空的");
    auto sent = ask("POST", "/profiles/sub/login-code", R"({"code":" abc "})");
    ASSERT_EQ(sent.status, 200u) << sent.body;
    EXPECT_EQ(sent.json().at("job").at("state"), "verifying");
    EXPECT_TRUE(reaches("sub", login::LoginState::done));
    EXPECT_EQ(ask("GET", "/profiles/sub/login").json().at("job").at("state"), "done");

    ASSERT_EQ(ask("POST", "/profiles/cx/login").status, 200u);
    ASSERT_TRUE(reaches("cx", login::LoginState::needs_approval));
    auto approval = ask("POST", "/profiles/cx/login-code", R"({"code":"abc"})");
    EXPECT_EQ(approval.status, 400u);
    EXPECT_EQ(approval.error(), "这个账号没有在等授权码");
    auto cancelled = ask("DELETE", "/profiles/cx/login");
    ASSERT_EQ(cancelled.status, 200u) << cancelled.body;
    EXPECT_EQ(cancelled.json().at("job").at("state"), "cancelled");
    EXPECT_EQ(cancelled.json().at("job").at("userCode"), "ABCD-EFGHI");
}

TEST_F(LoginRoutes, ASingleSessionConnectIsBoundToANewOrAGivenSession) {
    config->connects[0].mode = ConnectMode::single_session;
    auto fresh = ask("POST", "/connects/c1/session", R"({"session":"","title":"t"})");
    ASSERT_EQ(fresh.status, 200u) << fresh.body;
    const std::string key(fresh.json().at("session").as_string());
    EXPECT_TRUE(key.starts_with("c1:s-")) << key;
    EXPECT_TRUE(log.contains("single-session binding changed from the admin page connect=c1 session=" + key +
                             " by=a@x.test"));
    auto unknown = ask("POST", "/connects/c1/session", R"({"session":"c1:s-00000000"})");
    EXPECT_EQ(unknown.status, 400u);
    EXPECT_EQ(unknown.error(), "unknown session c1:s-00000000");
    auto again = ask("POST", "/connects/c1/session", bj::serialize(bj::object{{"session", key}}));
    EXPECT_EQ(again.status, 200u) << again.body;
    EXPECT_EQ(again.json().at("session").as_string(), key);
}

}  // namespace
}  // namespace orvane::admin
