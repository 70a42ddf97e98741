#include "runtime/claude_transcript.hpp"

#include <boost/json/value.hpp>

#include <algorithm>

#include "base/json_lenient.hpp"
#include "base/text.hpp"
#include "runtime/transcript_text.hpp"

namespace orvane::runtime::claude {

namespace {

using orvane::json::lenient::count_at;
using orvane::json::lenient::member;
using orvane::json::lenient::member_or_null;
using orvane::json::lenient::owned_text_at;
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

void Decoder::steps(const boost::json::value& line, std::vector<TimelineEntry>& out) {
    auto type = text_at(line, "type");
    if ((type != "assistant" && type != "user") || true_at(line, "isMeta")) return;
    const EntryKind own = type == "assistant" ? EntryKind::assistant : EntryKind::user;
    const auto at = owned_text_at(line, "timestamp");
    const bool subagent = true_at(line, "isSidechain");
    auto add = [&](EntryKind kind, std::string_view text, std::optional<std::string> tool = std::nullopt,
                   std::optional<bool> ok = std::nullopt, std::optional<std::string> call_id = std::nullopt) {
        out.push_back({at, kind, runtime::clip(text), std::move(tool), ok, std::move(call_id), subagent});
    };
    const boost::json::value& content = member_or_null(member_or_null(line, "message"), "content");
    if (content.is_string()) {
        add(own, content.get_string());
        return;
    }
    const auto* items = content.if_array();
    if (!items) return;
    for (const auto& item : *items) {
        auto item_type = text_at(item, "type");
        if (item_type == "text") {
            auto t = text_at(item, "text");
            if (t && !t->empty()) add(own, *t);
        } else if (item_type == "thinking") {
            auto t = text_at(item, "thinking");
            if (t && !t->empty()) add(EntryKind::thinking, *t);
        } else if (item_type == "tool_use") {
            std::string name(text_at(item, "name").value_or(""));
            auto id = owned_text_at(item, "id");
            if (name == kChatPostTool) {
                if (id) hidden_.insert(*id);
                continue;
            }
            out.push_back({at, EntryKind::tool_call, runtime::clip_pretty(member_or_null(item, "input")), std::move(name),
                           std::nullopt, std::move(id), subagent});
        } else if (item_type == "tool_result") {
            auto id = owned_text_at(item, "tool_use_id");
            if (id && hidden_.contains(*id)) continue;
            add(EntryKind::tool_result, runtime::text_of(member_or_null(item, "content")), std::nullopt,
                !true_at(item, "is_error"), std::move(id));
        }
    }
}

void Decoder::messages(const boost::json::value& line, std::vector<Message>& out) const {
    const bool person = text_is(line, "type", "user");
    if (!person && !text_is(line, "type", "assistant")) return;
    for (auto flag : {"isMeta", "isSidechain", "isCompactSummary", "isApiErrorMessage"})
        if (true_at(line, flag)) return;
    const auto* message = member(line, "message");
    const auto* content = message ? member(*message, "content") : nullptr;
    if (!content) return;
    auto take = [&](std::string_view text) {
        std::string_view t = text::trim(text);
        if (t.empty() || (person && runtime::is_noise(t))) return;
        out.push_back({person, std::string(t)});
    };
    if (content->is_string()) {
        take(content->get_string());
    } else if (const auto* parts = content->if_array()) {
        for (const auto& part : *parts)
            if (text_is(part, "type", "text"))
                if (auto t = text_at(part, "text")) take(*t);
    }
}

std::optional<SessionHead> Decoder::session_head(std::span<const boost::json::value> head) const {
    for (const auto& line : head)
        if (auto cwd = text_at(line, "cwd")) return SessionHead{std::nullopt, std::string(*cwd)};
    return std::nullopt;
}

namespace {

// The key's trimmed text on the last line of this type; none when that line has none.
std::optional<std::string> last_text(std::span<const boost::json::value* const> lines, std::string_view type,
                                     std::string_view key) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (!text_is(**it, "type", type)) continue;
        auto t = text_at(**it, key);
        if (!t || text::trim(*t).empty()) return std::nullopt;
        return std::string(text::trim(*t));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> Decoder::title(std::span<const boost::json::value* const> lines) const {
    auto title = last_text(lines, "custom-title", "customTitle");
    if (!title) title = last_text(lines, "ai-title", "aiTitle");
    if (!title) title = last_text(lines, "summary", "summary");
    return title;
}

}  // namespace orvane::runtime::claude
