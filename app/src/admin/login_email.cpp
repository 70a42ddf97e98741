#include "admin/login_email.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "machine_logins.hpp"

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

}  // namespace

std::optional<std::string> login_email(RuntimeKind runtime, const std::filesystem::path& home) {
    if (runtime == RuntimeKind::claude) {
        if (auto email = claude_email(home / ".claude.json")) return email;
        return claude_email(home / "claude.json");
    }
    auto claims = machine_logins::codex_claims(home);
    if (!claims) return std::nullopt;
    if (auto email = json::lenient::string_at(*claims, "email")) return std::string(*email);
    if (const auto* profile = machine_logins::codex_profile_claim(*claims))
        if (auto email = json::lenient::string_at(*profile, "email")) return std::string(*email);
    return std::nullopt;
}

}  // namespace orvane::admin
