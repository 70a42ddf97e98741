// Where the agent tools keep their logins, the account behind a Codex login and the link of a
// profile's Codex home to the machine's login.
#include "machine_logins.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <array>
#include <filesystem>
#include <fstream>

#include "asio_test.hpp"
#include "base/base64.hpp"
#include "temp_dir.hpp"

namespace orvane::machine_logins {
namespace {

namespace fs = std::filesystem;

// A web token whose payload is `claims`, in URL-safe base64 with the given padding.
std::string token(std::string_view claims, std::string_view padding = "") {
    std::string payload = base64::encode(claims);
    for (char& c : payload) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!payload.empty() && payload.back() == '=') payload.pop_back();
    return "eyJhbGciOiJub25lIn0." + payload + std::string(padding) + ".sig";
}

class MachineLoginFiles : public orvane::testing::InTempDir {
protected:
    void auth(std::string_view id_token) {
        put(dir / "auth.json", R"({"tokens":{"id_token":")" + std::string(id_token) + R"("}})");
    }
};

TEST(MachineEnv, PlacesFollowTheGivenEnvironment) {
    EXPECT_EQ(codex_auth_file({{"HOME", "/h"}}), fs::path("/h/.codex/auth.json"));
    EXPECT_EQ(codex_auth_file({{"HOME", "/h"}, {"CODEX_HOME", "/c"}}), fs::path("/c/auth.json"));
    EXPECT_EQ(codex_auth_file({{"CODEX_HOME", ""}}), fs::path("./.codex/auth.json"));
    const std::array<std::string_view, 2> out{"A", "MISSING"};
    EXPECT_EQ(machine_env({{"A", "1"}, {"B", "2"}}, out), (Env{{"B", "2"}}));
}

TEST_F(MachineLoginFiles, TheAccountComesFromTheIdentityTokensClaims) {
    struct Case {
        std::string claims;
        std::string padding;
        std::optional<std::string> email, plan;
    } cases[] = {
        {R"({"email":"a@b.c","https://api.openai.com/auth":{"chatgpt_plan_type":"plus"}})", "", "a@b.c", "plus"},
        {R"({"email":"a@b.c","https://api.openai.com/auth":{"chatgpt_plan_type":"plus"}})", "==", "a@b.c", "plus"},
        {R"({"https://api.openai.com/profile":{"email":"p@b.c"}})", "", "p@b.c", std::nullopt},
        // A top-level e-mail of another type hides the profile's.
        {R"({"email":7,"https://api.openai.com/profile":{"email":"p@b.c"}})", "", std::nullopt, std::nullopt},
        {R"({"https://api.openai.com/auth":{"chatgpt_plan_type":3}})", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auth(token(c.claims, c.padding));
        auto account = codex_account(dir);
        EXPECT_EQ(account.email, c.email) << c.claims << c.padding;
        EXPECT_EQ(account.plan, c.plan) << c.claims << c.padding;
    }
    // A token of two or four parts is no signed token, however readable its claims.
    const std::string two = token(R"({"email":"a@b.c"})").substr(0, token(R"({"email":"a@b.c"})").rfind('.'));
    const std::string four = token(R"({"email":"a@b.c"})") + ".x";
    for (std::string_view broken : {std::string_view("onepiece"), std::string_view("a.!!!.c"),
                                    std::string_view("a.bm90IGpzb24.c"), std::string_view(two), std::string_view(four)}) {
        auth(broken);
        auto account = codex_account(dir);
        EXPECT_FALSE(account.email || account.plan) << broken;
    }
    fs::remove(dir / "auth.json");
    EXPECT_FALSE(codex_account(dir).email);
}

TEST_F(MachineLoginFiles, AProfileHomeLinksToTheMachinesCodexLogin) {
    const Env env{{"CODEX_HOME", (dir / "machine").string()}};
    const fs::path profile = dir / "profiles" / "p";
    const fs::path target = dir / "machine" / "auth.json";

    ASSERT_TRUE(link_codex_auth(profile, env)) << "the login need not exist yet";
    EXPECT_EQ(fs::read_symlink(profile / "auth.json"), target);
    ASSERT_TRUE(link_codex_auth(profile, env)) << "twice";
    EXPECT_EQ(fs::read_symlink(profile / "auth.json"), target);

    fs::remove(profile / "auth.json");
    put(profile / "auth.json", "{}");
    ASSERT_TRUE(link_codex_auth(profile, env)) << "over a plain file";
    EXPECT_TRUE(fs::is_symlink(profile / "auth.json"));

    fs::remove(profile / "auth.json");
    fs::create_directory(profile / "auth.json");
    EXPECT_FALSE(link_codex_auth(profile, env)) << "a directory in the way";
    EXPECT_TRUE(fs::is_directory(profile / "auth.json"));
}

TEST(MachineSaid, NamesTheAccountAndItsPlan) {
    EXPECT_EQ(said("Codex", std::nullopt, "plus"), "Codex 已登录（Plus）");
    EXPECT_EQ(said("Claude Code", "a@b.c", "max"), "Claude Code 已登录 a@b.c（Max）");
    EXPECT_EQ(said("Codex", std::nullopt, std::nullopt), "Codex 已登录");
    EXPECT_EQ(capitalized(""), "");
    EXPECT_EQ(capitalized("ßig"), "SSig");
    EXPECT_EQ(capitalized("éte"), "Éte");
}

// The machine's logins with scripted status commands on the service's PATH, and a clock the
// test sets.
class MachineProbe : public orvane::testing::InTempDir {
protected:
    MachineProbe() {
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "home");
        env = {{"PATH", (dir / "bin").string()}, {"HOME", (dir / "home").string()}};
    }
    // A status command that counts its runs and prints `body`'s output.
    void tool(std::string name, std::string_view body) {
        auto path = dir / "bin" / name;
        std::ofstream(path) << "#!/bin/sh\necho run >> \"" << (dir / (name + ".runs")).string() << "\"\n" << body;
        ::chmod(path.c_str(), 0755);
    }
    std::size_t runs(std::string_view name) {
        std::ifstream in(dir / (std::string(name) + ".runs"));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
    std::shared_ptr<MachineLogins> service(QuotaReader quota = {}) {
        MachineOptions options;
        options.now = [this] { return now; };
        return MachineLogins::create(loop.io.get_executor(), pool, env, std::move(quota), options);
    }
    std::vector<MachineLogin> pass(MachineLogins& logins) {
        loop.run(logins.probe_machine_logins());
        return logins.get();
    }

    Env env;
    std::int64_t now = 1'700'000'000'000;
    orvane::testing::Loop loop;
    boost::asio::thread_pool pool{2};
};

TEST_F(MachineProbe, NeitherToolInstalled) {
    auto logins = service();
    // The first read finds nothing yet and starts the first pass.
    EXPECT_TRUE(logins->get().empty());
    ASSERT_TRUE(loop.until([&] { return logins->get().size() == 2u; }));
    auto list = logins->get();
    EXPECT_EQ(boost::json::serialize(list[0].serialize()),
              R"({"runtime":"claude","installed":false,"loggedIn":false,"email":null,"plan":null,"usable":false,"quota":null,"text":"没有装 Claude Code"})");
    EXPECT_EQ(list[1].text, "没有装 Codex");
    EXPECT_FALSE(list[1].installed || list[1].logged_in || list[1].usable || list[1].quota);
}

TEST_F(MachineProbe, LoginsAndTheirQuotas) {
    tool("claude", R"(echo '{"loggedIn":true,"email":"a@b.test","subscriptionType":"max"}')");
    tool("codex", "echo 'NOT LOGGED IN' >&2\nexit 1\n");
    std::vector<RuntimeKind> asked;
    auto quota = [&](RuntimeKind runtime, Env given) -> boost::asio::awaitable<std::optional<boost::json::value>> {
        asked.push_back(runtime);
        EXPECT_EQ(given, env);
        co_return boost::json::value(boost::json::object{{"state", "ok"}});
    };
    auto logins = service(quota);
    // Logged in, but its credentials are nowhere the station can read them.
    auto list = pass(*logins);
    EXPECT_EQ(list[0].text, "Claude Code 已登录 a@b.test（Max），登录在钥匙串里，station 读不到");
    EXPECT_TRUE(list[0].logged_in);
    EXPECT_FALSE(list[0].usable);
    EXPECT_EQ(list[1].text, "Codex 没有登录");
    EXPECT_TRUE(list[1].installed);
    EXPECT_TRUE(asked.empty());

    fs::create_directories(dir / "home" / ".claude");
    put(dir / "home" / ".claude" / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"t","expiresAt":1}})");
    now += 1;
    list = pass(*logins);
    EXPECT_EQ(list[0].text, "Claude Code 已登录 a@b.test（Max）");
    EXPECT_TRUE(list[0].usable);
    ASSERT_TRUE(list[0].quota);
    EXPECT_EQ(boost::json::serialize(*list[0].quota), R"({"state":"ok"})");
    EXPECT_EQ(asked, std::vector<RuntimeKind>{RuntimeKind::claude});
}

TEST_F(MachineProbe, CodexLoginWithOrWithoutItsFile) {
    tool("codex", "echo 'Logged in using ChatGPT' >&2\n");
    env["CODEX_HOME"] = (dir / "codex").string();
    auto logins = service();
    auto list = pass(*logins);
    EXPECT_EQ(list[1].text, "Codex 已登录，登录存在钥匙串里");
    EXPECT_FALSE(list[1].usable);
    fs::create_directories(dir / "codex");
    put(dir / "codex" / "auth.json",
        R"({"tokens":{"id_token":")" +
            token(R"({"email":"ann@example.test","https://api.openai.com/auth":{"chatgpt_plan_type":"plus"}})") +
            R"("}})");
    now += 1;
    list = pass(*logins);
    EXPECT_EQ(list[1].text, "Codex 已登录 ann@example.test（Plus）");
    EXPECT_TRUE(list[1].usable);
    EXPECT_EQ(list[1].email, "ann@example.test");
    EXPECT_EQ(list[1].plan, "plus");
}

TEST_F(MachineProbe, UnreadableClaudeStatus) {
    tool("claude", "echo 'not json'\n");
    auto list = pass(*service());
    EXPECT_EQ(list[0].text, "读不到 Claude Code 的登录");
    EXPECT_TRUE(list[0].installed);
    EXPECT_FALSE(list[0].logged_in);
}

TEST_F(MachineProbe, OnlyChangesWakeWatchersAndStaleListsAreProbedAgain) {
    tool("claude", R"(echo '{"loggedIn":false}')");
    auto logins = service();
    auto changes = logins->changes();
    pass(*logins);
    EXPECT_TRUE(changes.has_changed());
    changes.borrow_and_update();
    EXPECT_EQ(runs("claude"), 1u);
    // The same result again wakes nobody.
    pass(*logins);
    EXPECT_FALSE(changes.has_changed());
    EXPECT_EQ(runs("claude"), 2u);
    // Within 120 s of the last pass a read starts none; a second later it does.
    now += 120'000;
    EXPECT_EQ(logins->get().size(), 2u);
    loop.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(runs("claude"), 2u);
    now += 1'000;
    logins->get();
    EXPECT_TRUE(loop.until([&] { return runs("claude") == 3u; }));
    loop.run(logins->shutdown(std::chrono::seconds(10)));
}

TEST_F(MachineProbe, SlowStatusCommandsAreCutOff) {
    tool("claude", "/bin/sleep 30\n");
    MachineOptions options;
    options.status_limit = std::chrono::milliseconds(200);
    std::vector<std::string> args{"auth", "status"};
    auto ran = loop.run(run("claude", args, env, std::nullopt, options.status_limit));
    ASSERT_FALSE(ran) << ran->installed << ran->out << ran->err;
    EXPECT_EQ(ran.error().full(), "claude took too long");
    auto missing = loop.run(run("nothing-here", args, env, std::nullopt, options.status_limit));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->installed);
}

}  // namespace
}  // namespace orvane::machine_logins
