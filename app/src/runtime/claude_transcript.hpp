#pragma once
// Claude Code's transcript, one JSON line at a time: what the station's readers take from a line
// of a "projects/…/{session}.jsonl" file (token usage, the model, the timeline steps). Nothing
// here does I/O; the live stream of a running child is runtime/claude_stream.hpp's.
#include <boost/json/fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "runtime/transcript_line.hpp"

namespace orvane::runtime::claude {

// Worth parsing for usage: the raw line names the key "usage" (a plain text search, before any
// JSON is parsed).
bool may_hold_usage(std::string_view line);

// The usage of an "assistant" line's message: keyed by the message id, which Claude repeats on
// every line of a streamed answer. None for another line, a message without a text id or a
// usage that is not an object (`"usage": null` included).
std::optional<AnswerUsage> answer_usage(const boost::json::value& line);

// The model name Claude writes on answers that no model gave.
inline constexpr std::string_view kSynthetic = "<synthetic>";

// The model an "assistant" line's message names.
std::optional<std::string> answer_model(const boost::json::value& line);

// The steps of "assistant" and "user" lines (meta lines left out): texts, thoughts, tool calls and
// their results, each marked as a side conversation's when the line is. Their messages: the
// texts of those lines that are no meta, side, summary or error lines, the person's chatter left
// out.
//
// Invariant: `hidden_` holds the ids of the chat-post calls seen, whose results are left out too.
class Decoder final : public TranscriptDecoder {
public:
    explicit Decoder(std::optional<std::string> model) : model_(std::move(model)) {}

    bool may_hold_usage(std::string_view raw) const override { return claude::may_hold_usage(raw); }
    // Only "assistant" and "user" lines give usage or steps; the model is the one made with.
    bool may_matter(std::string_view raw) const override { return may_name(raw, {"assistant", "user"}); }
    std::optional<AnswerUsage> usage(const boost::json::value& line) override { return answer_usage(line); }
    // An answer without a model, or one that no model gave ("<synthetic>"), is no model call.
    bool model_call(const AnswerUsage& a) const override { return a.model && *a.model != kSynthetic; }
    // Claude names the model on each answer only.
    const std::optional<std::string>& model() const override { return model_; }
    void steps(const boost::json::value& line, std::vector<TimelineEntry>& out) override;

    void messages(const boost::json::value& line, std::vector<Message>& out) const override;
    // The "cwd" of the first line that has one; Claude names the session by the file's stem.
    std::optional<SessionHead> session_head(std::span<const boost::json::value> head) const override;
    // Of the last "custom-title" line, else the last "ai-title" line, else the last "summary"
    // line: its text, trimmed; a last line of a kind whose text is blank gives none of that kind.
    std::optional<std::string> title(std::span<const boost::json::value* const> lines) const override;
    std::optional<std::string> line_model(const boost::json::value& line) const override { return answer_model(line); }

private:
    std::optional<std::string> model_;
    std::unordered_set<std::string> hidden_;
};

}  // namespace orvane::runtime::claude
