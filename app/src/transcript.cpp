#include "transcript.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/posix.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/json_lenient.hpp"
#include "json_lines.hpp"
#include "runtime/claude_transcript.hpp"
#include "runtime/codex_transcript.hpp"

namespace orvane::transcript {

namespace bj = boost::json;
namespace fs = std::filesystem;

// ---- Reading JSON values leniently

namespace {

const bj::value kNull;

using json::lenient::member;
using json::lenient::owned_text_at;
using json::lenient::text_at;
using json::lenient::true_at;

const bj::value& member_or_null(const bj::value& v, std::string_view key) {
    const auto* m = member(v, key);
    return m ? *m : kNull;
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

using json_lines::LineParser;

}  // namespace

// ---- Texts of transcript values

namespace {

constexpr std::size_t kClipChars = 4000;

std::string clipped(std::string_view head, std::size_t more) { return fmt::format("{}\n… ({} more characters)", head, more); }

}  // namespace

std::string clip(std::string_view text) {
    std::string_view head = utf8::first_chars(text, kClipChars);
    if (head.size() == text.size()) return std::string(text);
    return clipped(head, utf8::count_chars(text.substr(head.size())));
}

std::string pretty(const bj::value& v) { return json::write_pretty(v); }

std::string clip_pretty(const bj::value& v) {
    auto [head, more] = json::write_pretty_head(v, kClipChars);
    if (more == 0) return std::move(head);
    return clipped(head, more);
}

std::string text_of(const bj::value& v) {
    if (v.is_string()) return std::string(v.get_string());
    if (const auto* items = v.if_array()) {
        std::string out;
        bool first = true;
        for (const auto& item : *items) {
            if (!first) out += '\n';
            first = false;
            if (const auto* t = member(item, "text")) out += t->is_string() ? std::string(t->get_string()) : json::write(*t);
            else out += text_of(item);
        }
        return out;
    }
    return pretty(v);
}

std::string user_text(const bj::value& content) {
    if (content.is_string()) return std::string(content.get_string());
    std::string out;
    bool first = true;
    if (const auto* items = content.if_array()) {
        for (const auto& item : *items) {
            auto t = text_at(item, "text");
            if (!t) continue;
            auto request = runtime::codex::request_text(*t);
            if (!request || blank(*request) || runtime::codex::is_context_block(*request) ||
                runtime::codex::is_wrapped_block(*request))
                continue;
            if (!first) out += '\n';
            first = false;
            out += *request;
        }
    }
    return out;
}

// ---- Timelines

std::string_view word(EntryKind k) {
    switch (k) {
        case EntryKind::assistant: return "assistant";
        case EntryKind::user: return "user";
        case EntryKind::thinking: return "thinking";
        case EntryKind::tool_call: return "tool_call";
        case EntryKind::tool_result: return "tool_result";
    }
    return "assistant";
}

bj::value to_json(const TimelineEntry& e) {
    bj::object o;
    o.reserve(7);
    o["at"] = e.at ? bj::value(*e.at) : bj::value(nullptr);
    o["kind"] = word(e.kind);
    o["text"] = e.text;
    if (e.tool) o["tool"] = *e.tool;
    if (e.ok) o["ok"] = *e.ok;
    if (e.call_id) o["callId"] = *e.call_id;
    if (e.subagent) o["subagent"] = true;
    return o;
}

bj::value to_json(const TranscriptUsage& u) {
    return bj::object{{"modelCalls", u.model_calls},
                      {"inputTokens", u.input_tokens},
                      {"cachedTokens", u.cached_tokens},
                      {"outputTokens", u.output_tokens},
                      {"model", u.model ? bj::value(*u.model) : bj::value(nullptr)}};
}

namespace {

constexpr std::string_view kChatPost = "mcp__tovik__chat_post";

// Depth first, in listing order, descending into each directory as it is met.
std::optional<fs::path> find_rollout(const fs::path& dir, std::string_view suffix) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        std::error_code type_ec;
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
            if (auto found = find_rollout(it->path(), suffix)) return found;
            continue;
        }
        std::string name = utf8::lossy(it->path().filename().native());
        if (name.starts_with("rollout-") && name.ends_with(suffix)) return it->path();
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> transcript_path(RuntimeKind kind, const fs::path& home, std::string_view id) {
    std::string file = std::string(id) + ".jsonl";
    if (kind == RuntimeKind::codex) return find_rollout(home / "sessions", file);
    std::error_code ec;
    fs::directory_iterator it(home / "projects", ec);
    if (ec) return std::nullopt;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        fs::path candidate = it->path() / file;
        std::error_code st_ec;
        if (fs::exists(fs::status(candidate, st_ec))) return candidate;
    }
    return std::nullopt;
}

TranscriptTail::TranscriptTail(RuntimeKind kind, fs::path path) : kind_(kind), path_(std::move(path)) {}

std::pair<std::size_t, std::vector<TimelineEntry>> TranscriptTail::read() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return {entries_.size(), {}};
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < offset_) {
        // Replaced or truncated: read it again from the start.
        offset_ = 0;
        partial_.clear();
        entries_.clear();
    }
    if (size == offset_) return {entries_.size(), {}};
    auto fd = posix::open(path_, O_RDONLY);
    if (!fd) return {entries_.size(), {}};

    const std::size_t want = size - offset_;
    const std::size_t held = partial_.size();
    std::string bytes;
    bool complete_read = false;
    bytes.resize_and_overwrite(held + want, [&](char* p, std::size_t n) {
        std::copy(partial_.begin(), partial_.end(), p);
        auto got = posix::read_at(fd->get(), p + held, want, static_cast<off_t>(offset_));
        complete_read = got && *got == want;
        return n;
    });
    if (!complete_read) return {entries_.size(), {}};
    offset_ = size;

    const auto last_newline = bytes.rfind('\n');
    if (last_newline == std::string::npos) {
        partial_ = std::move(bytes);
        return {entries_.size(), {}};
    }
    partial_.assign(bytes, last_newline + 1);
    bytes.resize(last_newline + 1);
    // The bytes go before the new entries are copied into the timeline: a large read holds
    // one of the two at a time.
    std::vector<TimelineEntry> fresh = take_lines(std::move(bytes));
    const std::size_t first = entries_.size();
    entries_.insert(entries_.end(), fresh.begin(), fresh.end());
    return {first, std::move(fresh)};
}

std::vector<TimelineEntry> TranscriptTail::take_lines(std::string complete) {
    if (!utf8::valid(complete)) complete = utf8::lossy(complete);
    std::vector<TimelineEntry> fresh;
    LineParser parser;
    for (std::size_t start = 0; start < complete.size();) {
        std::size_t end = complete.find('\n', start);
        std::string_view line = std::string_view(complete).substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        parser.parse(line, [&](const bj::value& v) { take_line(v, fresh); });
    }
    return fresh;
}

void TranscriptTail::take_line(const bj::value& line, std::vector<TimelineEntry>& out) {
    if (kind_ == RuntimeKind::claude) {
        count_claude(line);
        claude_entries(line, out);
    } else {
        count_codex(line);
        codex_entries(line, out);
    }
}

void TranscriptTail::count_claude(const bj::value& line) {
    auto answer = runtime::claude::answer_usage(line);
    if (!answer || !count(*answer)) return;
    if (answer->model && *answer->model != runtime::claude::kSynthetic) usage_.model = std::move(*answer->model);
}

void TranscriptTail::count_codex(const bj::value& line) {
    if (auto answer = codex_usage_.feed(line)) count(*answer);
    if (codex_usage_.model()) usage_.model = codex_usage_.model();
}

bool TranscriptTail::count(const runtime::AnswerUsage& answer) {
    auto [counted, fresh] = answers_.try_emplace(answer.key, answer.output);
    if (!fresh) {
        // The same answer again, written as it streamed: only its output may have grown.
        if (answer.output > counted->second) {
            usage_.output_tokens += static_cast<std::uint64_t>(answer.output - counted->second);
            counted->second = answer.output;
        }
        return false;
    }
    // Each count is at most runtime::kMaxTokens: no sum of them overflows in any real transcript.
    usage_.model_calls += 1;
    usage_.input_tokens +=
        static_cast<std::uint64_t>(answer.input + answer.cache_read + answer.cache_write + answer.cache_write_long);
    usage_.cached_tokens += static_cast<std::uint64_t>(answer.cache_read);
    usage_.output_tokens += static_cast<std::uint64_t>(answer.output);
    return true;
}

void TranscriptTail::claude_entries(const bj::value& line, std::vector<TimelineEntry>& out) {
    auto type = text_at(line, "type");
    if ((type != "assistant" && type != "user") || true_at(line, "isMeta")) return;
    const EntryKind own = type == "assistant" ? EntryKind::assistant : EntryKind::user;
    const auto at = owned_text_at(line, "timestamp");
    const bool subagent = true_at(line, "isSidechain");
    auto add = [&](EntryKind kind, std::string_view text, std::optional<std::string> tool = std::nullopt,
                   std::optional<bool> ok = std::nullopt, std::optional<std::string> call_id = std::nullopt) {
        out.push_back({at, kind, clip(text), std::move(tool), ok, std::move(call_id), subagent});
    };
    const bj::value& content = member_or_null(member_or_null(line, "message"), "content");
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
            if (name == kChatPost) {
                if (id) skipped_calls_.insert(*id);
                continue;
            }
            out.push_back({at, EntryKind::tool_call, clip_pretty(member_or_null(item, "input")), std::move(name),
                           std::nullopt, std::move(id), subagent});
        } else if (item_type == "tool_result") {
            auto id = owned_text_at(item, "tool_use_id");
            if (id && skipped_calls_.contains(*id)) continue;
            add(EntryKind::tool_result, text_of(member_or_null(item, "content")), std::nullopt,
                !true_at(item, "is_error"), std::move(id));
        }
    }
}

void TranscriptTail::codex_entries(const bj::value& line, std::vector<TimelineEntry>& out) {
    if (text_at(line, "type") != "response_item") return;
    const bj::value& payload = member_or_null(line, "payload");
    const auto at = owned_text_at(line, "timestamp");
    std::string name(text_at(payload, "name").value_or(""));
    auto call_id = owned_text_at(payload, "call_id");
    auto type = text_at(payload, "type");
    auto add = [&](EntryKind kind, std::string_view text, std::optional<std::string> tool = std::nullopt,
                   std::optional<bool> ok = std::nullopt, std::optional<std::string> id = std::nullopt) {
        out.push_back({at, kind, clip(text), std::move(tool), ok, std::move(id), false});
    };

    if (type == "message") {
        auto role = text_at(payload, "role");
        std::string text;
        if (role == "assistant") {
            text = text_of(member_or_null(payload, "content"));
        } else if (role == "user") {
            text = user_text(member_or_null(payload, "content"));
            if (runtime::codex::is_context_block(text)) return;
        } else {
            return;
        }
        if (!blank(text)) add(role == "assistant" ? EntryKind::assistant : EntryKind::user, text);
    } else if (type == "reasoning") {
        const auto* content = member(payload, "content");
        const bj::value* source = content && content->is_array() && !content->get_array().empty()
                                      ? content
                                      : member(payload, "summary");
        std::string text = source ? text_of(*source) : std::string();
        if (!blank(text)) add(EntryKind::thinking, text);
    } else if (type == "custom_tool_call" && name == "exec") {
        codex_script(payload, at, call_id, out);
    } else if (type == "function_call" || type == "custom_tool_call") {
        if (name == kChatPost) {
            if (call_id) skipped_calls_.insert(*call_id);
            return;
        }
        const auto* args = member(payload, "arguments");
        if (!args || args->is_null()) args = member(payload, "input");
        std::string text;
        if (args && args->is_string()) text = std::string(args->get_string());
        else if (args && !args->is_null()) text = json::write(*args);
        if (auto parsed = json::parse(text))
            out.push_back({at, EntryKind::tool_call, clip_pretty(*parsed), std::move(name), std::nullopt,
                           std::move(call_id), false});
        else
            add(EntryKind::tool_call, text, std::move(name), std::nullopt, std::move(call_id));
    } else if (type == "function_call_output" || type == "custom_tool_call_output") {
        if (call_id && skipped_calls_.contains(*call_id)) return;
        std::string text = text_of(member_or_null(payload, "output"));
        constexpr std::string_view kExit = "Process exited with code ";
        auto exit = text.find(kExit);
        const bool ok =
            !(exit != std::string::npos && exit + kExit.size() < text.size() && text[exit + kExit.size()] >= '1' &&
              text[exit + kExit.size()] <= '9');
        add(EntryKind::tool_result, text, std::nullopt, ok, call_id);
        if (!call_id) return;
        auto counted = script_call_counts_.find(*call_id);
        if (counted == script_call_counts_.end()) return;
        for (std::size_t i = 0; i < counted->second; ++i)
            out.push_back({at, EntryKind::tool_result, "（结果在脚本的输出里）", std::nullopt, ok,
                           fmt::format("{}#{}", *call_id, i), false});
    }
}

// A script the agent ran through its "exec" tool, shown as the tool calls it made.
void TranscriptTail::codex_script(const bj::value& payload, const std::optional<std::string>& at,
                                  const std::optional<std::string>& call_id, std::vector<TimelineEntry>& out) {
    std::string_view script = text_at(payload, "input").value_or("");
    ScriptCalls found = script_calls(script);
    std::erase_if(found.calls, [](const ScriptCall& c) { return c.name == kChatPost; });
    if (found.only_calls && found.calls.empty()) {
        if (call_id) skipped_calls_.insert(*call_id);
        return;
    }
    if (!found.only_calls) out.push_back({at, EntryKind::tool_call, clip(script), "exec", std::nullopt, call_id, false});
    for (std::size_t i = 0; i < found.calls.size(); ++i) {
        std::optional<std::string> id;
        if (call_id) id = found.only_calls && i == 0 ? *call_id : fmt::format("{}#{}", *call_id, i);
        out.push_back({at, EntryKind::tool_call, clip_pretty(found.calls[i].args), found.calls[i].name, std::nullopt,
                       std::move(id), false});
    }
    if (!found.only_calls && call_id && !found.calls.empty()) script_call_counts_[*call_id] = found.calls.size();
}

void TranscriptTail::weave(std::vector<TimelineEntry> others) {
    auto time_of = [](const TimelineEntry& e) { return e.at ? clock::parse_iso(*e.at) : std::nullopt; };
    std::vector<TimelineEntry> merged;
    merged.reserve(entries_.size() + others.size());
    std::size_t cursor = 0;
    for (auto& e : entries_) {
        if (auto t = time_of(e)) {
            for (; cursor < others.size(); ++cursor) {
                auto other = time_of(others[cursor]);
                if (!other || *other > *t) break;
                merged.push_back(std::move(others[cursor]));
            }
        }
        merged.push_back(std::move(e));
    }
    for (; cursor < others.size(); ++cursor) merged.push_back(std::move(others[cursor]));
    entries_ = std::move(merged);
}

}  // namespace orvane::transcript
