#pragma once
// The agents' transcripts, read and never written: finding a session's transcript file, the
// incremental reader that turns appended lines into timeline entries and token totals, the
// tool calls inside a Codex script.
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/codex_transcript.hpp"
#include "shapes.hpp"

namespace orvane::transcript {

// ---- Timelines

enum class EntryKind : std::uint8_t { assistant, user, thinking, tool_call, tool_result };
std::string_view word(EntryKind k);

// One step of a conversation as people and agents see it.
struct TimelineEntry {
    // The transcript line's own timestamp text, as the line has it.
    std::optional<std::string> at;
    EntryKind kind = EntryKind::assistant;
    // At most 4,000 characters and the cut notice (see `clip`).
    std::string text;
    std::optional<std::string> tool;
    std::optional<bool> ok;
    std::optional<std::string> call_id;
    // A side conversation's step (Claude's subagents).
    bool subagent = false;
    bool operator==(const TimelineEntry&) const = default;
};

// {"at", "kind", "text", "tool"?, "ok"?, "callId"?, "subagent"?}: "at" always (null when
// absent), the optional keys only when present, "subagent" only when true.
boost::json::value to_json(const TimelineEntry& e);

// Token totals of one transcript.
struct TranscriptUsage {
    std::uint64_t model_calls = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t cached_tokens = 0;
    std::uint64_t output_tokens = 0;
    // The last model named; "<synthetic>" never counts.
    std::optional<std::string> model;
    bool operator==(const TranscriptUsage&) const = default;
};

// {"modelCalls", "inputTokens", "cachedTokens", "outputTokens", "model"} with model null when unknown.
boost::json::value to_json(const TranscriptUsage& u);

// The transcript file of a runtime session under the runtime's home directory: Codex's first
// "rollout-…{id}.jsonl" of the "sessions" tree (walked in listing order), Claude's first
// "projects/*/{id}.jsonl" that exists. Directories that cannot be listed are passed over.
std::optional<std::filesystem::path> transcript_path(RuntimeKind kind, const std::filesystem::path& home,
                                                     std::string_view id);

// Reads a transcript as it grows: each call consumes what was appended since the last one.
//
// Invariants:
// 1. `offset_` counts the bytes of the file consumed; it only grows, except when the file is
//    found shorter than it, which restarts reading at 0 with `partial_` and `entries_` emptied
//    (the usage totals and the id tables are kept).
// 2. `partial_` holds the bytes after the last newline consumed: a line still being written
//    gives its entries once, when its newline has come.
// 3. `entries_` is the timeline in file order, or after `weave` in merged order with later reads
//    appended after it.
// 4. `answers_` holds the key of every answer whose usage was counted, with the largest output
//    counted for it (Claude repeats a message's usage on each line it streams, Codex repeats a
//    count): an answer adds to the totals once, and later only the growth of its output;
//    `codex_usage_` follows a Codex file's session id and model; `skipped_calls_` the call ids of chat posts whose
//    results are not shown; `script_call_counts_` the number of tool calls each Codex script
//    with other statements made.
// A tail is a plain object: its one owner calls it from one thread at a time.
class TranscriptTail {
public:
    TranscriptTail(RuntimeKind kind, std::filesystem::path path);

    // The position in `entries()` of the first new entry, and copies of the new entries. Never
    // fails: a missing or unreadable file gives no entries and leaves the offset, so the next
    // call tries again. The whole unread part is read at once; the I/O blocks.
    std::pair<std::size_t, std::vector<TimelineEntry>> read();

    // Merges entries in time order (the session's own chat posts) into the timeline by their
    // timestamps; at equal times the woven entry goes first, and entries without a readable
    // time keep their place in their own list.
    void weave(std::vector<TimelineEntry> others);
    // Adds entries known from elsewhere (a post made just now) at the timeline's end.
    void append(std::vector<TimelineEntry> more) {
        entries_.insert(entries_.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }

    const std::filesystem::path& path() const { return path_; }
    RuntimeKind kind() const { return kind_; }
    std::uint64_t offset() const { return offset_; }
    const std::vector<TimelineEntry>& entries() const { return entries_; }
    const TranscriptUsage& usage() const { return usage_; }

private:
    // The entries of complete lines, in order (usage counted on the way).
    std::vector<TimelineEntry> take_lines(std::string complete);
    void take_line(const boost::json::value& line, std::vector<TimelineEntry>& out);
    void count_claude(const boost::json::value& line);
    void count_codex(const boost::json::value& line);
    // Whether the answer was new.
    bool count(const runtime::AnswerUsage& answer);
    void claude_entries(const boost::json::value& line, std::vector<TimelineEntry>& out);
    void codex_entries(const boost::json::value& line, std::vector<TimelineEntry>& out);
    void codex_script(const boost::json::value& payload, const std::optional<std::string>& at,
                      const std::optional<std::string>& call_id, std::vector<TimelineEntry>& out);

    const RuntimeKind kind_;
    const std::filesystem::path path_;
    std::uint64_t offset_ = 0;
    std::string partial_;
    std::vector<TimelineEntry> entries_;
    TranscriptUsage usage_;
    std::unordered_map<std::string, std::int64_t> answers_;
    runtime::codex::UsageReader codex_usage_{"", std::nullopt};
    std::unordered_set<std::string> skipped_calls_;
    std::unordered_map<std::string, std::size_t> script_call_counts_;
};

// ---- Texts of transcript values

// At most 4,000 characters; a longer text becomes its first 4,000 and "\n… (N more characters)".
std::string clip(std::string_view text);
// Indented JSON, two spaces a level, keys in the value's order.
std::string pretty(const boost::json::value& v);
// `clip(pretty(v))`, with no more of the pretty form written than is kept.
std::string clip_pretty(const boost::json::value& v);
// A JSON text as it is; an array as its items' texts joined by "\n" (an item's "text" when it is
// a JSON text, its other "text" value as compact JSON, the item itself read this way when it has
// no "text"); any other value as `pretty`.
std::string text_of(const boost::json::value& v);
// A person's words in a message's content: a JSON text as it is; of an array, the requests in
// the items' "text" texts, leaving out empty ones, context blocks and wrapped blocks, joined by "\n".
std::string user_text(const boost::json::value& content);

// ---- Script tool calls

// One call "tools.NAME(LITERAL)" found in a script.
struct ScriptCall {
    std::string name;
    boost::json::value args;
    bool operator==(const ScriptCall&) const = default;
};

struct ScriptCalls {
    std::vector<ScriptCall> calls;
    // True when at least one call was found and the script does nothing else: what is left
    // after the calls, "await" and "text(…)" wrappers is white space and ";".
    bool only_calls = false;
};

// The calls of a script in order. The script is only read, never run.
ScriptCalls script_calls(std::string_view script);
// One literal (a string, array, object, true, false, null or number) at position `at` of the
// script's characters, white space skipped first: the value as JSON and the position after it.
// Arrays and objects nest at most 127 levels, as the JSON reader's; a deeper one is no literal.
std::optional<std::pair<boost::json::value, std::size_t>> parse_literal(std::u32string_view chars, std::size_t at);
// One quoted string whose opening quote (", ' or `) stands at `at`: the text and the position
// after its closing quote.
std::optional<std::pair<std::string, std::size_t>> parse_quoted(std::u32string_view chars, std::size_t at);

}  // namespace orvane::transcript
