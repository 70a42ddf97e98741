#pragma once
// What the runtimes' transcript decoders give every reader of a transcript line: the line's time,
// the token usage of the model answer it records, and the timeline steps people see. One decoder
// per runtime (runtime/claude_transcript.hpp, runtime/codex_transcript.hpp) reads a line for the
// session's live timeline and for the usage accounting alike, so the two never disagree.
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shapes.hpp"

namespace orvane::runtime {

// A token count above this is read as this: no model answer comes near it, and sums of a great
// many such counts still fit 64 bits.
inline constexpr std::int64_t kMaxTokens = 1'000'000'000'000;

// The token usage of one model answer. A runtime may write one answer on several lines: the
// lines of one answer share `key`, and a reader counts the answer once, with the first line's
// counts and the largest output.
struct AnswerUsage {
    std::string key;
    // The model the runtime named for the answer, as written.
    std::optional<std::string> model;
    // Input tokens not read from the cache; tokens read from it; tokens written to it (for five
    // minutes and for an hour); output tokens. Each between 0 and kMaxTokens.
    std::int64_t input = 0;
    std::int64_t cache_read = 0;
    std::int64_t cache_write = 0;
    std::int64_t cache_write_long = 0;
    std::int64_t output = 0;
    // A side conversation's answer (Claude's subagents).
    bool subagent = false;
    // Claude's fast mode.
    bool fast = false;
    bool operator==(const AnswerUsage&) const = default;
};

// The line's "timestamp" in milliseconds since the epoch; none when it is no text or not a time.
std::optional<std::int64_t> line_time(const boost::json::value& line);

// ---- Timeline steps

enum class EntryKind : std::uint8_t { assistant, user, thinking, tool_call, tool_result };
std::string_view word(EntryKind k);

// One step of a conversation as people and agents see it.
struct TimelineEntry {
    // The transcript line's own timestamp text, as the line has it.
    std::optional<std::string> at;
    EntryKind kind = EntryKind::assistant;
    // At most 4,000 characters and the cut notice (see runtime/transcript_text.hpp `clip`).
    std::string text;
    std::optional<std::string> tool;
    std::optional<bool> ok;
    std::optional<std::string> call_id;
    // A side conversation's step (Claude's subagents).
    bool subagent = false;
    bool operator==(const TimelineEntry&) const = default;
};

// The agents' own chat posts reach the chat already: their calls and results are no steps.
inline constexpr std::string_view kChatPostTool = "mcp__tovik__chat_post";

// ---- Messages and the session a transcript records

// One message of a conversation as the machine's session list reads it: the person's words or
// the agent's answer, trimmed, with tool chatter and the runtime's own blocks left out.
struct Message {
    bool person = false;
    std::string text;
    bool operator==(const Message&) const = default;
};

// What a transcript's first lines say of its session.
struct SessionHead {
    // None where the runtime names a session by its file's name (Claude's file stem).
    std::optional<std::string> id;
    std::string cwd;
    bool operator==(const SessionHead&) const = default;
};

// ---- Decoders

// Reads one transcript's lines in file order; it keeps what later lines need (the calls whose
// results are hidden, the model named for the answers to come). One reader, one thread.
class TranscriptDecoder {
public:
    virtual ~TranscriptDecoder() = default;

    // Worth parsing for usage: a plain text search of the raw line, before any JSON is parsed.
    virtual bool may_hold_usage(std::string_view raw) const = 0;
    // Worth parsing at all: false only for a line that `usage`, `model` and `steps` would pass
    // over without keeping anything of it (a plain text search of the raw line, before any JSON
    // is parsed).
    virtual bool may_matter(std::string_view) const { return true; }
    // The usage of the answer the line records.
    virtual std::optional<AnswerUsage> usage(const boost::json::value& line) = 0;
    // Whether the answer is the call of a model that the accounting counts, and whose model names
    // the transcript's.
    virtual bool model_call(const AnswerUsage&) const { return true; }
    // The model named for the answers after the lines fed so far, where the runtime names it
    // apart from its answers (or the one the decoder was made with).
    virtual const std::optional<std::string>& model() const = 0;
    // The line's timeline steps, appended to `out`.
    virtual void steps(const boost::json::value& line, std::vector<TimelineEntry>& out) = 0;

    // Shown the lines of a file before it is asked for their messages, in one call or in several
    // (a reader that streams the file shows them a line at a time): a runtime that records the
    // person's messages in more than one way reads them from where this file has them.
    virtual void survey(std::span<const boost::json::value>) {}
    // Whether `survey` reads anything: a reader need not show a runtime that does not the lines
    // before it asks for their messages.
    virtual bool surveys() const { return false; }
    // The line's messages, appended to `out`.
    virtual void messages(const boost::json::value& line, std::vector<Message>& out) const = 0;
    // The session's id and working directory, from the transcript's first lines; none when they
    // do not name them.
    virtual std::optional<SessionHead> session_head(std::span<const boost::json::value> head) const = 0;
    // The title the runtime gave the session, from the transcript's lines in file order.
    virtual std::optional<std::string> title(std::span<const boost::json::value* const>) const { return std::nullopt; }
    // The model the line names (for its answer, or for the turns after it), as written.
    virtual std::optional<std::string> line_model(const boost::json::value& line) const = 0;
};

// Whether the raw JSON line may hold a text equal to one of `names` (of lower-case ASCII letters
// and "_"): one of them stands in it between quotes, or it holds an escape that could spell one of
// those characters. Never false for a line that holds one.
bool may_name(std::string_view raw, std::initializer_list<std::string_view> names);

// The decoder of a runtime's transcript. A Codex decoder starts from the session id and model
// that earlier reads of the file found (the lines that named them may lie before the part read).
std::unique_ptr<TranscriptDecoder> transcript_decoder(RuntimeKind kind, std::string session_id = {},
                                                      std::optional<std::string> model = std::nullopt);

// The transcript file of a runtime session under the runtime's home directory: Codex's first
// "rollout-…{id}.jsonl" of the "sessions" tree (walked in listing order), Claude's first
// "projects/*/{id}.jsonl" that exists. Directories that cannot be listed are passed over.
std::optional<std::filesystem::path> transcript_path(RuntimeKind kind, const std::filesystem::path& home,
                                                     std::string_view id);

}  // namespace orvane::runtime
