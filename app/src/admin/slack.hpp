#pragma once
// Slack administration: configuration tokens kept in config.json.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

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

// After trimming: "#" and six hexadecimal digits, either case.
bool color_ok(std::string_view text);
// Every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%" and two upper-case hex digits.
std::string url_encode(std::string_view text);
// The base of a new connect's id from a bot name: lower-cased, ASCII letters and digits kept,
// every run of anything else one "-", no "-" at either end, at most 32 characters; "slack" when
// nothing is left.
std::string connect_slug(std::string_view text);
// The ids of the sixteen permission groups, in the order the admin page lists them.
std::vector<std::string> group_ids();

}  // namespace orvane::admin::slack
