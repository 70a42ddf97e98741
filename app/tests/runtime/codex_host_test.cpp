#include "runtime/codex_host.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "config.hpp"
#include "temp_dir.hpp"

namespace orvane::runtime::codex {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

config::Profile profile(std::string id = "p1") {
    config::Profile p;
    p.id = std::move(id);
    p.name = "Profile";
    p.access = AccessKind::subscription;
    p.runtimes = {RuntimeKind::codex};
    p.runtime = RuntimeKind::codex;
    p.home = "/homes/p1";
    p.envs["codex"] = {{"EXTRA", "1"}};
    return p;
}

TEST(CodexSignature, NamesHomeEnvironmentAndOverrides) {
    EXPECT_EQ(host_signature(profile()),
              R"(["/homes/p1",{"EXTRA":"1"},{"features.apps":"false","features.recommended_plugins":"false"}])");

    // What restarts the app-server, and what does not.
    auto base = host_signature(profile());
    auto changed = [&](auto edit) {
        auto p = profile();
        edit(p);
        return host_signature(p) != base;
    };
    EXPECT_TRUE(changed([](config::Profile& p) { p.home = "/homes/other"; }));
    EXPECT_TRUE(changed([](config::Profile& p) { p.envs["codex"]["EXTRA"] = "2"; }));
    EXPECT_TRUE(changed([](config::Profile& p) { p.access = AccessKind::opencode_go; }));
    EXPECT_FALSE(changed([](config::Profile& p) { p.name = "Renamed"; }));
    EXPECT_FALSE(changed([](config::Profile& p) { p.models = {"gpt-5"}; }));
    EXPECT_FALSE(changed([](config::Profile& p) { p.access = AccessKind::env; }));
    EXPECT_FALSE(changed([](config::Profile& p) { p.envs["claude"]["X"] = "y"; }));
}

TEST(CodexSignature, IsKeptAsADigest) {
    EXPECT_EQ(signature_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto p = profile();
    p.envs["codex"]["OPENAI_API_KEY"] = "sk-secret";
    std::string digest = signature_digest(host_signature(p));
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find("sk-secret"), std::string::npos);
}

class CodexLaunch : public testing::InTempDir {};

TEST_F(CodexLaunch, CommandLine) {
    auto launch = host_launch(profile(), "codex", {});
    EXPECT_EQ(launch.program, "codex");
    EXPECT_EQ(launch.args, (Args{"app-server", "-c", "features.apps=false", "-c", "features.recommended_plugins=false",
                                 "--listen", "stdio://"}));
    EXPECT_EQ(launch.cwd, "/homes/p1");
    EXPECT_EQ(launch.runtime, "codex");
    EXPECT_EQ(launch.label, "codex app-server p1");

    auto go = profile();
    go.access = AccessKind::opencode_go;
    auto args = host_launch(go, "codex", {}).args;
    // Every override, in key order, as -c key=value.
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[1], "-c");
    EXPECT_EQ(args[2], "features.apps=false");
    EXPECT_NE(std::find(args.begin(), args.end(), "model_provider=\"opencode-go\""), args.end());
    EXPECT_EQ(args[args.size() - 2], "--listen");
}

TEST_F(CodexLaunch, Environment) {
    auto p = profile("route-me");
    p.envs["codex"] = {{"OPENCODE_SESSION", "tovik-{route}-{route}"}, {"CODEX_HOME", "/elsewhere"}, {"PATH", "/mine"}};
    profiles::Env station{{"OPENAI_API_KEY", "station-key"}, {"CODEX_HOME", "/station"}, {"PATH", "/usr/bin"},
                          {"HOME", "/root"}};
    auto env = host_launch(p, "codex", station).env;
    EXPECT_FALSE(env.contains("OPENAI_API_KEY"));
    EXPECT_EQ(env.at("CODEX_HOME"), "/homes/p1");
    EXPECT_EQ(env.at("PATH"), "/mine");
    EXPECT_EQ(env.at("HOME"), "/root");
    EXPECT_EQ(env.at("OPENCODE_SESSION"), "tovik-route-me-route-me");

    p.envs["codex"] = {{"OPENAI_API_KEY", "profile-key"}};
    EXPECT_EQ(host_launch(p, "codex", station).env.at("OPENAI_API_KEY"), "profile-key");
}

TEST_F(CodexLaunch, CaBundle) {
    fs::path bundle = dir / "cert.pem";
    profiles::Env env{{"A", "1"}};
    with_ca_bundle(env, bundle);
    EXPECT_FALSE(env.contains("SSL_CERT_FILE")) << "no bundle there";
    put(bundle, "pem");
    with_ca_bundle(env, bundle);
    EXPECT_EQ(env.at("SSL_CERT_FILE"), bundle.string());
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "CODEX_CA_CERTIFICATE"}) {
        profiles::Env own{{name, "/own"}};
        with_ca_bundle(own, bundle);
        EXPECT_EQ(own.size(), 1u) << name;
    }
}

TEST_F(CodexLaunch, SkillsAreFoundSixLevelsDownAndEachDirectoryOnce) {
    fs::path skills = dir / "skills";
    fs::path deep = skills;
    for (int level = 1; level <= 7; ++level) {
        deep /= "d" + std::to_string(level);
        fs::create_directories(deep);
        put(deep / "SKILL.md", "x");
    }
    put(skills / "SKILL.md", "top");
    put(skills / "d1" / "README.md", "not a skill");
    fs::create_directory_symlink(skills, skills / "d1" / "loop");
    fs::create_symlink(dir / "missing", skills / "dangling");

    auto found = find_skills(skills);
    std::vector<std::string> rel;
    for (const auto& f : found) rel.push_back(fs::relative(f, skills).string());
    EXPECT_EQ(rel, (Args{"SKILL.md", "d1/SKILL.md", "d1/d2/SKILL.md", "d1/d2/d3/SKILL.md", "d1/d2/d3/d4/SKILL.md",
                         "d1/d2/d3/d4/d5/SKILL.md", "d1/d2/d3/d4/d5/d6/SKILL.md"}));

    auto off = host_skills_off(skills);
    ASSERT_EQ(off.size(), 7u);
    EXPECT_EQ(boost::json::serialize(off[0]),
              R"({"path":")" + (skills / "SKILL.md").string() + R"(","enabled":false})");
    EXPECT_TRUE(host_skills_off(dir / "none").empty());
}

}  // namespace
}  // namespace orvane::runtime::codex
