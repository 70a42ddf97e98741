#include "admin/slack.hpp"

#include <algorithm>

#include "base/random.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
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

Result<std::string> random_hex(std::size_t n) { return random::hex(n); }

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
    std::string out;
    auto dash = [&] {
        if (!out.empty() && out.back() != '-') out += '-';
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
            else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += static_cast<char>(c);
            else dash();
            ++i;
            continue;
        }
        // The only characters outside ASCII whose lower case holds an ASCII letter: the Kelvin
        // sign (k) and the capital I with a dot above (i and a combining dot).
        const auto rest = text.substr(i);
        if (rest.starts_with("\xE2\x84\xAA")) {
            out += 'k';
        } else if (rest.starts_with("\xC4\xB0")) {
            out += 'i';
            dash();
        } else {
            dash();
        }
        i += std::min(rest.size(), utf8::sequence_length(c));
    }
    auto cut = [&] {
        const auto first = out.find_first_not_of('-');
        if (first == std::string::npos) return std::string();
        return out.substr(first, out.find_last_not_of('-') - first + 1);
    };
    out = cut();
    if (out.size() > 32) out.resize(32);
    out = cut();
    return out.empty() ? std::string("slack") : out;
}

std::vector<std::string> group_ids() {
    std::vector<std::string> out;
    for (const auto& g : chat::slack_apps::GROUPS) out.emplace_back(g.id);
    return out;
}

}  // namespace orvane::admin::slack
