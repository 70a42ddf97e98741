#include "transcript.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "base/json.hpp"
#include "base/posix.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "json_lines.hpp"
#include "machine_sessions.hpp"
#include "unicode.hpp"

namespace orvane::transcript {

namespace bj = boost::json;
namespace fs = std::filesystem;

// ---- Timestamps

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A decimal integer with an optional leading sign filling the whole field.
std::optional<std::int64_t> field(std::string_view s, std::size_t at, std::size_t len) {
    if (s.size() < at + len) return std::nullopt;
    std::string_view f = s.substr(at, len);
    std::size_t i = 0;
    bool negative = false;
    if (f[0] == '+' || f[0] == '-') {
        negative = f[0] == '-';
        i = 1;
    }
    if (i == f.size()) return std::nullopt;
    std::int64_t v = 0;
    for (; i < f.size(); ++i) {
        if (f[i] < '0' || f[i] > '9') return std::nullopt;
        v = v * 10 + (f[i] - '0');
    }
    return negative ? -v : v;
}

}  // namespace

std::string iso(std::int64_t ms) {
    const std::int64_t days = floor_div(ms, kDayMs);
    // The remainder, not ms - days * kDayMs, which overflows for the lowest values.
    const std::int64_t of_day = ms % kDayMs < 0 ? ms % kDayMs + kDayMs : ms % kDayMs;
    // Days since 1970-01-01 to a civil date, in 400-year eras of 146,097 days starting 0000-03-01.
    const std::int64_t z = days + 719'468;
    const std::int64_t era = floor_div(z, 146'097);
    const std::int64_t doe = z - era * 146'097;
    const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = era * 400 + yoe + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, of_day / 3'600'000,
                       of_day / 60'000 % 60, of_day / 1'000 % 60, of_day % 1'000);
}

std::optional<std::int64_t> parse_iso(std::string_view s) {
    auto year = field(s, 0, 4), month = field(s, 5, 2), day = field(s, 8, 2), hours = field(s, 11, 2),
         minutes = field(s, 14, 2), seconds = field(s, 17, 2);
    if (!year || !month || !day || !hours || !minutes || !seconds) return std::nullopt;
    std::int64_t millis = 0;
    if (s.size() > 19 && s[19] == '.') {
        int taken = 0;
        for (std::size_t i = 20; i < s.size() && taken < 3 && s[i] >= '0' && s[i] <= '9'; ++i, ++taken)
            millis = millis * 10 + (s[i] - '0');
        for (; taken < 3; ++taken) millis *= 10;
    }
    // Fields out of range carry over (day 30 of February is in March); divisions truncate.
    const std::int64_t y = *month <= 2 ? *year - 1 : *year;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = *month < 3 ? *month + 9 : *month - 3;
    const std::int64_t doy = (153 * mp + 2) / 5 + *day - 1;
    const std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = era * 146'097 + doe - 719'468;
    return (days * 86'400 + *hours * 3'600 + *minutes * 60 + *seconds) * 1'000 + millis;
}

// ---- Reading JSON values leniently

namespace {

const bj::value kNull;

using json_lines::member;
using json_lines::owned_text_at;
using json_lines::text_at;
using json_lines::true_at;

const bj::value& member_or_null(const bj::value& v, std::string_view key) {
    const auto* m = member(v, key);
    return m ? *m : kNull;
}

// A count: a non-negative integer; anything else (missing, negative, fractional) is 0.
std::uint64_t count_at(const bj::value& v, std::string_view key) {
    const auto* m = member(v, key);
    if (!m) return 0;
    if (m->is_uint64()) return m->get_uint64();
    if (m->is_int64() && m->get_int64() >= 0) return static_cast<std::uint64_t>(m->get_int64());
    return 0;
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

std::string user_text(const bj::value& content) {
    if (content.is_string()) return std::string(content.get_string());
    std::string out;
    bool first = true;
    if (const auto* items = content.if_array()) {
        for (const auto& item : *items) {
            auto t = text_at(item, "text");
            if (!t) continue;
            auto request = machine_sessions::request_text(*t);
            if (!request || blank(*request) || is_context_block(*request) || machine_sessions::is_wrapped_block(*request))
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
    if (text_at(line, "type") != "assistant") return;
    const auto* message = member(line, "message");
    if (!message) return;
    const auto* usage = member(*message, "usage");
    auto id = text_at(*message, "id");
    if (!usage || usage->is_null() || !id) return;
    if (!seen_messages_.emplace(*id).second) return;
    const std::uint64_t cache_read = count_at(*usage, "cache_read_input_tokens");
    usage_.model_calls += 1;
    usage_.input_tokens += count_at(*usage, "input_tokens") + cache_read + count_at(*usage, "cache_creation_input_tokens");
    usage_.cached_tokens += cache_read;
    usage_.output_tokens += count_at(*usage, "output_tokens");
    auto model = text_at(*message, "model");
    if (model && *model != "<synthetic>") usage_.model = std::string(*model);
}

void TranscriptTail::count_codex(const bj::value& line) {
    auto type = text_at(line, "type");
    const bj::value& payload = member_or_null(line, "payload");
    if (type == "event_msg" && text_at(payload, "type") == "token_count") {
        const auto* last = member(member_or_null(payload, "info"), "last_token_usage");
        if (!last || last->is_null()) return;
        usage_.model_calls += 1;
        usage_.input_tokens += count_at(*last, "input_tokens");
        usage_.cached_tokens += count_at(*last, "cached_input_tokens");
        usage_.output_tokens += count_at(*last, "output_tokens");
    } else if (type == "turn_context") {
        if (auto model = text_at(payload, "model")) usage_.model = std::string(*model);
    }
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
            if (is_context_block(text)) return;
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
    auto time_of = [](const TimelineEntry& e) { return e.at ? parse_iso(*e.at) : std::nullopt; };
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

// ---- Script tool calls

namespace {

std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out.push_back(unicode::next(s, i));
    return out;
}

std::size_t skip_space(std::u32string_view s, std::size_t i) {
    while (i < s.size() && unicode::white_space(s[i])) ++i;
    return i;
}

bool name_start(char32_t c) { return c == U'_' || c == U'$' || unicode::letter(c); }
bool name_char(char32_t c) { return c == U'_' || c == U'$' || unicode::alphanumeric(c); }

std::size_t name_end(std::u32string_view s, std::size_t i) {
    if (i >= s.size() || !name_start(s[i])) return i;
    ++i;
    while (i < s.size() && name_char(s[i])) ++i;
    return i;
}

std::string encode(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) unicode::append_utf8(out, c);
    return out;
}

std::optional<char32_t> hex4(std::u32string_view s, std::size_t i) {
    if (i + 4 > s.size()) return std::nullopt;
    char32_t v = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
        char32_t c = s[k];
        int d = c >= U'0' && c <= U'9'   ? static_cast<int>(c - U'0')
                : c >= U'a' && c <= U'f' ? static_cast<int>(c - U'a' + 10)
                : c >= U'A' && c <= U'F' ? static_cast<int>(c - U'A' + 10)
                                         : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
}

std::optional<std::pair<bj::value, std::size_t>> parse_number(std::u32string_view s, std::size_t i) {
    const std::size_t limit = std::min(s.size(), i + 64);
    auto digits = [&](std::size_t k) {
        while (k < limit && s[k] >= U'0' && s[k] <= U'9') ++k;
        return k;
    };
    std::size_t k = i;
    if (k < limit && s[k] == U'-') ++k;
    k = digits(k);
    if (k < limit && s[k] == U'.') k = digits(k + 1);
    if (k < limit && (s[k] == U'e' || s[k] == U'E')) {
        ++k;
        if (k < limit && (s[k] == U'+' || s[k] == U'-')) ++k;
        k = digits(k);
    }
    auto v = json::parse(encode(s.substr(i, k - i)));
    if (!v || !v->is_number()) return std::nullopt;
    return std::pair{std::move(*v), k};
}

// A literal inside `depth` arrays and objects; deeper than the JSON reader goes, it is no literal.
std::optional<std::pair<bj::value, std::size_t>> parse_nested(std::u32string_view s, std::size_t at, std::size_t depth);

std::optional<std::pair<bj::value, std::size_t>> parse_array(std::u32string_view s, std::size_t i, std::size_t depth) {
    bj::array items;
    for (;;) {
        i = skip_space(s, i);
        if (i < s.size() && s[i] == U']') return std::pair{bj::value(std::move(items)), i + 1};
        auto item = parse_nested(s, i, depth);
        if (!item) return std::nullopt;
        items.push_back(std::move(item->first));
        i = skip_space(s, item->second);
        if (i < s.size() && s[i] == U',') {
            ++i;
            continue;
        }
        if (i < s.size() && s[i] == U']') return std::pair{bj::value(std::move(items)), i + 1};
        return std::nullopt;
    }
}

std::optional<std::pair<bj::value, std::size_t>> parse_object(std::u32string_view s, std::size_t i, std::size_t depth) {
    bj::object members;
    for (;;) {
        i = skip_space(s, i);
        if (i < s.size() && s[i] == U'}') return std::pair{bj::value(std::move(members)), i + 1};
        std::string key;
        if (i < s.size() && (s[i] == U'"' || s[i] == U'\'')) {
            auto quoted = parse_quoted(s, i);
            if (!quoted) return std::nullopt;
            key = std::move(quoted->first);
            i = quoted->second;
        } else {
            std::size_t end = name_end(s, i);
            if (end == i) return std::nullopt;
            key = encode(s.substr(i, end - i));
            i = end;
        }
        i = skip_space(s, i);
        if (i >= s.size() || s[i] != U':') return std::nullopt;
        auto value = parse_nested(s, i + 1, depth);
        if (!value) return std::nullopt;
        // A repeated key keeps its first place and takes the later value.
        members[key] = std::move(value->first);
        i = skip_space(s, value->second);
        if (i < s.size() && s[i] == U',') {
            ++i;
            continue;
        }
        if (i < s.size() && s[i] == U'}') return std::pair{bj::value(std::move(members)), i + 1};
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::pair<std::string, std::size_t>> parse_quoted(std::u32string_view s, std::size_t at) {
    if (at >= s.size()) return std::nullopt;
    const char32_t quote = s[at];
    if (quote != U'"' && quote != U'\'' && quote != U'`') return std::nullopt;
    std::string out;
    for (std::size_t i = at + 1; i < s.size();) {
        char32_t c = s[i];
        if (c == quote) return std::pair{std::move(out), i + 1};
        if (c == U'\\') {
            if (i + 1 >= s.size()) return std::nullopt;
            char32_t e = s[i + 1];
            i += 2;
            switch (e) {
                case U'0': out += '\0'; break;
                case U'b': out += '\b'; break;
                case U'f': out += '\f'; break;
                case U'n': out += '\n'; break;
                case U'r': out += '\r'; break;
                case U't': out += '\t'; break;
                case U'v': out += '\v'; break;
                case U'u': {
                    auto cp = hex4(s, i);
                    if (!cp || (*cp >= 0xD800 && *cp <= 0xDFFF)) return std::nullopt;
                    unicode::append_utf8(out, *cp);
                    i += 4;
                    break;
                }
                default: unicode::append_utf8(out, e);
            }
            continue;
        }
        // A template's substitution is an expression, not a literal.
        if (quote == U'`' && c == U'$' && i + 1 < s.size() && s[i + 1] == U'{') return std::nullopt;
        unicode::append_utf8(out, c);
        ++i;
    }
    return std::nullopt;
}

std::optional<std::pair<bj::value, std::size_t>> parse_literal(std::u32string_view s, std::size_t at) {
    return parse_nested(s, at, 0);
}

namespace {

std::optional<std::pair<bj::value, std::size_t>> parse_nested(std::u32string_view s, std::size_t at, std::size_t depth) {
    std::size_t i = skip_space(s, at);
    if (i >= s.size()) return std::nullopt;
    const char32_t c = s[i];
    if (c == U'"' || c == U'\'' || c == U'`') {
        auto quoted = parse_quoted(s, i);
        if (!quoted) return std::nullopt;
        return std::pair{bj::value(quoted->first), quoted->second};
    }
    if ((c == U'[' || c == U'{') && depth == json::Reader::kMaxDepth) return std::nullopt;
    if (c == U'[') return parse_array(s, i + 1, depth + 1);
    if (c == U'{') return parse_object(s, i + 1, depth + 1);
    if (s.substr(i).starts_with(U"true")) return std::pair{bj::value(true), i + 4};
    if (s.substr(i).starts_with(U"false")) return std::pair{bj::value(false), i + 5};
    if (s.substr(i).starts_with(U"null")) return std::pair{bj::value(nullptr), i + 4};
    if (c == U'-' || (c >= U'0' && c <= U'9')) return parse_number(s, i);
    return std::nullopt;
}

}  // namespace

ScriptCalls script_calls(std::string_view script) {
    static constexpr std::u32string_view kTools = U"tools.";
    const std::u32string chars = decode(script);
    const std::u32string_view s = chars;
    std::u32string rest = chars;
    ScriptCalls out;
    for (std::size_t from = 0;;) {
        const std::size_t at = s.find(kTools, from);
        if (at == std::u32string_view::npos) break;
        from = at + kTools.size();
        const std::size_t name_from = at + kTools.size();
        const std::size_t name_to = name_end(s, name_from);
        if (name_to == name_from) continue;
        std::size_t i = skip_space(s, name_to);
        if (i >= s.size() || s[i] != U'(') continue;
        auto literal = parse_literal(s, i + 1);
        if (!literal) continue;
        i = skip_space(s, literal->second);
        if (i >= s.size() || s[i] != U')') continue;
        out.calls.push_back({encode(s.substr(name_from, name_to - name_from)), std::move(literal->first)});
        const std::u32string_view source = s.substr(at, i + 1 - at);
        if (auto pos = rest.find(source); pos != std::u32string::npos) rest.erase(pos, source.size());
        from = i + 1;
    }
    if (out.calls.empty()) return out;

    // What is left besides the calls: awaits and text(…) wrappers go, until nothing changes.
    for (bool changed = true; changed;) {
        changed = false;
        std::u32string kept;
        kept.reserve(rest.size());
        const std::u32string_view r = rest;
        for (std::size_t i = 0; i < r.size();) {
            if (r.substr(i).starts_with(U"await")) {
                i += 5;
                changed = true;
                continue;
            }
            if (r.substr(i).starts_with(U"text(")) {
                std::size_t j = skip_space(r, i + 5);
                if (j < r.size() && r[j] == U')') {
                    i = j + 1;
                    changed = true;
                    continue;
                }
                if (r.substr(j).starts_with(U"await")) {
                    std::size_t k = skip_space(r, j + 5);
                    if (k < r.size() && r[k] == U')') {
                        i = k + 1;
                        changed = true;
                        continue;
                    }
                }
            }
            kept.push_back(r[i++]);
        }
        rest = std::move(kept);
    }
    out.only_calls =
        std::all_of(rest.begin(), rest.end(), [](char32_t c) { return c == U';' || unicode::white_space(c); });
    return out;
}

}  // namespace orvane::transcript
