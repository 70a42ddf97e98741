// The runtimes' transcripts as the station reads them: a tail over the file (each line parsed and
// handed to the runtime's decoder for usage and timeline steps), read again after it grew, and a
// page of it woven with chat posts.
#include <boost/json/value.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "targets.hpp"
#include "temp_file.hpp"
#include "transcript.hpp"

namespace orvane::fuzz {

namespace {

void transcript(RuntimeKind kind, std::string_view text) {
    const auto path = scratch_file("transcript.jsonl");
    // The file grows in two steps, cut in the middle, as a running agent appends to it.
    const std::size_t cut = text.size() / 2;
    write_scratch(path, text.substr(0, cut));
    transcript::TranscriptTail tail(kind, path);
    (void)tail.read();
    write_scratch(path, text);
    (void)tail.catch_up();
    {
        // Read in one step, the file gives the same timeline and totals: a line cut by the first
        // read counts once, when its end has come.
        transcript::TranscriptTail whole(kind, path);
        (void)whole.catch_up();
        fuzz_check(whole.entries() == tail.entries(), "a transcript read in two steps gives other entries");
        fuzz_check(whole.usage() == tail.usage(), "a transcript read in two steps gives other totals");
    }
    std::vector<runtime::TimelineEntry> posts(1);
    posts[0].at = "2026-01-01T00:00:00.000Z";
    posts[0].text = "post";
    tail.weave(posts);
    (void)transcript::to_json(tail.usage());
    for (const auto& e : tail.entries()) (void)transcript::to_json(e);
    (void)transcript::page_before(kind, path, posts, tail.entries().size(), 5);

    // The decoder alone over whole lines, for what the tail does not ask of it.
    auto decoder = runtime::transcript_decoder(kind);
    std::vector<boost::json::value> lines;
    each_line(text, [&](std::string_view line) {
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        if (!ec && lines.size() < 64) lines.push_back(std::move(v));
    });
    decoder->survey(lines);
    std::vector<runtime::Message> messages;
    std::vector<const boost::json::value*> pointers;
    for (const auto& v : lines) {
        decoder->messages(v, messages);
        (void)decoder->line_model(v);
        (void)runtime::line_time(v);
        pointers.push_back(&v);
    }
    (void)decoder->session_head(lines);
    (void)decoder->title(pointers);
}

}  // namespace

int fuzz_claude_transcript(const std::uint8_t* data, std::size_t size) {
    transcript(RuntimeKind::claude, as_text(data, size));
    return 0;
}

int fuzz_codex_rollout(const std::uint8_t* data, std::size_t size) {
    transcript(RuntimeKind::codex, as_text(data, size));
    return 0;
}

}  // namespace orvane::fuzz
