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
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return {entries_.size(), {}};
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < offset_) {
        // Replaced or truncated: read it again from the start.
        offset_ = 0;
        partial_.clear();
        entries_.clear();
    }
    if (size == offset_) return {entries_.size(), {}};
    // Non-blocking: a pipe put in the file's place cannot hold the reader.
    auto fd = posix::open(path_, O_RDONLY | O_NONBLOCK);
    if (!fd) return {entries_.size(), {}};

    const std::size_t want = size - offset_;
    const std::size_t held = partial_.size();
    std::string bytes;
    bool complete_read = false;
    bytes.resize_and_overwrite(held + want, [&](char* p, std::size_t n) {
        std::copy(partial_.begin(), partial_.end(), p);
        auto got = posix::read_at(fd->get(), p + held, want, static_cast<off_t>(offset_));
        complete_read = got && *got == want;
        return n;
    });
    if (!complete_read) return {entries_.size(), {}};
    offset_ = size;

    const auto last_newline = bytes.rfind('\n');
    if (last_newline == std::string::npos) {
        partial_ = std::move(bytes);
        return {entries_.size(), {}};
    }
    partial_.assign(bytes, last_newline + 1);
    bytes.resize(last_newline + 1);
    // The bytes go before the new entries are copied into the timeline: a large read holds
    // one of the two at a time.
    std::vector<TimelineEntry> fresh = take_lines(std::move(bytes));
    const std::size_t first = entries_.size();
    entries_.insert(entries_.end(), fresh.begin(), fresh.end());
    return {first, std::move(fresh)};
}

std::vector<TimelineEntry> TranscriptTail::take_lines(std::string complete) {
    if (!utf8::valid(complete)) complete = utf8::lossy(complete);
    std::vector<TimelineEntry> fresh;
    json_lines::LineParser parser;
    for (std::size_t start = 0; start < complete.size();) {
        std::size_t end = complete.find('\n', start);
        std::string_view line = std::string_view(complete).substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        parser.parse(line, [&](const bj::value& v) { take_line(v, fresh); });
    }
    return fresh;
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
