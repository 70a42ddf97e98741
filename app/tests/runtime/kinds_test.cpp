// The runtimes' table: one row per kind, in the kinds' order, whose facts tell the runtimes apart
// and whose decoder reads its own runtime's transcripts.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>
#include <string>

#include "runtime/kinds.hpp"
#include "runtime/transcript_line.hpp"

namespace orvane::runtime {
namespace {

TEST(Kinds, EveryKindHasOneRowInOrderWithFactsOfItsOwn) {
    ASSERT_EQ(kinds().size(), names<RuntimeKind>().size());
    std::set<std::string_view> displays, memories, folders, variables, programs;
    for (std::size_t i = 0; i < kinds().size(); ++i) {
        const KindRow& r = kinds()[i];
        SCOPED_TRACE(r.name());
        EXPECT_EQ(static_cast<std::size_t>(r.kind), i);
        EXPECT_EQ(&row(r.kind), &r);
        EXPECT_EQ(named<RuntimeKind>(r.name()), r.kind);
        // Two runtimes sharing a home's file or variable would overwrite each other's.
        EXPECT_TRUE(displays.insert(r.display).second);
        EXPECT_TRUE(memories.insert(r.memory_file).second);
        EXPECT_TRUE(folders.insert(r.transcripts).second);
        EXPECT_TRUE(variables.insert(r.home_variable).second);
        EXPECT_TRUE(programs.insert(r.program).second);
        EXPECT_FALSE(r.subscription.empty());
        EXPECT_FALSE(r.login_typed.empty());
        EXPECT_FALSE(r.login_args.empty());
        ASSERT_NE(r.decoder, nullptr);
        EXPECT_NE(r.decoder({}, std::nullopt), nullptr);
    }
}

TEST(Kinds, EachRowsDecoderReadsItsOwnRuntimesLines) {
    struct Case {
        RuntimeKind kind;
        const char* line;
        std::optional<std::string> model;
    };
    const char* claude_line = R"({"type":"assistant","message":{"model":"m"}})";
    const char* codex_line = R"({"type":"turn_context","payload":{"model":"gpt-x"}})";
    const Case cases[] = {
        {RuntimeKind::claude, claude_line, "m"},
        {RuntimeKind::claude, codex_line, std::nullopt},
        {RuntimeKind::codex, codex_line, "gpt-x"},
        {RuntimeKind::codex, claude_line, std::nullopt},
    };
    for (const auto& c : cases) {
        auto decoder = row(c.kind).decoder({}, std::nullopt);
        EXPECT_EQ(decoder->line_model(boost::json::parse(c.line)), c.model) << name(c.kind) << " " << c.line;
        EXPECT_EQ(transcript_decoder(c.kind)->line_model(boost::json::parse(c.line)), c.model) << name(c.kind);
    }
}

TEST(Kinds, ByKindGivesEachRuntimeItsValue) {
    const ByKind<std::string> by("for claude", "for codex");
    EXPECT_EQ(by[RuntimeKind::claude], "for claude");
    EXPECT_EQ(by[RuntimeKind::codex], "for codex");
}

}  // namespace
}  // namespace orvane::runtime
