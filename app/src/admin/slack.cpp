#include "admin/slack.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "chat/slack_apps.hpp"

#include "admin/edits.hpp"
#include "base/log.hpp"
#include "settings.hpp"

namespace orvane::admin::slack {

std::vector<config::ConfigToken> upsert_token(std::vector<config::ConfigToken> tokens, config::ConfigToken token) {
    auto same = std::find_if(tokens.begin(), tokens.end(), [&](const config::ConfigToken& t) {
        return t.by == token.by && t.team_id == token.team_id;
    });
    if (same == tokens.end()) {
        tokens.push_back(std::move(token));
        return tokens;
    }
    if (!token.owner) token.owner = std::move(same->owner);
    *same = std::move(token);
    return tokens;
}

std::function<std::vector<config::ConfigToken>()> slack_token_lookup(std::shared_ptr<settings::Settings> settings) {
    return [settings = std::move(settings)] { return settings->config()->slack_config_tokens; };
}

std::function<void(config::ConfigToken)> slack_token_saver(std::shared_ptr<settings::Settings> settings) {
    return [settings = std::move(settings)](config::ConfigToken token) {
        auto saved = settings->edit([&](config::RawConfig& raw) -> Status {
            edits::put_config_token(raw, std::move(token));
            return {};
        });
        if (!saved) log::warn("slack configuration token not saved", {{"error", saved.error().full()}});
    };
}

bool color_ok(std::string_view text) {
    auto t = text::trim(text);
    return t.size() == 7 && t[0] == '#' &&
           std::all_of(t.begin() + 1, t.end(), [](char c) { return text::hex_digit(c) >= 0; });
}

std::string url_encode(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

std::string connect_slug(std::string_view text) {
    auto slug = edits::id_slug(text, 32);
    return slug.empty() ? std::string("slack") : slug;
}

std::vector<std::string> group_ids() {
    std::vector<std::string> out;
    for (const auto& g : chat::slack_apps::GROUPS) out.emplace_back(g.id);
    return out;
}

}  // namespace orvane::admin::slack
