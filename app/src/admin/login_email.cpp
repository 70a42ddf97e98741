#include "admin/login_email.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "machine_logins.hpp"
#include "runtime/kinds.hpp"

namespace orvane::admin {

namespace {

std::optional<std::string> claude_email(const std::filesystem::path& file) {
    auto text = orvane::files::read_outside_file(file);
    if (!text) return std::nullopt;
    auto doc = json::parse(*text);
    if (!doc) return std::nullopt;
    auto found = json::lenient::text_at(json::lenient::member(*doc, "oauthAccount"), "emailAddress");
    return found ? std::optional<std::string>(*found) : std::nullopt;
}

std::optional<std::string> claude_login_email(const std::filesystem::path& home) {
    if (auto email = claude_email(home / ".claude.json")) return email;
    return claude_email(home / "claude.json");
}

std::optional<std::string> codex_login_email(const std::filesystem::path& home) {
    auto claims = machine_logins::codex_claims(home);
    if (!claims) return std::nullopt;
    if (auto email = json::lenient::string_at(*claims, "email")) return std::string(*email);
    if (const auto* profile = machine_logins::codex_profile_claim(*claims))
        if (auto email = json::lenient::string_at(*profile, "email")) return std::string(*email);
    return std::nullopt;
}

const runtime::ByKind<std::optional<std::string> (*)(const std::filesystem::path&)> kLoginEmail(claude_login_email,
                                                                                               codex_login_email);

}  // namespace

std::optional<std::string> login_email(RuntimeKind runtime, const std::filesystem::path& home) {
    return kLoginEmail[runtime](home);
}

}  // namespace orvane::admin
