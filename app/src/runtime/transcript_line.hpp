#pragma once
// What the runtimes' transcript decoders give every reader of a transcript line: the line's time
// and the token usage of the model answer it records. The decoders themselves are
// runtime/claude_transcript.hpp and runtime/codex_transcript.hpp.
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace orvane::runtime
