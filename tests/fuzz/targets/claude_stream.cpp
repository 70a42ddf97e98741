// Claude Code's stream-JSON output, line by line as a child's reader takes it: parsed, turned
// into live events, and followed for the turn's start, end and authentication failures.
#include <boost/json/value.hpp>

#include <vector>

#include "runtime/claude_stream.hpp"
#include "targets.hpp"

namespace orvane::fuzz {

int fuzz_claude_stream(const std::uint8_t* data, std::size_t size) {
    using namespace runtime::claude;
    LineParser parser;
    LiveFromClaude live;
    Turn turn;
    std::vector<runtime::LiveEvent> scratch;
    each_line(as_text(data, size), [&](std::string_view line) {
        const auto* v = parser.parse(line);
        if (!v) return;
        scratch.clear();
        live.feed(*v, scratch);
        (void)track_turn(*v, turn);
        // A turn ended by a result takes the next prompt, as the session's prompt does.
        if (!turn.busy) turn.busy = true;
    });
    return 0;
}

}  // namespace orvane::fuzz
