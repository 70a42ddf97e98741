// The real Claude Code and Codex tools write their transcripts; the station finds and reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "e2e_support.hpp"
#include "temp_dir.hpp"
#include "transcript.hpp"

namespace orvane::transcript {
namespace {

bool has(const std::vector<TimelineEntry>& entries, EntryKind kind, const std::string& text) {
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.kind == kind && e.text == text; });
}

std::string dump(const std::vector<TimelineEntry>& entries) {
    std::string out;
    for (const auto& e : entries) out += std::string(word(e.kind)) + ": " + e.text + "\n";
    return out;
}

TEST(Transcripts, OneTurnOfEachToolReadsAsItsTimelineAndUsage) {
    testing::TempDir dir(e2e::work_base());
    auto turns = e2e::record_turns(dir.path());

    // What each tool's transcript of the turn holds; none where the tool's own model decides.
    struct Case {
        RuntimeKind runtime;
        std::filesystem::path home;
        std::string id;
        std::string answer;
        std::uint64_t input = 0;
        std::uint64_t output = 0;
        std::optional<std::uint64_t> cached;
        std::optional<std::string> model;
    };
    for (const auto& c :
         {Case{RuntimeKind::claude, turns.claude_home, turns.claude_session, turns.claude_answer, 5, 10, {}, {}},
          Case{RuntimeKind::codex, turns.codex_home, turns.codex_thread, turns.codex_answer, 10, 2, 0, "fake-model"}}) {
        SCOPED_TRACE(c.id);
        auto path = transcript_path(c.runtime, c.home, c.id);
        ASSERT_TRUE(path) << "no transcript of " << c.id;
        TranscriptTail tail(c.runtime, *path);
        auto [first, entries] = tail.read();
        EXPECT_EQ(first, 0u);
        EXPECT_TRUE(has(entries, EntryKind::user, "say hello")) << dump(entries);
        EXPECT_TRUE(has(entries, EntryKind::assistant, c.answer)) << dump(entries);
        const auto& usage = tail.usage();
        EXPECT_EQ(usage.model_calls, 1u);
        EXPECT_EQ(usage.input_tokens, c.input);
        EXPECT_EQ(usage.output_tokens, c.output);
        if (c.cached) {
            EXPECT_EQ(usage.cached_tokens, *c.cached);
        }
        EXPECT_TRUE(usage.model);
        if (c.model) {
            EXPECT_EQ(usage.model, c.model);
        }

        // Read again: nothing new.
        EXPECT_TRUE(tail.read().second.empty());
    }
}

}  // namespace
}  // namespace orvane::transcript
