#include "profiles.hpp"

#include <gtest/gtest.h>

namespace orvane::profiles {
namespace {

using R = std::vector<RuntimeKind>;

TEST(Profiles, RuntimesOf) {
    EXPECT_EQ(runtimes_of(AccessKind::opencode_go, RuntimeKind::codex), (R{RuntimeKind::claude, RuntimeKind::codex}));
    EXPECT_EQ(runtimes_of(AccessKind::opencode_go, std::nullopt), (R{RuntimeKind::claude, RuntimeKind::codex}));
    EXPECT_EQ(runtimes_of(AccessKind::anthropic_api, RuntimeKind::codex), R{RuntimeKind::claude});
    EXPECT_EQ(runtimes_of(AccessKind::subscription, RuntimeKind::codex), R{RuntimeKind::codex});
    EXPECT_EQ(runtimes_of(AccessKind::env, RuntimeKind::claude), R{RuntimeKind::claude});
    EXPECT_TRUE(runtimes_of(AccessKind::subscription, std::nullopt).empty());
    EXPECT_TRUE(runtimes_of(AccessKind::env, std::nullopt).empty());
}

TEST(Profiles, AccessEnv) {
    auto claude = access_env(RuntimeKind::claude, AccessKind::opencode_go, "key", std::nullopt);
    EXPECT_EQ(claude, (Env{{"ANTHROPIC_API_KEY", "key"},
                           {"ANTHROPIC_BASE_URL", "https://opencode.ai/zen/go"},
                           {"ANTHROPIC_CUSTOM_HEADERS", "x-opencode-session: {route}"},
                           {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "deepseek-flash"},
                           {"ANTHROPIC_SMALL_FAST_MODEL", "deepseek-flash"},
                           {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}}));
    auto named = access_env(RuntimeKind::claude, AccessKind::opencode_go, "key", "glm");
    EXPECT_EQ(named.at("ANTHROPIC_DEFAULT_HAIKU_MODEL"), "glm");
    EXPECT_EQ(named.at("ANTHROPIC_SMALL_FAST_MODEL"), "glm");
    EXPECT_EQ(access_env(RuntimeKind::codex, AccessKind::opencode_go, "key", "glm"),
              (Env{{"OPENCODE_GO_KEY", "key"}, {"OPENCODE_SESSION", "tovik-{route}"}}));
    for (auto rt : {RuntimeKind::claude, RuntimeKind::codex}) {
        EXPECT_EQ(access_env(rt, AccessKind::anthropic_api, "k", "m"), (Env{{"ANTHROPIC_API_KEY", "k"}}));
        EXPECT_TRUE(access_env(rt, AccessKind::subscription, "k", "m").empty());
        EXPECT_TRUE(access_env(rt, AccessKind::env, "k", std::nullopt).empty());
    }
}

TEST(Profiles, CodexOverrides) {
    using O = std::map<std::string, std::string, std::less<>>;
    const O features{{"features.apps", "false"}, {"features.recommended_plugins", "false"}};
    EXPECT_EQ(codex_overrides(AccessKind::subscription, "gpt-5"), features);
    EXPECT_EQ(codex_overrides(AccessKind::env, std::nullopt), features);
    auto go = codex_overrides(AccessKind::opencode_go, std::nullopt);
    EXPECT_EQ(go.size(), 8u);
    EXPECT_EQ(go.count("model"), 0u);
    EXPECT_EQ(go.at("model_provider"), "\"opencode-go\"");
    EXPECT_EQ(go.at("model_providers.opencode-go.base_url"), "\"https://opencode.ai/zen/go/v1\"");
    EXPECT_EQ(go.at("model_providers.opencode-go.env_http_headers"), "{\"x-opencode-session\"=\"OPENCODE_SESSION\"}");
    auto quoted = codex_overrides(AccessKind::opencode_go, "a\"b");
    EXPECT_EQ(quoted.size(), 9u);
    EXPECT_EQ(quoted.at("model"), "\"a\\\"b\"");
}

}  // namespace
}  // namespace orvane::profiles
