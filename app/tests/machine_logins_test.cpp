// Where the agent tools keep their logins, the account behind a Codex login and the link of a
// profile's Codex home to the machine's login.
#include "machine_logins.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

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
    for (std::string_view broken : {"onepiece", "a.!!!.c", "a.bm90IGpzb24.c"}) {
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

}  // namespace
}  // namespace orvane::machine_logins
