// The profile check against loopback vendors and scripted status commands first on the
// environment's PATH (the real tools are checked in tests/e2e).
#include "profile_check.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <mutex>

#include "asio_test.hpp"
#include "claude_oauth.hpp"
#include "config.hpp"
#include "error_of.hpp"
#include "eventually.hpp"
#include "fake_anthropic.hpp"
#include "fake_http.hpp"
#include "process_run.hpp"
#include "temp_dir.hpp"

namespace orvane::profile_check {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using asio::awaitable;
using orvane::testing::error_of;
using orvane::testing::slurp;

// A status command: records its environment, then prints <name>.out and <name>.err, exits with
// <name>.code, or hangs when <name>.hang exists.
constexpr std::string_view kStatusCommand = R"(#!/bin/sh
here=$(dirname "$0")
name=$(basename "$0")
env > "$here/$name.env"
if [ -f "$here/$name.hang" ]; then echo $$ > "$here/$name.pid"; exec sleep 60; fi
[ -f "$here/$name.out" ] && cat "$here/$name.out"
[ -f "$here/$name.err" ] && cat "$here/$name.err" >&2
exit $(cat "$here/$name.code" 2>/dev/null || echo 0)
)";

// A keychain tool that only logs its arguments and finds nothing.
constexpr std::string_view kKeychain = "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls\"\nexit 44\n";

class ProfileCheckTest : public orvane::testing::InTempDir {
protected:
    void SetUp() override {
        for (const auto& d : {bin, home, keys, wrapper}) fs::create_directories(d);
        for (const char* name : {"claude", "codex"}) script(bin / name, kStatusCommand);
        script(keys / "security", kKeychain);
    }

    static void script(const fs::path& p, std::string_view body) {
        put(p, body);
        fs::permissions(p, fs::perms(0755));
    }
    // What the status command `name` does when run.
    void says(const std::string& name, std::string out, int code, std::string err = "") {
        put(bin / (name + ".out"), out);
        put(bin / (name + ".err"), err);
        put(bin / (name + ".code"), std::to_string(code));
    }
    // A variable of the environment the command `name` ran with.
    std::string ran_with(const std::string& name, const std::string& variable) {
        std::string env = slurp((bin / (name + ".env")).string());
        auto at = env.find("\n" + variable + "=");
        if (at == std::string::npos) at = env.rfind(variable + "=", 0) == 0 ? 0 : std::string::npos;
        if (at == std::string::npos) return "(unset)";
        at = env.find('=', at) + 1;
        return env.substr(at, env.find('\n', at) - at);
    }

    CheckInput input(AccessKind access, RuntimeKind runtime = RuntimeKind::claude, bool machine = false) {
        return CheckInput{.key = "the-key",
                          .home = home,
                          .environment = {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"HOME", (dir / "station").string()}},
                          .access = access,
                          .runtime = runtime,
                          .machine = machine};
    }

    Result<ProfileCheck> run(CheckInput in) {
        Result<ProfileCheck> out = fail("not run");
        claude_oauth::Renewals renewals(pool);
        Checker checker{pool, renewals, origins, keychain, limit};
        orvane::testing::run_async(io, [&](asio::io_context&) -> awaitable<void> {
            out = co_await check(checker, std::move(in));
        });
        return out;
    }

    fs::path bin = dir / "bin";
    fs::path home = dir / "home";
    fs::path keys = dir / "keys";
    fs::path wrapper = dir / "tmp";
    // One loop for the whole test, outliving the pool: a pool's task lets go of the loop's work
    // only after its answer was handed over.
    asio::io_context io;
    asio::thread_pool pool{2};
    fakes::FakeAnthropic anthropic{[](const fakes::Call&) { return fakes::Reply::text("unused"); }};
    origins::Origins origins = origins::Origins::at(anthropic.origin());
    no_keychain::Keychain keychain{.tool = keys / "security", .limit = std::chrono::seconds(5), .temp_dir = wrapper};
    std::chrono::milliseconds limit{20'000};
};

TEST(ProfileCheckRecord, IsWrittenWithItsKeysInOrderAndModelEffortsOnlyWhenGiven) {
    auto made = ProfileCheck::make("ok", "已登录", std::vector<std::string>{"a"});
    EXPECT_GT(made.checked_at, 0);
    made.checked_at = 5;
    EXPECT_EQ(bj::serialize(made.serialize()), R"({"state":"ok","detail":"已登录","models":["a"],"checkedAt":5})");
    made.model_efforts = ModelEfforts{{"codex", {{"m", {"low", "high"}}}}};
    EXPECT_EQ(bj::serialize(made.serialize()),
              R"({"modelEfforts":{"codex":{"m":["low","high"]}},"state":"ok","detail":"已登录","models":["a"],)"
              R"("checkedAt":5})");
    auto bare = ProfileCheck::make("login", "", std::nullopt);
    bare.checked_at = 1;
    EXPECT_EQ(bj::serialize(bare.serialize()), R"({"state":"login","detail":"","models":null,"checkedAt":1})");
}

TEST(ProfileCheckRecord, ReadsItsStoredFormsAndRefusesOthers) {
    auto full = ProfileCheck::read(bj::parse(
        R"({"extra":1,"modelEfforts":{"codex":{"m":["low"]}},"state":"ok","detail":"d","models":["m"],"checkedAt":7})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->model_efforts, (ModelEfforts{{"codex", {{"m", {"low"}}}}}));
    EXPECT_EQ(full->models, (std::vector<std::string>{"m"}));
    EXPECT_EQ(full->checked_at, 7);
    // Written back, it is the same record.
    EXPECT_EQ(ProfileCheck::read(full->serialize())->serialize(), full->serialize());

    auto array = ProfileCheck::read(bj::parse(R"([null,"login","no",null,3])"));
    ASSERT_TRUE(array);
    EXPECT_EQ(array->state, "login");
    EXPECT_FALSE(array->models);
    EXPECT_FALSE(array->model_efforts);

    for (std::string_view bad : {R"("ok")", "5", R"({"state":"ok","checkedAt":1})",
                                 R"({"state":"ok","detail":"d","checkedAt":"1"})",
                                 R"({"state":"ok","detail":"d","models":[1],"checkedAt":1})",
                                 R"({"state":"ok","detail":"d","modelEfforts":{"codex":[]},"checkedAt":1})",
                                 R"(["ok","d",null,1])"})
        EXPECT_FALSE(ProfileCheck::read(bj::parse(bad))) << bad;
}

TEST(ProfileCheckModels, AreTheTextIdsOfData) {
    EXPECT_EQ(model_ids(R"({"data":[{"id":"a"},{"id":7},{"x":1},{"id":"b"}]})").value(),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(model_ids(R"({"data":{}})").value().empty());
    EXPECT_TRUE(model_ids("{}").value().empty());
    EXPECT_FALSE(model_ids("<html>"));
}

TEST_F(ProfileCheckTest, CustomEnvironmentsCannotBeChecked) {
    auto got = run(input(AccessKind::env));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->state, "unknown");
    EXPECT_EQ(got->detail, "自定义环境变量，orvane 无法自动检查");
    EXPECT_FALSE(got->model_efforts);
    EXPECT_FALSE(got->models);
}

TEST_F(ProfileCheckTest, AnAnthropicKeyIsTriedOnTheModelList) {
    anthropic.set_models(401, {});
    auto refused = run(input(AccessKind::anthropic_api));
    ASSERT_TRUE(refused) << error_of(refused);
    EXPECT_EQ(refused->state, "failed");
    EXPECT_EQ(refused->detail, "Anthropic 拒绝了这个 key（401）");

    anthropic.set_models(200, {"m3", "m1", "m2"});
    auto ok = run(input(AccessKind::anthropic_api));
    ASSERT_TRUE(ok) << error_of(ok);
    EXPECT_EQ(ok->state, "ok");
    EXPECT_EQ(ok->detail, "可用，3 个模型");
    EXPECT_EQ(ok->models, (std::vector<std::string>{"m3", "m1", "m2"}));
    auto calls = anthropic.model_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().path, "/v1/models?limit=100");
    EXPECT_EQ(calls.back().api_key, "the-key");
}

TEST_F(ProfileCheckTest, AnOpencodeGoKeyNeedsItsUsageAndItsModels) {
    std::mutex mutex;
    unsigned usage = 200, models = 500;
    std::vector<std::string> seen;
    fakes::FakeHttp opencode([&](const fakes::Request& req) {
        std::lock_guard lock(mutex);
        seen.push_back(std::string(req.target()) + " " + std::string(req[boost::beast::http::field::authorization]));
        if (req.target() == "/zen/go/v1/usage") return fakes::Answer{fakes::FakeHttp::json(usage, "{}")};
        return fakes::Answer{fakes::FakeHttp::json(models, R"({"data":[{"id":"b"},{"id":"a"}]})")};
    });
    origins = origins::Origins::at(opencode.origin());

    auto no_models = run(input(AccessKind::opencode_go));
    ASSERT_TRUE(no_models) << error_of(no_models);
    EXPECT_EQ(no_models->state, "failed");
    EXPECT_EQ(no_models->detail, "读不到 OpenCode Go 的模型（500）");
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen, (std::vector<std::string>{"/zen/go/v1/usage Bearer the-key", "/zen/go/v1/models Bearer the-key"}));
        models = 200;
    }
    auto ok = run(input(AccessKind::opencode_go));
    ASSERT_TRUE(ok) << error_of(ok);
    EXPECT_EQ(ok->detail, "可用，2 个模型");
    EXPECT_EQ(ok->models, (std::vector<std::string>{"a", "b"}));
    {
        std::lock_guard lock(mutex);
        usage = 401;
    }
    EXPECT_EQ(run(input(AccessKind::opencode_go)).value().detail, "OpenCode Go 拒绝了这个 key（401）");
}

TEST_F(ProfileCheckTest, ARequestThatCannotBeMadeIsTheChecksError) {
    origins = origins::Origins::at("http://127.0.0.1:9");
    EXPECT_FALSE(run(input(AccessKind::anthropic_api)));
}

TEST_F(ProfileCheckTest, CodexSaysWhetherItIsLoggedIn) {
    struct Case {
        std::string out, err;
        int code;
        std::string state, detail;
    } cases[] = {
        {"", "Not logged in\n", 1, "login", "还没登录"},
        {"NOT LOGGED IN", "", 0, "login", "还没登录"},
        {"", "", 0, "ok", "已登录"},
        {"", "Logged in using ChatGPT\nmore\n", 0, "ok", "Logged in using ChatGPT"},
        // The tool warns about a home under a temporary folder before it tells the login.
        {"", "WARNING: proceeding, even though we could not create PATH aliases: Refusing\nLogged in using ChatGPT\n", 0,
         "ok", "Logged in using ChatGPT"},
        {"", "WARNING: proceeding\nNot logged in\n", 1, "login", "还没登录"},
        {"", "WARNING: proceeding\n", 0, "ok", "已登录"},
    };
    for (const auto& c : cases) {
        says("codex", c.out, c.code, c.err);
        auto got = run(input(AccessKind::subscription, RuntimeKind::codex));
        ASSERT_TRUE(got) << error_of(got);
        EXPECT_EQ(got->state, c.state) << c.out << c.err;
        EXPECT_EQ(got->detail, c.detail) << c.out << c.err;
    }
    EXPECT_EQ(ran_with("codex", "CODEX_HOME"), home.string());
    says("codex", "", 1, "boom\n");
    EXPECT_EQ(error_of(run(input(AccessKind::subscription, RuntimeKind::codex))), "Command failed: codex login status\nboom");
}

TEST_F(ProfileCheckTest, AMachineCodexProfileIsLinkedToTheMachinesLoginFirst) {
    says("codex", "", 0);
    auto in = input(AccessKind::subscription, RuntimeKind::codex, true);
    in.environment["CODEX_HOME"] = (dir / "machine-codex").string();
    ASSERT_TRUE(run(in));
    EXPECT_EQ(fs::read_symlink(home / "auth.json"), dir / "machine-codex" / "auth.json");

    fs::remove(home / "auth.json");
    fs::create_directory(home / "auth.json");
    EXPECT_FALSE(run(in)) << "the link's error is the check's";
}

TEST_F(ProfileCheckTest, ClaudeSaysWhetherItIsLoggedIn) {
    struct Case {
        std::string out;
        int code;
        std::string state, detail;
    } cases[] = {
        {R"(  {"loggedIn": false})", 1, "login", "还没登录"},
        {R"({"loggedIn": true})", 0, "ok", "已登录"},
        {R"({"loggedIn": true, "email": null, "subscriptionType": "max"})", 0, "ok", "已登录，max"},
        {R"({"loggedIn": true, "email": "a@b.c", "subscriptionType": ""})", 0, "ok", "已登录，a@b.c"},
    };
    for (const auto& c : cases) {
        says("claude", c.out, c.code);
        auto got = run(input(AccessKind::subscription));
        ASSERT_TRUE(got) << error_of(got);
        EXPECT_EQ(got->state, c.state) << c.out;
        EXPECT_EQ(got->detail, c.detail) << c.out;
    }
    EXPECT_EQ(ran_with("claude", "CLAUDE_CONFIG_DIR"), home.string());
    EXPECT_TRUE(ran_with("claude", "PATH").starts_with(no_keychain::wrapper_dir(keychain).string() + ":"))
        << "the profile's login stays in its file";

    says("claude", R"({"loggedIn": true})", 2, "bad\n");
    EXPECT_EQ(error_of(run(input(AccessKind::subscription))), "Command failed: claude auth status\nbad\n");
    says("claude", "", 1, "worse\n");
    EXPECT_EQ(error_of(run(input(AccessKind::subscription))), "Command failed: claude auth status\nworse\n");
}

TEST_F(ProfileCheckTest, AClaudeLoginsModelsAreListedWithItsOwnToken) {
    says("claude", R"({"loggedIn": true})", 0);
    anthropic.set_models(200, {"c1", "c2"});
    auto without = run(input(AccessKind::subscription));
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->models) << "no token, no list";
    EXPECT_NE(slurp((keys / "calls").string()).find("find-generic-password"), std::string::npos)
        << "a home without a login file looks in the keychain";

    put(keys / "calls", "");
    put(home / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"own-token"}})");
    auto with = run(input(AccessKind::subscription));
    ASSERT_TRUE(with);
    EXPECT_EQ(with->models, (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(anthropic.model_calls().back().authorization, "Bearer own-token");
    EXPECT_EQ(slurp((keys / "calls").string()), "") << "a home with a login file starts no keychain command";

    anthropic.set_models(401, {});
    auto refused = run(input(AccessKind::subscription));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->state, "ok") << "the list is best effort";
    EXPECT_FALSE(refused->models);
}

TEST_F(ProfileCheckTest, AMachineClaudeProfileRunsOnTheRenewedMachineLogin) {
    std::vector<std::string> bodies;
    std::mutex mutex;
    fakes::FakeHttp token([&](const fakes::Request& req) {
        std::lock_guard lock(mutex);
        bodies.push_back(req.body());
        return fakes::Answer{fakes::FakeHttp::json(200, R"({"access_token":"renewed","expires_in":3600})")};
    });
    origins.claude_token = token.origin() + "/v1/oauth/token";
    fs::create_directories(dir / "station" / ".claude");
    put(dir / "station" / ".claude" / ".credentials.json",
        R"({"claudeAiOauth":{"accessToken":"old","expiresAt":1,"refreshToken":"r1"}})");
    says("claude", R"({"loggedIn": true, "subscriptionType": "max"})", 0);
    anthropic.set_models(200, {"c1"});

    auto got = run(input(AccessKind::subscription, RuntimeKind::claude, true));
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_EQ(got->detail, "已登录，max");
    EXPECT_EQ(ran_with("claude", "CLAUDE_CODE_OAUTH_TOKEN"), "renewed");
    EXPECT_EQ(anthropic.model_calls().back().authorization, "Bearer renewed");
    EXPECT_EQ(bodies.size(), 1u);

    // Without a login the renewal's error is the check's.
    fs::remove(dir / "station" / ".claude" / ".credentials.json");
    EXPECT_TRUE(error_of(run(input(AccessKind::subscription, RuntimeKind::claude, true)))
                    .starts_with("没找到 Claude 登录凭据，请重新登录"));
}

TEST_F(ProfileCheckTest, AStatusCommandThatHangsIsKilledAtTheLimit) {
    put(bin / "claude.hang", "");
    limit = std::chrono::seconds(1);
    EXPECT_EQ(error_of(run(input(AccessKind::subscription))), "claude auth status timed out");
    // (A machine too busy to start the command within the limit leaves no pid to look for.)
    const std::string pid = slurp((bin / "claude.pid").string());
    if (!pid.empty()) {
        EXPECT_TRUE(orvane::testing::eventually([&] { return ::kill(std::stoi(pid), 0) != 0; })) << "the command is gone";
    }
}

TEST_F(ProfileCheckTest, TheStationsCheckTurnsAnErrorIntoAFailedResult) {
    says("codex", "", 1, "boom");
    config::Profile profile;
    profile.access = AccessKind::subscription;
    profile.runtime = RuntimeKind::codex;
    // The station's own environment is the one checked.
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    claude_oauth::Renewals renewals(pool);
    Checker checker{pool, renewals, origins, keychain, limit};
    ProfileCheck got;
    orvane::testing::run_async(io, [&](asio::io_context&) -> awaitable<void> {
        got = co_await check_profile(checker, profile, home);
    });
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(got.state, "failed");
    EXPECT_EQ(got.detail, "检查失败：Command failed: codex login status\nboom");
    EXPECT_FALSE(got.models);
}

}  // namespace
}  // namespace orvane::profile_check
