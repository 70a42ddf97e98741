#pragma once
// What a Slack thread shows while an agent works in it: the short progress line of a tool, and
// the errors that tell the status line cannot be used there.
#include <string_view>

namespace orvane::chat::status {

// The progress line of a running tool, judged by its name in any letter case. A tool of an MCP
// server ("mcp__<server>__<tool>") is judged by its own name.
std::string_view tool_status(std::string_view tool);

// True when the error of a status call shows the app may not use the status line in this thread
// (the thread then falls back to a reaction).
bool no_status(std::string_view error);

}  // namespace orvane::chat::status
