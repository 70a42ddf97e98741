#include "runtime/codex_transcript.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <limits>

#include "base/json_lenient.hpp"
#include "base/text.hpp"
#include "unicode.hpp"

namespace orvane::runtime::codex {

namespace {

using orvane::json::lenient::count_at;
using orvane::json::lenient::member;
using orvane::json::lenient::text_at;
using orvane::json::lenient::text_is;

bool present(const boost::json::value* v) { return v && !v->is_null(); }

}  // namespace

std::optional<SessionHeader> session_header(const boost::json::value& line) {
    const auto* payload = member(line, "payload");
    auto id = payload ? text_at(*payload, "id") : std::nullopt;
    auto cwd = payload ? text_at(*payload, "cwd") : std::nullopt;
    if (!id || !cwd) return std::nullopt;
    return SessionHeader{std::string(*id), std::string(*cwd)};
}

std::optional<std::string> turn_model(const boost::json::value& line) {
    if (!text_is(line, "type", "turn_context")) return std::nullopt;
    const auto* payload = member(line, "payload");
    auto model = payload ? text_at(*payload, "model") : std::nullopt;
    return model ? std::optional<std::string>(*model) : std::nullopt;
}

bool may_hold_usage(std::string_view line) {
    return line.find("token_count") != std::string_view::npos || line.find("turn_context") != std::string_view::npos ||
           line.find("session_meta") != std::string_view::npos;
}

std::optional<AnswerUsage> UsageReader::feed(const boost::json::value& line) {
    auto type = text_at(line, "type");
    const auto* p = member(line, "payload");
    if (!type || !p) return std::nullopt;
    if (*type == "session_meta") {
        if (auto id = text_at(*p, "id")) session_id_ = std::string(*id);
        return std::nullopt;
    }
    if (*type == "turn_context") {
        if (auto m = text_at(*p, "model")) model_ = std::string(*m);
        return std::nullopt;
    }
    if (*type != "event_msg" || !text_is(*p, "type", "token_count")) return std::nullopt;
    const auto* info = member(*p, "info");
    if (!present(info)) return std::nullopt;
    const auto* last = member(*info, "last_token_usage");
    if (!present(last)) return std::nullopt;
    const auto* total = member(*info, "total_token_usage");
    const std::int64_t running = total ? count_at(*total, "total_tokens", std::numeric_limits<std::int64_t>::max())
                                       : line_time(line).value_or(0);
    AnswerUsage a;
    a.key = "codex:" + session_id_ + ":" + std::to_string(running);
    a.model = model_;
    a.cache_read = count_at(*last, "cached_input_tokens", kMaxTokens);
    // Codex's input count holds the cached tokens.
    a.input = std::max<std::int64_t>(0, count_at(*last, "input_tokens", kMaxTokens) - a.cache_read);
    a.output = count_at(*last, "output_tokens", kMaxTokens);
    return a;
}

// ---- A person's texts

namespace {

bool tag_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

bool is_context_block(std::string_view text) {
    std::string_view rest = text::trim_start(text);
    if (!rest.starts_with('<')) return false;
    rest.remove_prefix(1);
    static constexpr std::array<std::string_view, 5> kTags{"environment_context", "user_instructions", "permissions",
                                                           "skills_instructions", "collaboration_mode"};
    for (std::string_view tag : kTags) {
        if (!rest.starts_with(tag)) continue;
        if (rest.size() == tag.size()) return true;
        std::size_t i = tag.size();
        char32_t next = unicode::next(rest, i);
        return next != U'_' && !unicode::alphanumeric(next);
    }
    return false;
}

std::optional<std::string> request_text(std::string_view text) {
    std::string_view rest = text::trim_start(text);
    if (rest.empty()) return std::string(text);
    constexpr std::string_view kPreamble = "# AGENTS.md instructions";
    if (rest.size() > 23 && rest.starts_with(kPreamble)) return std::nullopt;
    if (!rest.starts_with('#')) return std::string(text);
    for (std::string_view marker : {std::string_view("## My request for Codex:"), std::string_view("## My request:")}) {
        auto at = rest.find(marker);
        if (at != std::string_view::npos) return std::string(text::trim(rest.substr(at + marker.size())));
    }
    return std::string(text);
}

bool is_wrapped_block(std::string_view text) {
    std::string_view t = text::trim(text);
    if (!t.starts_with('<')) return false;
    auto close = t.find('>');
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view name = t.substr(1, close - 1);
    for (char c : name)
        if (!tag_char(c)) return false;
    return t.ends_with("</" + std::string(name) + ">");
}

}  // namespace orvane::runtime::codex
