#include "admin/slack.hpp"

#include <algorithm>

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

}  // namespace orvane::admin::slack
