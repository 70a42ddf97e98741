#include "runtime/claude_transcript.hpp"

#include <boost/json/value.hpp>

#include <algorithm>

#include "base/json_lenient.hpp"

namespace orvane::runtime::claude {

namespace {

using orvane::json::lenient::count_at;
using orvane::json::lenient::member;
using orvane::json::lenient::text_at;
using orvane::json::lenient::text_is;
using orvane::json::lenient::true_at;

// The message of an "assistant" line.
const boost::json::value* answer(const boost::json::value& line) {
    return text_is(line, "type", "assistant") ? member(line, "message") : nullptr;
}

}  // namespace

bool may_hold_usage(std::string_view line) { return line.find("\"usage\"") != std::string_view::npos; }

std::optional<std::string> answer_model(const boost::json::value& line) {
    const auto* m = answer(line);
    auto model = m ? text_at(*m, "model") : std::nullopt;
    if (!model) return std::nullopt;
    return std::string(*model);
}

std::optional<AnswerUsage> answer_usage(const boost::json::value& line) {
    const auto* m = answer(line);
    if (!m) return std::nullopt;
    const auto* u = member(*m, "usage");
    auto id = text_at(*m, "id");
    if (!u || !u->is_object() || !id) return std::nullopt;
    AnswerUsage a;
    a.key = std::string(*id);
    if (auto model = text_at(*m, "model")) a.model = std::string(*model);
    // The cache writes: in all, and split into the hour's and the five minutes' when the split
    // adds up; otherwise what is not the hour's is the five minutes'.
    const std::int64_t written = count_at(*u, "cache_creation_input_tokens", kMaxTokens);
    const auto* split = member(*u, "cache_creation");
    const std::int64_t hour = split ? count_at(*split, "ephemeral_1h_input_tokens", kMaxTokens) : 0;
    const std::int64_t minutes = split ? count_at(*split, "ephemeral_5m_input_tokens", kMaxTokens) : 0;
    a.cache_write_long = hour;
    a.cache_write = split && written == minutes + hour ? minutes : std::max<std::int64_t>(0, written - hour);
    a.input = count_at(*u, "input_tokens", kMaxTokens);
    a.cache_read = count_at(*u, "cache_read_input_tokens", kMaxTokens);
    a.output = count_at(*u, "output_tokens", kMaxTokens);
    a.subagent = true_at(line, "isSidechain");
    a.fast = text_is(*u, "speed", "fast");
    return a;
}

}  // namespace orvane::runtime::claude
