#pragma once
// Claude Code's transcript, one JSON line at a time: what the station's readers take from a line
// of a "projects/…/{session}.jsonl" file (token usage, the model). Nothing here does I/O or keeps
// state between lines; the live stream of a running child is runtime/claude_stream.hpp's.
#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace orvane::runtime::claude
