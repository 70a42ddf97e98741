#include "runtime/codex_transcript.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/json_lenient.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "runtime/codex_script.hpp"
#include "runtime/transcript_text.hpp"
#include "unicode.hpp"

namespace orvane::runtime::codex {

namespace {

using orvane::json::lenient::count_at;
using orvane::json::lenient::member;
using orvane::json::lenient::member_or_null;
using orvane::json::lenient::owned_text_at;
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

void Decoder::steps(const boost::json::value& line, std::vector<TimelineEntry>& out) {
    if (text_at(line, "type") != "response_item") return;
    const boost::json::value& payload = member_or_null(line, "payload");
    const auto at = owned_text_at(line, "timestamp");
    std::string name(text_at(payload, "name").value_or(""));
    auto call_id = owned_text_at(payload, "call_id");
    auto type = text_at(payload, "type");
    auto add = [&](EntryKind kind, std::string_view text, std::optional<std::string> tool = std::nullopt,
                   std::optional<bool> ok = std::nullopt, std::optional<std::string> id = std::nullopt) {
        out.push_back({at, kind, runtime::clip(text), std::move(tool), ok, std::move(id), false});
    };
    auto blank = [](std::string_view s) { return text::trim(s).empty(); };

    if (type == "message") {
        auto role = text_at(payload, "role");
        std::string text;
        if (role == "assistant") {
            text = runtime::text_of(member_or_null(payload, "content"));
        } else if (role == "user") {
            text = codex::user_text(member_or_null(payload, "content"));
            if (is_context_block(text)) return;
        } else {
            return;
        }
        if (!blank(text)) add(role == "assistant" ? EntryKind::assistant : EntryKind::user, text);
    } else if (type == "reasoning") {
        const auto* content = member(payload, "content");
        const boost::json::value* source =
            content && content->is_array() && !content->get_array().empty() ? content : member(payload, "summary");
        std::string text = source ? runtime::text_of(*source) : std::string();
        if (!blank(text)) add(EntryKind::thinking, text);
    } else if (type == "custom_tool_call" && name == "exec") {
        script(payload, at, call_id, out);
    } else if (type == "function_call" || type == "custom_tool_call") {
        if (name == kChatPostTool) {
            if (call_id) hidden_.insert(*call_id);
            return;
        }
        const auto* args = member(payload, "arguments");
        if (!args || args->is_null()) args = member(payload, "input");
        std::string text;
        if (args && args->is_string()) text = std::string(args->get_string());
        else if (args && !args->is_null()) text = json::write(*args);
        if (auto parsed = json::parse(text))
            out.push_back({at, EntryKind::tool_call, runtime::clip_pretty(*parsed), std::move(name), std::nullopt,
                           std::move(call_id), false});
        else
            add(EntryKind::tool_call, text, std::move(name), std::nullopt, std::move(call_id));
    } else if (type == "function_call_output" || type == "custom_tool_call_output") {
        if (call_id && hidden_.contains(*call_id)) return;
        std::string text = runtime::text_of(member_or_null(payload, "output"));
        constexpr std::string_view kExit = "Process exited with code ";
        auto exit = text.find(kExit);
        const bool ok =
            !(exit != std::string::npos && exit + kExit.size() < text.size() && text[exit + kExit.size()] >= '1' &&
              text[exit + kExit.size()] <= '9');
        add(EntryKind::tool_result, text, std::nullopt, ok, call_id);
        if (!call_id) return;
        auto counted = script_calls_.find(*call_id);
        if (counted == script_calls_.end()) return;
        for (std::size_t i = 0; i < counted->second; ++i)
            out.push_back({at, EntryKind::tool_result, "（结果在脚本的输出里）", std::nullopt, ok,
                           fmt::format("{}#{}", *call_id, i), false});
    }
}

// A script the agent ran through its "exec" tool, shown as the tool calls it made.
void Decoder::script(const boost::json::value& payload, const std::optional<std::string>& at,
                     const std::optional<std::string>& call_id, std::vector<TimelineEntry>& out) {
    std::string_view script = text_at(payload, "input").value_or("");
    ScriptCalls found = script_calls(script);
    std::erase_if(found.calls, [](const ScriptCall& c) { return c.name == kChatPostTool; });
    if (found.only_calls && found.calls.empty()) {
        if (call_id) hidden_.insert(*call_id);
        return;
    }
    if (!found.only_calls) out.push_back({at, EntryKind::tool_call, runtime::clip(script), "exec", std::nullopt, call_id, false});
    for (std::size_t i = 0; i < found.calls.size(); ++i) {
        std::optional<std::string> id;
        if (call_id) id = found.only_calls && i == 0 ? *call_id : fmt::format("{}#{}", *call_id, i);
        out.push_back({at, EntryKind::tool_call, runtime::clip_pretty(found.calls[i].args), found.calls[i].name, std::nullopt,
                       std::move(id), false});
    }
    if (!found.only_calls && call_id && !found.calls.empty()) script_calls_[*call_id] = found.calls.size();
}

// ---- Messages

namespace {

// The message of an "event_msg" line: an item completed, an agent's or a person's message.
std::optional<Message> event_message(const boost::json::value& line) {
    if (!text_is(line, "type", "event_msg")) return std::nullopt;
    const auto* payload = member(line, "payload");
    auto type = payload ? text_at(*payload, "type") : std::nullopt;
    if (!type) return std::nullopt;
    bool person = false;
    std::string said;
    if (*type == "item_completed") {
        const auto* item = member(*payload, "item");
        auto item_type = item ? text_at(*item, "type") : std::nullopt;
        if (!item_type || (*item_type != "AgentMessage" && *item_type != "UserMessage")) return std::nullopt;
        person = *item_type == "UserMessage";
        std::vector<std::string> texts;
        if (const auto* content = member(*item, "content"); content && content->is_array()) {
            for (const auto& part : content->get_array()) {
                auto t = text_at(part, "text");
                if (!t) continue;
                if (!person) {
                    texts.emplace_back(*t);
                } else if (auto request = request_text(*t)) {
                    texts.push_back(std::move(*request));
                }
            }
        }
        said = text::join(texts, "\n");
    } else if (*type == "agent_message") {
        auto m = text_at(*payload, "message");
        if (!m) return std::nullopt;
        said = std::string(*m);
    } else if (*type == "user_message") {
        auto m = text_at(*payload, "message");
        auto request = m ? request_text(*m) : std::nullopt;
        if (!request) return std::nullopt;
        person = true;
        said = std::move(*request);
    } else {
        return std::nullopt;
    }
    std::string_view trimmed = text::trim(said);
    if (trimmed.empty()) return std::nullopt;
    if (person && (is_wrapped_block(trimmed) || runtime::is_noise(trimmed))) return std::nullopt;
    return Message{person, std::string(trimmed)};
}

// The message of a "response_item" line: its texts joined by line breaks.
std::optional<Message> response_message(const boost::json::value& line) {
    if (!text_is(line, "type", "response_item")) return std::nullopt;
    const auto* payload = member(line, "payload");
    if (!payload || !text_is(*payload, "type", "message")) return std::nullopt;
    auto role = text_at(*payload, "role");
    if (!role || (*role != "assistant" && *role != "user")) return std::nullopt;
    const bool person = *role == "user";
    const auto* content = member(*payload, "content");
    if (!content || !content->is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& part : content->get_array()) {
        auto t = text_at(part, "text");
        if (!t) continue;
        std::string said(*t);
        if (person) {
            auto request = request_text(said);
            if (!request) continue;
            said = std::move(*request);
        }
        if (text::trim(said).empty()) continue;
        if (person && (is_context_block(said) || is_wrapped_block(said) || runtime::is_noise(said))) continue;
        texts.push_back(std::move(said));
    }
    std::string joined = text::join(texts, "\n");
    std::string_view trimmed = text::trim(joined);
    if (trimmed.empty()) return std::nullopt;
    return Message{person, std::string(trimmed)};
}

}  // namespace

void Decoder::survey(std::span<const boost::json::value> lines) {
    events_ = events_ || std::any_of(lines.begin(), lines.end(), [](const boost::json::value& line) {
        auto m = event_message(line);
        return m && m->person;
    });
}

void Decoder::messages(const boost::json::value& line, std::vector<Message>& out) const {
    if (auto m = events_ ? event_message(line) : response_message(line)) out.push_back(std::move(*m));
}

std::optional<SessionHead> Decoder::session_head(std::span<const boost::json::value> head) const {
    for (const auto& line : head) {
        if (!text_is(line, "type", "session_meta")) continue;
        auto header = session_header(line);
        if (!header) return std::nullopt;
        return SessionHead{std::move(header->id), std::move(header->cwd)};
    }
    return std::nullopt;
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

std::string user_text(const boost::json::value& content) {
    if (content.is_string()) return std::string(content.get_string());
    std::string out;
    bool first = true;
    if (const auto* items = content.if_array()) {
        for (const auto& item : *items) {
            auto t = text_at(item, "text");
            if (!t) continue;
            auto request = request_text(*t);
            if (!request || text::trim(*request).empty() || is_context_block(*request) || is_wrapped_block(*request))
                continue;
            if (!first) out += '\n';
            first = false;
            out += *request;
        }
    }
    return out;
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
