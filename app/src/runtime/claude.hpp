#pragma once
// Claude Code as an agent runtime: one child process of the `claude` tool per session, run in
// print mode with stream-JSON on its standard input and output.
//
// This header holds the reading of the child's output: live progress events for the admin
// clients, and the turn's start and end with the classification of a failed turn.
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/claude_interim.hpp"

namespace orvane::runtime::claude {

// Parses the child's output lines as JSON (nesting up to 127 levels), reusing its memory from
// one line to the next.
class LineParser {
public:
    LineParser();
    ~LineParser();
    LineParser(const LineParser&) = delete;
    LineParser& operator=(const LineParser&) = delete;

    // The line's value, valid until the next call; nullptr when the line is not JSON.
    const boost::json::value* parse(std::string_view line);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The live progress of one child's output. Lines must be fed in the order the child wrote them.
class LiveFromClaude {
public:
    // Appends the live events of one parsed output line to `out`; never fails.
    void feed(const boost::json::value& line, std::vector<live::LiveEvent>& out);
    std::vector<live::LiveEvent> feed(const boost::json::value& line) {
        std::vector<live::LiveEvent> out;
        feed(line, out);
        return out;
    }

private:
    struct Block {
        std::string id;
        std::optional<std::string> tool;
        std::optional<std::string> input;  // tool blocks: the input streamed so far
        std::optional<std::string> parent;
        live::LiveStepKind kind = live::LiveStepKind::text;
    };

    void stream_event(const boost::json::object& line, std::vector<live::LiveEvent>& out);
    void tool_results(const boost::json::object& line, std::vector<live::LiveEvent>& out);
    Block* block_at(std::int64_t index);

    std::string message_;
    // The blocks of the current message by index; a message has few.
    std::vector<std::pair<std::int64_t, Block>> blocks_;
    // Tool calls whose result has not come yet.
    std::unordered_set<std::string> tools_;
};

// A session's turn state, shared by its operations, its output reading and its exit watch.
struct Turn {
    std::optional<std::string> auth_failure;  // "401 <error>" reported during the running turn
    bool busy = false;
    bool aborting = false;
    bool closed = false;
};

// What one output line did to the turn.
struct TurnStep {
    std::optional<RuntimeEvent> event;  // TurnStarted or TurnEnded, to send after the line's live events
    bool interrupt = false;             // the child reported an authentication failure: interrupt the turn
};

// Follows the turn through one parsed output line: a turn the child began by itself, the first
// authentication failure of a turn, and the turn's result.
TurnStep track_turn(const boost::json::value& line, Turn& turn);

// The class of a failed result's text: auth, rate_limit or model.
FailureClass classify_result(std::string_view text);

// Limits of what leaves the decoding.
inline constexpr std::size_t kToolInputLimit = 4096;     // bytes collected per tool call
inline constexpr std::size_t kToolOutputChars = 8000;    // characters of a tool's result
inline constexpr std::size_t kFailureDetailChars = 1000; // characters of a failed turn's detail

}  // namespace orvane::runtime::claude
