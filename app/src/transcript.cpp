#include "transcript.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <deque>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/posix.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "json_lines.hpp"

namespace orvane::transcript {

namespace bj = boost::json;
namespace fs = std::filesystem;

// ---- Timelines

bj::value to_json(const TimelineEntry& e) {
    bj::object o;
    o.reserve(7);
    o["at"] = e.at ? bj::value(*e.at) : bj::value(nullptr);
    o["kind"] = word(e.kind);
    o["text"] = e.text;
    if (e.tool) o["tool"] = *e.tool;
    if (e.ok) o["ok"] = *e.ok;
    if (e.call_id) o["callId"] = *e.call_id;
    if (e.subagent) o["subagent"] = true;
    return o;
}

bj::value to_json(const TranscriptUsage& u) {
    return bj::object{{"modelCalls", u.model_calls},
                      {"inputTokens", u.input_tokens},
                      {"cachedTokens", u.cached_tokens},
                      {"outputTokens", u.output_tokens},
                      {"model", u.model ? bj::value(*u.model) : bj::value(nullptr)}};
}

TranscriptTail::TranscriptTail(RuntimeKind kind, fs::path path, std::size_t line_limit)
    : kind_(kind), path_(std::move(path)), line_limit_(line_limit), decoder_(runtime::transcript_decoder(kind)) {}

namespace {
constexpr std::uint64_t kAll = UINT64_MAX;
}  // namespace

std::pair<std::size_t, std::vector<TimelineEntry>> TranscriptTail::read() {
    const std::size_t first = take_new(nullptr, kAll).first;
    return {first, std::vector<TimelineEntry>(entries_.begin() + static_cast<std::ptrdiff_t>(first), entries_.end())};
}

std::size_t TranscriptTail::catch_up() {
    const std::size_t first = take_new(nullptr, kAll).first;
    return entries_.size() - first;
}

void TranscriptTail::pass(const Pass& take) { take_new(&take, kAll); }

TranscriptTail::Slice TranscriptTail::next_slice(std::uint64_t most) {
    Slice slice;
    const Pass take = [&](std::vector<TimelineEntry>& piece) {
        if (slice.entries.empty()) {
            slice.entries = std::move(piece);
            return;
        }
        slice.entries.insert(slice.entries.end(), std::make_move_iterator(piece.begin()),
                             std::make_move_iterator(piece.end()));
    };
    const auto taken = take_new(&take, std::max<std::uint64_t>(most, 1));
    slice.restarted = taken.restarted;
    slice.more = taken.more;
    slice.usage = usage_;
    return slice;
}

TranscriptTail::Taken TranscriptTail::take_new(const Pass* pass, std::uint64_t most) {
    Taken taken;
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        taken.first = entries_.size();
        return taken;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < offset_) {
        // Replaced or truncated: read it again from the start.
        offset_ = 0;
        partial_.clear();
        skipping_ = false;
        entries_.clear();
        taken.restarted = true;
    }
    taken.first = entries_.size();
    if (size == offset_) return taken;
    // Non-blocking: a pipe put in the file's place cannot hold the reader.
    auto fd = posix::open(path_, O_RDONLY | O_NONBLOCK);
    if (!fd) return taken;

    const std::uint64_t end = size - offset_ > most ? offset_ + most : size;
    constexpr std::size_t kPiece = std::size_t(256) << 10;
    // Passed on, each piece's entries are made in one reused list rather than kept.
    std::vector<TimelineEntry> passing;
    auto& out = pass ? passing : entries_;
    // The line still being written, then each piece after it: complete lines are taken as each
    // piece comes, and what follows the last newline waits for the next piece.
    std::string buffer = std::move(partial_);
    partial_.clear();
    bool failed = false;
    while (offset_ < end) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, end - offset_));
        std::size_t held = buffer.size();
        bool complete_read = false;
        // The size is given back as asked: the library may pass the buffer's larger capacity.
        buffer.resize_and_overwrite(held + want, [&](char* p, std::size_t) {
            auto got = posix::read_at(fd->get(), p + held, want, static_cast<off_t>(offset_));
            complete_read = got && *got == want;
            return held + want;
        });
        if (!complete_read) {
            buffer.resize(held);
            failed = true;
            break;
        }
        offset_ += want;
        if (skipping_) {
            // The rest of a line over the limit, up to its newline, goes unread.
            const auto ends = std::string_view(buffer).find('\n');
            if (ends == std::string_view::npos) {
                buffer.clear();
                continue;
            }
            buffer.erase(0, ends + 1);
            held = 0;
            skipping_ = false;
        }
        // Only the new piece can hold a newline: the bytes before it had none.
        const auto last_newline = std::string_view(buffer).substr(held).rfind('\n');
        if (last_newline == std::string_view::npos) {
            if (buffer.size() > line_limit_) {
                buffer.clear();
                skipping_ = true;
            }
            continue;
        }
        const std::size_t through = held + last_newline + 1;
        take_lines(std::string_view(buffer).substr(0, through), out);
        buffer.erase(0, through);
        if (pass) {
            (*pass)(passing);
            passing.clear();
        }
    }
    partial_ = std::move(buffer);
    taken.more = !failed && offset_ < size;
    return taken;
}

void TranscriptTail::take_lines(std::string_view complete, std::vector<TimelineEntry>& out) {
    json_lines::LineParser parser;
    auto take = [&](const bj::value& v) { take_line(v, out); };
    for (std::size_t start = 0; start < complete.size();) {
        std::size_t end = complete.find('\n', start);
        std::string_view line = complete.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Mending touches no ASCII byte, so the search for names finds the same in either form.
        if (line.empty() || !decoder_->may_matter(line)) continue;
        // The parser refuses invalid UTF-8 (with the same rules as utf8::valid), so only a line it
        // refuses is checked and, when invalid, mended (each invalid byte becomes U+FFFD) and
        // parsed again. A newline is never part of a longer character, so a line is mended alone
        // as it would be within the whole file.
        if (!parser.parse(line, take) && !utf8::valid(line)) parser.parse(utf8::lossy(line), take);
    }
}

void TranscriptTail::take_line(const bj::value& line, std::vector<TimelineEntry>& out) {
    if (auto answer = decoder_->usage(line); answer && count(*answer) && answer->model && decoder_->model_call(*answer))
        usage_.model = std::move(answer->model);
    if (const auto& named = decoder_->model()) usage_.model = named;
    decoder_->steps(line, out);
}

bool TranscriptTail::count(const runtime::AnswerUsage& answer) {
    auto [counted, fresh] = answers_.try_emplace(answer.key, answer.output);
    if (!fresh) {
        // The same answer again, written as it streamed: only its output may have grown.
        if (answer.output > counted->second) {
            usage_.output_tokens += static_cast<std::uint64_t>(answer.output - counted->second);
            counted->second = answer.output;
        }
        return false;
    }
    // Each count is at most runtime::kMaxTokens: no sum of them overflows in any real transcript.
    usage_.model_calls += 1;
    usage_.input_tokens +=
        static_cast<std::uint64_t>(answer.input + answer.cache_read + answer.cache_write + answer.cache_write_long);
    usage_.cached_tokens += static_cast<std::uint64_t>(answer.cache_read);
    usage_.output_tokens += static_cast<std::uint64_t>(answer.output);
    return true;
}

namespace {

std::optional<std::int64_t> time_of(const TimelineEntry& e) { return e.at ? clock::parse_iso(*e.at) : std::nullopt; }

// Merges entries in time order into a timeline given entry by entry, as `TranscriptTail::weave`
// describes.
class Weaver {
public:
    explicit Weaver(std::vector<TimelineEntry> others) : others_(std::move(others)) {
        times_.reserve(others_.size());
        for (const auto& e : others_) times_.push_back(time_of(e));
    }

    // The woven entries due before `e`, then `e`.
    template <class Emit>
    void add(TimelineEntry&& e, Emit&& emit) {
        if (auto t = time_of(e))
            for (; cursor_ < others_.size() && times_[cursor_] && *times_[cursor_] <= *t; ++cursor_)
                emit(std::move(others_[cursor_]));
        emit(std::move(e));
    }
    // The woven entries left, after the timeline's last.
    template <class Emit>
    void finish(Emit&& emit) {
        for (; cursor_ < others_.size(); ++cursor_) emit(std::move(others_[cursor_]));
    }

private:
    std::vector<TimelineEntry> others_;
    std::vector<std::optional<std::int64_t>> times_;
    std::size_t cursor_ = 0;
};

}  // namespace

void TranscriptTail::weave(std::vector<TimelineEntry> others) {
    std::vector<TimelineEntry> merged;
    merged.reserve(entries_.size() + others.size());
    auto keep = [&](TimelineEntry&& e) { merged.push_back(std::move(e)); };
    Weaver weaver(std::move(others));
    for (auto& e : entries_) weaver.add(std::move(e), keep);
    weaver.finish(keep);
    entries_ = std::move(merged);
}

std::pair<std::uint64_t, std::vector<TimelineEntry>> page_before(RuntimeKind kind, const fs::path& path,
                                                                 std::vector<TimelineEntry> posts,
                                                                 std::uint64_t position, std::uint64_t count) {
    // Only the last `count` entries before `position` are held; the others are counted and freed
    // as they come, so their memory is used again rather than a whole timeline faulted in.
    std::uint64_t seen = 0;
    std::deque<TimelineEntry> kept;
    auto keep = [&](TimelineEntry&& e) {
        if (seen++ >= position) return;
        kept.push_back(std::move(e));
        if (kept.size() > count) kept.pop_front();
    };
    Weaver weaver(std::move(posts));
    TranscriptTail tail(kind, path);
    tail.pass([&](std::vector<TimelineEntry>& piece) {
        for (auto& e : piece) weaver.add(std::move(e), keep);
    });
    weaver.finish(keep);
    const std::uint64_t end = std::min(seen, position);
    return {end - kept.size(), std::vector<TimelineEntry>(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()))};
}

}  // namespace orvane::transcript
