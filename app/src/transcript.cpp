#include "transcript.hpp"

#include <sys/stat.h>

#include <algorithm>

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

TranscriptTail::TranscriptTail(RuntimeKind kind, fs::path path)
    : kind_(kind), path_(std::move(path)), decoder_(runtime::transcript_decoder(kind)) {}

std::pair<std::size_t, std::vector<TimelineEntry>> TranscriptTail::read() {
    const std::size_t first = take_new();
    return {first, std::vector<TimelineEntry>(entries_.begin() + static_cast<std::ptrdiff_t>(first), entries_.end())};
}

std::size_t TranscriptTail::catch_up() {
    const std::size_t first = take_new();
    return entries_.size() - first;
}

std::size_t TranscriptTail::take_new() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return entries_.size();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < offset_) {
        // Replaced or truncated: read it again from the start.
        offset_ = 0;
        partial_.clear();
        entries_.clear();
    }
    const std::size_t first = entries_.size();
    if (size == offset_) return first;
    // Non-blocking: a pipe put in the file's place cannot hold the reader.
    auto fd = posix::open(path_, O_RDONLY | O_NONBLOCK);
    if (!fd) return first;

    constexpr std::size_t kPiece = std::size_t(256) << 10;
    // The line still being written, then each piece after it: complete lines are taken as each
    // piece comes, and what follows the last newline waits for the next piece.
    std::string buffer = std::move(partial_);
    partial_.clear();
    while (offset_ < size) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - offset_));
        const std::size_t held = buffer.size();
        bool complete_read = false;
        // The size is given back as asked: the library may pass the buffer's larger capacity.
        buffer.resize_and_overwrite(held + want, [&](char* p, std::size_t) {
            auto got = posix::read_at(fd->get(), p + held, want, static_cast<off_t>(offset_));
            complete_read = got && *got == want;
            return held + want;
        });
        if (!complete_read) {
            buffer.resize(held);
            break;
        }
        offset_ += want;
        // Only the new piece can hold a newline: the bytes before it had none.
        const auto last_newline = std::string_view(buffer).substr(held).rfind('\n');
        if (last_newline == std::string_view::npos) continue;
        const std::size_t through = held + last_newline + 1;
        take_lines(std::string_view(buffer).substr(0, through), entries_);
        buffer.erase(0, through);
    }
    partial_ = std::move(buffer);
    return first;
}

void TranscriptTail::take_lines(std::string_view complete, std::vector<TimelineEntry>& out) {
    // A newline is never part of a longer character, so a run of whole lines is mended alone
    // as it would be within the whole file.
    std::string mended;
    if (!utf8::valid(complete)) {
        mended = utf8::lossy(complete);
        complete = mended;
    }
    json_lines::LineParser parser;
    for (std::size_t start = 0; start < complete.size();) {
        std::size_t end = complete.find('\n', start);
        std::string_view line = complete.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        parser.parse(line, [&](const bj::value& v) { take_line(v, out); });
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

void TranscriptTail::weave(std::vector<TimelineEntry> others) {
    auto time_of = [](const TimelineEntry& e) { return e.at ? clock::parse_iso(*e.at) : std::nullopt; };
    std::vector<TimelineEntry> merged;
    merged.reserve(entries_.size() + others.size());
    std::size_t cursor = 0;
    for (auto& e : entries_) {
        if (auto t = time_of(e)) {
            for (; cursor < others.size(); ++cursor) {
                auto other = time_of(others[cursor]);
                if (!other || *other > *t) break;
                merged.push_back(std::move(others[cursor]));
            }
        }
        merged.push_back(std::move(e));
    }
    for (; cursor < others.size(); ++cursor) merged.push_back(std::move(others[cursor]));
    entries_ = std::move(merged);
}

}  // namespace orvane::transcript
