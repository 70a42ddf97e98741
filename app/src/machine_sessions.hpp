#pragma once
// The conversations the machine's own agent tools ran outside the station: the text filters
// that tell a person's request from the wrappers the tools put around it.
#include <optional>
#include <string>
#include <string_view>

namespace orvane::machine_sessions {

// The request inside a person's message: none for an instructions preamble ("# AGENTS.md
// instructions…"); for a text that opens with a Markdown heading and holds "## My request for
// Codex:" (else "## My request:"), what follows its first occurrence, trimmed; otherwise the
// whole text.
std::optional<std::string> request_text(std::string_view text);

// A text that is one element wrapped in its own tags, such as "<turn_aborted>…</turn_aborted>":
// after trimming it opens with "<name>" (ASCII letters, digits, "_" and "-") and ends with
// "</name>".
bool is_wrapped_block(std::string_view text);

}  // namespace orvane::machine_sessions
