#include "profiles.hpp"

#include "base/json.hpp"

namespace orvane::profiles {

std::vector<RuntimeKind> runtimes_of(AccessKind access, std::optional<RuntimeKind> runtime) {
    switch (access) {
        case AccessKind::opencode_go: return {RuntimeKind::claude, RuntimeKind::codex};
        case AccessKind::anthropic_api: return {RuntimeKind::claude};
        case AccessKind::subscription:
        case AccessKind::env: break;
    }
    if (runtime) return {*runtime};
    return {};
}

Env access_env(RuntimeKind runtime, AccessKind access, std::string_view key, std::optional<std::string_view> model) {
    Env env;
    std::string k(key);
    if (access == AccessKind::anthropic_api) {
        env.emplace("ANTHROPIC_API_KEY", k);
    } else if (access == AccessKind::opencode_go && runtime == RuntimeKind::codex) {
        env.emplace("OPENCODE_GO_KEY", k);
        env.emplace("OPENCODE_SESSION", "tovik-{route}");
    } else if (access == AccessKind::opencode_go) {
        std::string m(model.value_or("deepseek-flash"));
        env.emplace("ANTHROPIC_BASE_URL", std::string(kOpencodeGoBase));
        env.emplace("ANTHROPIC_API_KEY", k);
        env.emplace("ANTHROPIC_CUSTOM_HEADERS", "x-opencode-session: {route}");
        env.emplace("ANTHROPIC_DEFAULT_HAIKU_MODEL", m);
        env.emplace("ANTHROPIC_SMALL_FAST_MODEL", m);
        env.emplace("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    }
    return env;
}

std::map<std::string, std::string, std::less<>> codex_overrides(AccessKind access,
                                                                  std::optional<std::string_view> model) {
    std::map<std::string, std::string, std::less<>> o{
        {"features.apps", "false"},
        {"features.recommended_plugins", "false"},
    };
    if (access != AccessKind::opencode_go) return o;
    auto quoted = [](std::string_view s) {
        std::string out;
        json::append_string(out, s);
        return out;
    };
    o.emplace("model_provider", "\"opencode-go\"");
    if (model) o.emplace("model", quoted(*model));
    o.emplace("model_providers.opencode-go.name", "\"OpenCode Go\"");
    o.emplace("model_providers.opencode-go.base_url", quoted(std::string(kOpencodeGoBase) + "/v1"));
    o.emplace("model_providers.opencode-go.env_key", "\"OPENCODE_GO_KEY\"");
    o.emplace("model_providers.opencode-go.wire_api", "\"responses\"");
    o.emplace("model_providers.opencode-go.env_http_headers", "{\"x-opencode-session\"=\"OPENCODE_SESSION\"}");
    return o;
}

}  // namespace orvane::profiles
