#pragma once
// The tool calls in a script the Codex agent ran through its "exec" tool, read and never run: a
// small reader of the script's literal calls "tools.NAME(LITERAL)".
#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::runtime::codex {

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

// The calls of a script in order.
ScriptCalls script_calls(std::string_view script);
// One literal (a string, array, object, true, false, null or number) at position `at` of the
// script's characters, white space skipped first: the value as JSON and the position after it.
// Arrays and objects nest at most 127 levels, as the JSON reader's; a deeper one is no literal.
std::optional<std::pair<boost::json::value, std::size_t>> parse_literal(std::u32string_view chars, std::size_t at);
// One quoted string whose opening quote (", ' or `) stands at `at`: the text and the position
// after its closing quote.
std::optional<std::pair<std::string, std::size_t>> parse_quoted(std::u32string_view chars, std::size_t at);

}  // namespace orvane::runtime::codex
