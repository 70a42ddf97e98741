// The real Claude Code and Codex tools write their transcripts; the station finds and reads them.
#include <gtest/gtest.h>

#include <algorithm>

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

    auto claude_path = transcript_path(RuntimeKind::claude, turns.claude_home, turns.claude_session);
    ASSERT_TRUE(claude_path) << "no transcript of session " << turns.claude_session;
    TranscriptTail claude(RuntimeKind::claude, *claude_path);
    auto [claude_first, claude_entries] = claude.read();
    EXPECT_EQ(claude_first, 0u);
    EXPECT_TRUE(has(claude_entries, EntryKind::user, "say hello")) << dump(claude_entries);
    EXPECT_TRUE(has(claude_entries, EntryKind::assistant, turns.claude_answer)) << dump(claude_entries);
    EXPECT_EQ(claude.usage().model_calls, 1u);
    EXPECT_EQ(claude.usage().input_tokens, 5u);
    EXPECT_EQ(claude.usage().output_tokens, 10u);
    EXPECT_TRUE(claude.usage().model);

    auto codex_path = transcript_path(RuntimeKind::codex, turns.codex_home, turns.codex_thread);
    ASSERT_TRUE(codex_path) << "no transcript of thread " << turns.codex_thread;
    TranscriptTail codex(RuntimeKind::codex, *codex_path);
    auto [codex_first, codex_entries] = codex.read();
    EXPECT_EQ(codex_first, 0u);
    EXPECT_TRUE(has(codex_entries, EntryKind::user, "say hello")) << dump(codex_entries);
    EXPECT_TRUE(has(codex_entries, EntryKind::assistant, turns.codex_answer)) << dump(codex_entries);
    EXPECT_EQ(codex.usage(), (TranscriptUsage{1, 10, 0, 2, "fake-model"}));

    // Read again: nothing new.
    EXPECT_TRUE(claude.read().second.empty());
    EXPECT_TRUE(codex.read().second.empty());
}

}  // namespace
}  // namespace orvane::transcript
