#include "shapes.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace orvane {
namespace {

std::optional<RuntimeKind> runtime_of(std::string_view text) { return from_value<RuntimeKind>(boost::json::parse(text)); }

TEST(Shapes, RuntimeKindForms) {
    struct Case {
        std::string_view json;
        std::optional<RuntimeKind> want;
    } cases[] = {
        {R"("claude")", RuntimeKind::claude},
        {R"({"claude":null})", RuntimeKind::claude},
        {R"("codex")", RuntimeKind::codex},
        {R"({"codex":null})", RuntimeKind::codex},
        {R"({"claude":null,"codex":null})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"claude":1})", std::nullopt},
        {R"({"claude":true})", std::nullopt},
        {R"("Claude")", std::nullopt},
        {R"(" claude")", std::nullopt},
        {R"(0)", std::nullopt},
        {R"(null)", std::nullopt},
        {R"(["claude"])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(runtime_of(c.json), c.want) << c.json;
}

TEST(Shapes, NamesRoundTrip) {
    for (auto k : {AccessKind::subscription, AccessKind::opencode_go, AccessKind::anthropic_api, AccessKind::env}) {
        auto v = to_value(k);
        EXPECT_EQ(from_value<AccessKind>(v), k) << boost::json::serialize(v);
    }
    EXPECT_EQ(boost::json::serialize(to_value(AccessKind::opencode_go)), R"("opencode-go")");
    EXPECT_EQ(boost::json::serialize(to_value(AccessKind::anthropic_api)), R"("anthropic-api")");
    EXPECT_EQ(name(ConnectMode::single_session), "single-session");
    EXPECT_EQ(named<ConnectMode>("multi-session"), ConnectMode::multi_session);
    EXPECT_EQ(named<ConnectMode>("Multi-session"), std::nullopt);
}

TEST(Shapes, UnknownVariantListsNames) {
    EXPECT_EQ(unknown_variant("Claude", names<RuntimeKind>()), "unknown variant `Claude`, expected one of `claude`, `codex`");
    EXPECT_EQ(unknown_variant("x", names<AccessKind>()),
              "unknown variant `x`, expected one of `subscription`, `opencode-go`, `anthropic-api`, `env`");
}

}  // namespace
}  // namespace orvane
