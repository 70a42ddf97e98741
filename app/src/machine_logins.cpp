#include "machine_logins.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/value.hpp>

#include <algorithm>
#include <cerrno>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "former.hpp"
#include "unicode.hpp"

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

Env machine_env(const Env& env, std::span<const std::string_view> leave_out) {
    Env out = env;
    for (auto name : leave_out)
        if (auto it = out.find(name); it != out.end()) out.erase(it);
    return out;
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

std::filesystem::path codex_auth_file(const Env& env) { return codex_home(env) / "auth.json"; }

std::filesystem::path claude_credentials_file(const Env& env) {
    return std::filesystem::path(home_of(env)) / ".claude" / ".credentials.json";
}

std::optional<std::pair<std::string, std::int64_t>> parse_claude_credentials(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::nullopt;
    return claude_access(*parsed);
}

std::optional<std::pair<std::string, std::int64_t>> claude_access(const boost::json::value& doc) {
    auto* parsed = &doc;
    if (!parsed->is_object()) return std::nullopt;
    auto* oauth = parsed->get_object().if_contains("claudeAiOauth");
    if (!oauth || !oauth->is_object()) return std::nullopt;
    auto* token = oauth->get_object().if_contains("accessToken");
    if (!token || !token->is_string() || token->get_string().empty()) return std::nullopt;
    std::int64_t expiry = 0;
    // Only an integer that fits counts; a fraction, a larger number or another type states none.
    if (auto* at = oauth->get_object().if_contains("expiresAt"); at && at->is_int64()) expiry = at->get_int64();
    return std::pair{std::string(token->get_string()), expiry};
}

namespace {

// The namespaced claims of the identity provider in a Codex login's identity token.
constexpr std::string_view kProfileClaim = "https://api.openai.com/profile";
constexpr std::string_view kAuthClaim = "https://api.openai.com/auth";

std::optional<std::string> text_in(const boost::json::object* o, std::string_view key) {
    if (!o) return std::nullopt;
    auto found = json::lenient::string_at(*o, key);
    return found ? std::optional<std::string>(*found) : std::nullopt;
}

}  // namespace

CodexAccount codex_account(const std::filesystem::path& codex_home) {
    auto text = files::read_outside_file(codex_home / "auth.json");
    if (!text) return {};
    auto doc = json::parse(*text);
    if (!doc) return {};
    std::string_view token = json::lenient::text_of(json::lenient::member(json::lenient::member(*doc, "tokens"), "id_token"));
    auto dot = token.find('.');
    if (dot == std::string_view::npos) return {};
    std::string_view payload = token.substr(dot + 1);
    payload = payload.substr(0, payload.find('.'));
    while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
    auto bytes = base64::decode_url(payload);
    if (!bytes) return {};
    auto claims = json::parse(*bytes);
    if (!claims || !claims->is_object()) return {};
    const auto& o = claims->get_object();
    CodexAccount account;
    if (o.contains("email")) account.email = text_in(&o, "email");
    else account.email = text_in(json::lenient::object_at(o, kProfileClaim), "email");
    account.plan = text_in(json::lenient::object_at(o, kAuthClaim), "chatgpt_plan_type");
    return account;
}

Status link_codex_auth(const std::filesystem::path& dir, const Env& env) {
    const std::filesystem::path target = codex_auth_file(env);
    const std::filesystem::path link = dir / "auth.json";
    if (auto made = files::create_dirs(dir, 0777); !made) return made;
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0) {
        if (former::links_to(link, target)) return {};
        // Never follows a link, and a directory is refused rather than removed with its contents.
        if (::unlink(link.c_str()) != 0) return fail_os(errno, "removing " + link.string());
    } else if (errno != ENOENT) {
        return fail_os(errno, "looking at " + link.string());
    }
    if (::symlink(target.c_str(), link.c_str()) != 0)
        return fail_os(errno, "linking " + link.string() + " to " + target.string());
    return {};
}

std::string capitalized(std::string_view text) {
    if (text.empty()) return {};
    std::size_t i = 0;
    char32_t first = unicode::next(text, i);
    std::string out;
    if (unicode::valid_length(text, 0) == 0) out += text[0];
    else unicode::append_upper(out, first);
    out += text.substr(i);
    return out;
}

std::string said(std::string_view name, const std::optional<std::string>& email, const std::optional<std::string>& plan) {
    std::string out(name);
    out += " 已登录";
    if (email) out += " " + *email;
    if (plan) out += "（" + capitalized(*plan) + "）";
    return out;
}

}  // namespace orvane::machine_logins
