#include "machine_logins.hpp"

#include <boost/json/value.hpp>

#include "base/json.hpp"

extern char** environ;

namespace orvane::machine_logins {

Env process_env() {
    Env env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return env;
}

std::string home_of(const Env& env) {
    auto it = env.find("HOME");
    return it == env.end() ? std::string(".") : it->second;
}

std::filesystem::path codex_home(const Env& env) {
    auto it = env.find("CODEX_HOME");
    if (it != env.end() && !it->second.empty()) return it->second;
    return std::filesystem::path(home_of(env)) / ".codex";
}

std::filesystem::path claude_credentials_file(const Env& env) {
    return std::filesystem::path(home_of(env)) / ".claude" / ".credentials.json";
}

std::optional<std::pair<std::string, std::int64_t>> parse_claude_credentials(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto* oauth = parsed->get_object().if_contains("claudeAiOauth");
    if (!oauth || !oauth->is_object()) return std::nullopt;
    auto* token = oauth->get_object().if_contains("accessToken");
    if (!token || !token->is_string() || token->get_string().empty()) return std::nullopt;
    std::int64_t expiry = 0;
    // Only an integer that fits counts; a fraction, a larger number or another type states none.
    if (auto* at = oauth->get_object().if_contains("expiresAt"); at && at->is_int64()) expiry = at->get_int64();
    return std::pair{std::string(token->get_string()), expiry};
}

}  // namespace orvane::machine_logins
