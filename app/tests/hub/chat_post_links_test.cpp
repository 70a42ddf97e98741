// A post to the built-in chat attaches the local files it links; a Slack post keeps its text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "hub/tools.hpp"
#include "hub_fixture.hpp"

namespace orvane::hub {
namespace {

namespace fs = std::filesystem;
using orvane::testing::ok;

class PostLinks : public orvane::testing::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        workspace = add("s1").workspace;
        report = fs::path(workspace) / "out" / "report.txt";
        fs::create_directories(report.parent_path());
        std::ofstream(report) << "numbers";
    }
    Result<std::string> post(const std::string& to, const std::string& text) {
        boost::json::object args{{"to", to}, {"text", text}};
        return run(chat_post(*hub, "s1", std::move(args)));
    }
    std::string workspace;
    fs::path report;
};

TEST_F(PostLinks, ABuiltInPostAttachesTheFilesItLinks) {
    const auto chat = ok(store->open_thread("tovik", "TOVIK", "2.0", std::nullopt, std::string("ann"))).id;
    ok(store->join_thread(chat, "s1", "tovik"));
    auto said = post("TOVIK/2.0", fmt::format("see [the report]({})", report.string()));
    ASSERT_TRUE(said) << said.error().full();
    auto stored = ok(store->messages_before(chat, std::nullopt, 10));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text, "see [the report](report%2Etxt)");
    ASSERT_EQ(stored[0].attachments.size(), 1u);
    EXPECT_EQ(stored[0].attachments[0].name, "report.txt");

    // A link to nothing posts nothing.
    auto refused = post("TOVIK/2.0", fmt::format("[gone]({}/missing.txt)", workspace));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(),
              fmt::format("local file link does not name a readable file: {}/missing.txt; correct the path or write it "
                          "as code instead of a link",
                          workspace));
    EXPECT_EQ(ok(store->messages_before(chat, std::nullopt, 10)).size(), 1u);
}

TEST_F(PostLinks, ASlackPostKeepsItsLinksAsWritten) {
    thread("100.1", "s1");
    const auto text = fmt::format("see [the report]({})", report.string());
    auto said = post("C1/100.1", text);
    ASSERT_TRUE(said) << said.error().full();
    EXPECT_EQ(slack->posts(), std::vector<std::string>{"C1/100.1 " + text});
}

}  // namespace
}  // namespace orvane::hub
