#pragma once
// Slack administration: configuration tokens kept in config.json.
#include <functional>
#include <memory>
#include <vector>

#include "config.hpp"

namespace orvane::settings {
class Settings;
}

namespace orvane::admin::slack {

// The list with the token put in: the entry of the same person (`by`) and team is replaced in
// place, keeping its owner when the new token has none; otherwise the token is appended.
std::vector<config::ConfigToken> upsert_token(std::vector<config::ConfigToken> tokens, config::ConfigToken token);

// The configuration tokens of the configuration the holder publishes now, in order.
std::function<std::vector<config::ConfigToken>()> slack_token_lookup(std::shared_ptr<settings::Settings> settings);
// Keeps a rotated token through a configuration edit (blocking: it writes config.json). A failure
// is logged as a warning and not reported back.
std::function<void(config::ConfigToken)> slack_token_saver(std::shared_ptr<settings::Settings> settings);

}  // namespace orvane::admin::slack
