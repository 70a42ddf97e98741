#include "admin/slack.hpp"

#include <algorithm>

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

}  // namespace orvane::admin::slack
