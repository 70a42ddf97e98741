#include "model.hpp"
#include "reasoning.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(Model, Keys) {
    struct Case {
        std::string_view name, key;
    } cases[] = {
        {" Claude-Sonnet-4-5-20250929 ", "claude-sonnet-4-5"},
        {"\xE3\x80\x80gpt-5\xC2\xA0", "gpt-5"},  // Unicode blanks
        {"anthropic/claude-opus-4-1@20250805", "claude-opus-4-1"},
        {"vertex/claude-sonnet-4@20250514[1m]", "claude-sonnet-4[1m]"},
        {"us.anthropic.claude-3-7-sonnet-20250219-v1:0", "claude-3-7-sonnet"},
        {"gpt-4o-2024-08-06", "gpt-4o"},
        {"x-2024-08-06", "x"},
        {"2024-08-06", "2024-08-06"},
        {"20240229", "20240229"},
        {"gpt-4-0613", "gpt-4-0613"},
        {"claude-3-5-haiku-latest", "claude-3-5-haiku-latest"},
        {"Claude-Opus-4-6-20260101[1M]", "claude-opus-4-6[1m]"},
        {"openai/gpt-5.1-codex", "gpt-5.1-codex"},
        {"gpt.5", "5"},
        {"abc.", "abc."},
        {".abc", ".abc"},
        {"model-v2", "model-v2"},
        {"x-v1:", "x-v1:"},
        {"x-v:0", "x-v:0"},
        {"x-v1:0a", "x-v1:0a"},
        {"x-v1:0-v2", "x-v1:0-v2"},
        {"claude-v1:0", "claude"},
        {"foo@bar/baz", "baz"},
        {"a/b/", ""},
        {"", ""},
        {"[1m]", "[1m]"},
        {"\xC3\x89LAN-\xC3\x96", "\xC3\xA9lan-\xC3\xB6"},  // non-ASCII capitals lower too
        {"x--20250101", "x-"},
    };
    for (const auto& c : cases) EXPECT_EQ(model::key(c.name), c.key) << c.name;
}

TEST(Model, Same) {
    EXPECT_TRUE(model::same("Claude-Opus-4-1", "anthropic/claude-opus-4-1-20250805"));
    EXPECT_FALSE(model::same("gpt-5", "gpt-5-codex"));
    EXPECT_TRUE(model::same("x", "x"));
}

TEST(Reasoning, Available) {
    using V = std::vector<std::string>;
    const V codex{"minimal", "low", "medium", "high", "xhigh"};
    const V claude{"low", "medium", "high", "xhigh", "max"};
    EXPECT_EQ(reasoning::available("codex", std::nullopt, nullptr), codex);
    EXPECT_EQ(reasoning::available("claude", "claude-opus-4-1", nullptr), claude);
    EXPECT_EQ(reasoning::available("other", "m", nullptr), claude);

    reasoning::EffortTable table{{"codex", {{"gpt-5", {"low", "high"}}, {"gpt-5-2025-08-07", {"medium"}}}},
                                 {"claude", {}}};
    EXPECT_EQ(reasoning::available("codex", "gpt-5", &table), (V{"low", "high"}));
    EXPECT_EQ(reasoning::available("codex", "OpenAI/GPT-5-2025-01-01", &table), (V{"low", "high"}));
    EXPECT_EQ(reasoning::available("codex", "gpt-4o", &table), codex);  // no same model
    EXPECT_EQ(reasoning::available("codex", std::nullopt, &table), codex);
    EXPECT_EQ(reasoning::available("claude", "claude-opus-4-1", &table), claude);  // empty model map
}

}  // namespace
}  // namespace orvane
