#include <gtest/gtest.h>

#include "base/json.hpp"
#include "hub/handed.hpp"
#include "server.hpp"

namespace orvane::hub {
namespace {

TEST(HandedHub, WrittenDriversFirstAndReadBack) {
    HandedHub empty;
    EXPECT_EQ(json::write(empty.to_json()), "{\"drivers\":{},\"sessions\":[]}");

    HandedHub full;
    full.drivers[RuntimeKind::codex] = boost::json::array{1, 2};
    session::HandedSession s;
    s.key = "c1:C1:1.0";
    s.agent = nullptr;
    full.sessions.push_back(s);
    auto text = json::write(full.to_json());
    const std::string head = R"({"drivers":{"codex":[1,2]},"sessions":[{"key":"c1:C1:1.0")";
    EXPECT_TRUE(text.starts_with(head)) << text;
    auto back = HandedHub::from_text(text);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(back->drivers, full.drivers);
    ASSERT_EQ(back->sessions.size(), 1u);
    EXPECT_EQ(back->sessions[0].to_json(), s.to_json());
}

TEST(HandedHub, MissingKeysAreEmptyAndAWrongShapeIsNamed) {
    auto none = HandedHub::from_text("{}");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->sessions.empty());
    EXPECT_TRUE(none->drivers.empty());
    // The array form: fields left off the end read as empty.
    auto bare = HandedHub::from_text("[]");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->sessions.empty());
    for (std::string_view text : {"3", "\"x\"", "true"}) {
        auto wrong = HandedHub::from_text(text);
        ASSERT_FALSE(wrong) << text;
        EXPECT_NE(wrong.error().full().find("struct HandedHub"), std::string::npos) << wrong.error().full();
    }
    EXPECT_FALSE(HandedHub::from_text("{\"drivers\":{\"Claude\":1}}"));
}

TEST(ChatLink, NeedsTheWholeWorkspaceRecord) {
    membership::MeshStatus status;
    status.origin = "https://app.example";
    status.workspaceId = "W1";
    EXPECT_EQ(server::chat_link(status, "c1:C1:1.0"), std::nullopt);
    status.station = "S1";
    EXPECT_EQ(server::chat_link(status, "tovik:c-0a/b c"), "https://app.example/o/W1/S1/tovik%3Ac-0a%2Fb%20c");
}

}  // namespace
}  // namespace orvane::hub
