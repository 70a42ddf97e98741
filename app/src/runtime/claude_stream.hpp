#pragma once
// Claude Code's stream-JSON, both ways: the child's output lines read into live progress events
// and the turn's start and end, the class of a failed result, and the lines written to the child.
// Nothing here does I/O or keeps more than the state of one child's stream.
#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"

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
    void feed(const boost::json::value& line, std::vector<LiveEvent>& out);
    std::vector<LiveEvent> feed(const boost::json::value& line) {
        std::vector<LiveEvent> out;
        feed(line, out);
        return out;
    }

private:
    struct Block {
        std::string id;
        std::optional<std::string> tool;
        std::optional<std::string> input;  // tool blocks: the input streamed so far
        std::optional<std::string> parent;
        LiveStepKind kind = LiveStepKind::text;
    };

    void stream_event(const boost::json::object& line, std::vector<LiveEvent>& out);
    void tool_results(const boost::json::object& line, std::vector<LiveEvent>& out);
    Block* block_at(std::int64_t index);

    std::string message_;
    // The blocks of the current message by index; a message has few.
    std::vector<std::pair<std::int64_t, Block>> blocks_;
    // Tool calls whose result has not come yet.
    std::unordered_set<std::string> tools_;
};

// A session's turn state: moved by track_turn as the child's lines come, and by the session's
// operations and its exit watch, all on the event loop.
//
// Invariants:
// 1. Idle (`busy` false) until prompt sets `busy` before its line is written, or the child's
//    "init" starts a turn by itself (then TurnStarted is sent). A "result" line ends the turn:
//    `busy`, `aborting` and `auth_failure` are cleared and TurnEnded is sent.
// 2. `aborting` is set by abort, or by the first 401/403 of a running turn (which also records
//    `auth_failure` and asks for an interrupt); the turn then ends failed (auth) or aborted.
// 3. `closed` is set for good when the child exits (a busy turn then ends failed, "exited") or
//    is handed to the next binary; a closed turn takes no prompt and reads no more lines.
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
// A child's output is not trusted to be sane: the live progress follows at most this many blocks
// of one message and this many tool calls awaiting their results; past them, new ones are not
// shown live (the transcript keeps everything).
inline constexpr std::size_t kLiveBlocksPerMessage = 256;
inline constexpr std::size_t kLiveOpenTools = 256;
inline constexpr std::size_t kToolOutputChars = 8000;    // characters of a tool's result
inline constexpr std::size_t kFailureDetailChars = 1000; // characters of a failed turn's detail

// ---- Messages to the child

// A user message line: {"type":"user","message":{"role":"user","content":[{"type":"text","text":…}]}}.
std::string user_message(std::string_view text);
// A control request line: {"type":"control_request","request_id":"<kind>-<uuid>","request":{"subtype":…}}.
std::string control_request(std::string_view kind, std::string_view subtype);

}  // namespace orvane::runtime::claude
