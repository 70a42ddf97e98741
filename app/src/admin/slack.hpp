#pragma once
// Slack administration: configuration tokens kept in config.json.
#include <vector>

#include "config.hpp"

namespace orvane::admin::slack {

// The list with the token put in: the entry of the same person (`by`) and team is replaced in
// place, keeping its owner when the new token has none; otherwise the token is appended.
std::vector<config::ConfigToken> upsert_token(std::vector<config::ConfigToken> tokens, config::ConfigToken token);

}  // namespace orvane::admin::slack
