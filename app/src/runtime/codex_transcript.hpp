#pragma once
// Codex's rollout transcript, one JSON line at a time: what the station's readers take from a
// line of a "sessions/…/rollout-….jsonl" file (the session header, token usage, the model, the
// timeline steps), and the classification of a person's texts that both the timeline and the
// machine's session list apply. Nothing here does I/O.
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/transcript_line.hpp"

namespace orvane::runtime::codex {

// The session header's thread id and working directory: the "id" and "cwd" texts of the line's
// "payload" (the caller knows the line is the header).
struct SessionHeader {
    std::string id;
    std::string cwd;
};
std::optional<SessionHeader> session_header(const boost::json::value& line);

// The model a "turn_context" line names for the turns after it.
std::optional<std::string> turn_model(const boost::json::value& line);

// Worth parsing for usage: the raw line holds "token_count", "turn_context" or "session_meta"
// (a plain text search, before any JSON is parsed).
bool may_hold_usage(std::string_view line);

// Follows a rollout's lines in file order for their token usage.
//
// Invariants:
// 1. `session_id_` is the id of the last "session_meta" line fed (or the one given at the start);
//    `model_` the model of the last "turn_context" line (or the one given).
// 2. An answer's key is "codex:" + session id + ":" + its running total of tokens (the line's
//    time in milliseconds, 0 without one, when the count has no total): Codex repeats a count, and the repeat names the same
//    answer.
class UsageReader {
public:
    UsageReader(std::string session_id, std::optional<std::string> model)
        : session_id_(std::move(session_id)), model_(std::move(model)) {}

    // The answer a "token_count" event records.
    std::optional<AnswerUsage> feed(const boost::json::value& line);

    const std::string& session_id() const { return session_id_; }
    const std::optional<std::string>& model() const { return model_; }

private:
    std::string session_id_;
    std::optional<std::string> model_;
};

// The steps of "response_item" lines: messages, reasoning, tool calls with their results (a
// result failed when its output says the process exited with a code from 1 to 9…), and the tool
// calls inside the scripts the agent ran. Its messages come from the "event_msg" lines when the
// file records a person's message there, else from the "response_item" messages; a person's
// text is its request, context blocks, wrapped blocks and chatter left out.
//
// Invariants:
// 1. `hidden_` holds the call ids of chat posts (and of scripts that only posted), whose results
//    are left out too.
// 2. `script_calls_` holds the number of tool calls of each script that did more than call
//    tools: its one result stands for each of them too.
// 3. `events_` holds once a line surveyed records a person's message on an event line.
class Decoder final : public TranscriptDecoder {
public:
    Decoder(std::string session_id, std::optional<std::string> model) : usage_(std::move(session_id), std::move(model)) {}

    bool may_hold_usage(std::string_view raw) const override { return codex::may_hold_usage(raw); }
    // Steps come from "response_item" lines; the usage reader keeps the ids of "session_meta"
    // lines, the models of "turn_context" lines and the counts of "token_count" events.
    bool may_matter(std::string_view raw) const override {
        return may_name(raw, {"response_item", "token_count", "turn_context", "session_meta"});
    }
    std::optional<AnswerUsage> usage(const boost::json::value& line) override { return usage_.feed(line); }
    const std::optional<std::string>& model() const override { return usage_.model(); }
    void steps(const boost::json::value& line, std::vector<TimelineEntry>& out) override;

    void survey(std::span<const boost::json::value> lines) override;
    bool surveys() const override { return true; }
    void messages(const boost::json::value& line, std::vector<Message>& out) const override;
    // The header of the first "session_meta" line.
    std::optional<SessionHead> session_head(std::span<const boost::json::value> head) const override;
    std::optional<std::string> line_model(const boost::json::value& line) const override { return turn_model(line); }

private:
    void script(const boost::json::value& payload, const std::optional<std::string>& at,
                const std::optional<std::string>& call_id, std::vector<TimelineEntry>& out);

    UsageReader usage_;
    std::unordered_set<std::string> hidden_;
    std::unordered_map<std::string, std::size_t> script_calls_;
    // Messages are read from the event lines (set by `survey`).
    bool events_ = false;
};

// ---- A person's texts

// A block of context the Codex tool adds to a person's message ("<environment_context>",
// "<user_instructions>", "<permissions…", "<skills_instructions…", "<collaboration_mode…").
bool is_context_block(std::string_view text);

// The request inside a person's message: none for an instructions preamble ("# AGENTS.md
// instructions…"); for a text that opens with a Markdown heading and holds "## My request for
// Codex:" (else "## My request:"), what follows its first occurrence, trimmed; otherwise the
// whole text.
std::optional<std::string> request_text(std::string_view text);

// A person's words in a message's content: a JSON text as it is; of an array, the requests in
// the items' "text" texts, leaving out empty ones, context blocks and wrapped blocks, joined by "\n".
std::string user_text(const boost::json::value& content);

// A text that is one element wrapped in its own tags, such as "<turn_aborted>…</turn_aborted>":
// after trimming it opens with "<name>" (ASCII letters, digits, "_" and "-") and ends with
// "</name>".
bool is_wrapped_block(std::string_view text);

}  // namespace orvane::runtime::codex
