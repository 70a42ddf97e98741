#pragma once
// The agents' transcripts, read and never written: the incremental reader that turns appended
// lines into timeline entries and token totals through its runtime's decoder
// (runtime/transcript_line.hpp).
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/codex_script.hpp"
#include "runtime/codex_transcript.hpp"
#include "runtime/transcript_line.hpp"
#include "runtime/transcript_text.hpp"
#include "shapes.hpp"

namespace orvane::transcript {

// ---- Timelines

using runtime::EntryKind;
using runtime::TimelineEntry;
using runtime::word;

// {"at", "kind", "text", "tool"?, "ok"?, "callId"?, "subagent"?}: "at" always (null when
// absent), the optional keys only when present, "subagent" only when true.
boost::json::value to_json(const TimelineEntry& e);

// Token totals of one transcript.
struct TranscriptUsage {
    std::uint64_t model_calls = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t cached_tokens = 0;
    std::uint64_t output_tokens = 0;
    // The last model named; "<synthetic>" never counts.
    std::optional<std::string> model;
    bool operator==(const TranscriptUsage&) const = default;
};

// {"modelCalls", "inputTokens", "cachedTokens", "outputTokens", "model"} with model null when unknown.
boost::json::value to_json(const TranscriptUsage& u);

using runtime::transcript_path;

// Reads a transcript as it grows: each call consumes what was appended since the last one.
//
// Invariants:
// 1. `offset_` counts the bytes of the file consumed; it only grows, except when the file is
//    found shorter than it, which restarts reading at 0 with `partial_` and `entries_` emptied
//    (the usage totals and the id tables are kept).
// 2. `partial_` holds the bytes after the last newline consumed: a line still being written
//    gives its entries once, when its newline has come. It never holds more than `line_limit_`:
//    a longer line is passed over whole (`skipping_` until its newline), giving nothing.
// 3. `entries_` is the timeline in file order, or after `weave` in merged order with later reads
//    appended after it; what `pass` and `next_slice` handed on is not in it.
// 4. `answers_` holds the key of every answer whose usage was counted, with the largest output
//    counted for it (Claude repeats a message's usage on each line it streams, Codex repeats a
//    count): an answer adds to the totals once, and later only the growth of its output.
// 5. `decoder_` has been fed every complete line consumed that it said may matter to it, in file
//    order, since the tail was made (a restart at 0 keeps it: the calls it hides and the model it
//    follows stay true).
// A tail is a plain object: its one owner calls it from one thread at a time.
class TranscriptTail {
public:
    // The longest line read: a tool's result of this size is far past what a timeline shows, and
    // a line that never ends must not grow the reader's memory without end.
    static constexpr std::size_t kLineLimit = std::size_t(64) << 20;

    // `line_limit`: the longest line read (tests shorten it).
    TranscriptTail(RuntimeKind kind, std::filesystem::path path, std::size_t line_limit = kLineLimit);

    // The position in `entries()` of the first new entry, and copies of the new entries. Never
    // fails: a missing or unreadable file gives no entries and leaves the offset, so the next
    // call tries again. The unread part is read in pieces through one buffer (a fresh buffer of
    // the whole part would be megabytes of new pages to fault in); a piece that cannot be read
    // ends the call with what the pieces before it gave, and the next call goes on from there.
    // The I/O blocks.
    std::pair<std::size_t, std::vector<TimelineEntry>> read();
    // The same without the copies, for a reader that looks at `entries()` afterwards: the count
    // of new entries. A whole transcript's first read copied is its timeline made twice.
    std::size_t catch_up();
    // The same, but the new entries are not kept: each piece's go to `take`, in order, in a list
    // that is emptied after it (take may move them out). For a reader that keeps few of them.
    using Pass = std::function<void(std::vector<TimelineEntry>&)>;
    void pass(const Pass& take);

    // What one bounded read gives.
    struct Slice {
        // The file was found shorter than what had been consumed: reading started over at 0, and
        // `entries` begin the timeline anew.
        bool restarted = false;
        std::vector<TimelineEntry> entries;
        // The totals after this slice.
        TranscriptUsage usage;
        // The file held more than the slice took.
        bool more = false;
    };
    // The same as `read`, but of at most `most` bytes of the unread part (at least one byte), and
    // the new entries are handed back, not kept in `entries()`. A line longer than the slice waits
    // whole across slices, as it does across pieces, and gives its entries with its newline; a
    // piece that cannot be read ends the slice as it ends a read. The I/O blocks.
    Slice next_slice(std::uint64_t most);
    // Empties `entries()` and gives them, for a reader that keeps the timeline elsewhere.
    std::vector<TimelineEntry> take_entries() { return std::exchange(entries_, {}); }

    // Merges entries in time order (the session's own chat posts) into the timeline by their
    // timestamps; at equal times the woven entry goes first, and entries without a readable
    // time keep their place in their own list.
    void weave(std::vector<TimelineEntry> others);
    // Adds entries known from elsewhere (a post made just now) at the timeline's end.
    void append(std::vector<TimelineEntry> more) {
        entries_.insert(entries_.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }

    const std::filesystem::path& path() const { return path_; }
    RuntimeKind kind() const { return kind_; }
    std::uint64_t offset() const { return offset_; }
    const std::vector<TimelineEntry>& entries() const { return entries_; }
    const TranscriptUsage& usage() const { return usage_; }

private:
    struct Taken {
        // Where the new entries begin in `entries_`.
        std::size_t first = 0;
        bool restarted = false;
        bool more = false;
    };
    // Appends the new entries of at most `most` bytes to `entries_` (or passes them on).
    Taken take_new(const Pass* pass, std::uint64_t most);
    // The entries of complete lines, in order (usage counted on the way).
    void take_lines(std::string_view complete, std::vector<TimelineEntry>& out);
    void take_line(const boost::json::value& line, std::vector<TimelineEntry>& out);
    // Whether the answer was new.
    bool count(const runtime::AnswerUsage& answer);

    const RuntimeKind kind_;
    const std::filesystem::path path_;
    const std::size_t line_limit_;
    std::uint64_t offset_ = 0;
    std::string partial_;
    bool skipping_ = false;
    std::vector<TimelineEntry> entries_;
    TranscriptUsage usage_;
    std::unordered_map<std::string, std::int64_t> answers_;
    std::unique_ptr<runtime::TranscriptDecoder> decoder_;
};

// The `count` entries before `position` of the timeline that a tail of the transcript read whole
// and woven with `posts` would hold (all of them when fewer), and the position of the first. Only
// those entries are kept while the transcript is read. The I/O blocks.
std::pair<std::uint64_t, std::vector<TimelineEntry>> page_before(RuntimeKind kind, const std::filesystem::path& path,
                                                                 std::vector<TimelineEntry> posts,
                                                                 std::uint64_t position, std::uint64_t count);

// ---- What the runtimes' decoders read with, for the readers of timelines

using runtime::clip;
using runtime::clip_pretty;
using runtime::pretty;
using runtime::text_of;
using runtime::codex::parse_literal;
using runtime::codex::parse_quoted;
using runtime::codex::script_calls;
using runtime::codex::ScriptCall;
using runtime::codex::ScriptCalls;
using runtime::codex::user_text;

}  // namespace orvane::transcript
