// A Slack connect's surface against the loopback Slack: tokens, identity, posting with files,
// thread history and the mapping of Slack events.
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "chat/slack.hpp"
#include "error_of.hpp"
#include "slack_fixture.hpp"
#include "temp_dir.hpp"

namespace orvane::chat::slack {
namespace {

namespace bj = boost::json;
using testing::SlackTest;
using fakes::SlackAnswer;

class SlackSurfaceTest : public SlackTest {
protected:
    std::shared_ptr<SlackSurface> surface = *SlackSurface::create(loop.io.get_executor(), pool, "xapp-1", "xoxb-1", nullptr);

    store::Attachment file(const std::string& name, const std::string& bytes) {
        auto path = dir.path() / name;
        std::ofstream(path) << bytes;
        return {name, path.string()};
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& c : slack.calls()) out.push_back(c.method);
        return out;
    }

    orvane::testing::TempDir dir;
};

TEST(SlackSurfaceTokens, AreCheckedAppLevelTokenFirst) {
    boost::asio::io_context io;
    boost::asio::thread_pool pool{1};
    struct Case {
        std::string app, bot, error;
    };
    const std::vector<Case> cases = {
        {"xapp-", "xoxb-", ""},
        {"xapp-1-A", "xoxb-2-B", ""},
        {"xoxb-1", "xoxb-2", "slack.appToken must be an app-level token (xapp-…)"},
        {"bad", "bad", "slack.appToken must be an app-level token (xapp-…)"},
        {"xapp-1", "xoxp-2", "slack.botToken must be a bot token (xoxb-…)"},
    };
    for (const auto& c : cases) {
        auto made = SlackSurface::create(io.get_executor(), pool, c.app, c.bot, nullptr);
        EXPECT_EQ(made ? "" : made.error().full(), c.error) << c.app << " " << c.bot;
    }
    pool.join();
}

TEST_F(SlackSurfaceTest, IdentityComesFromAuthTestAndTheBotsProfile) {
    slack.queue("auth.test", SlackAnswer::ok({{"team", "Acme"}, {"team_id", "T1"}, {"url", "https://acme.example/"},
                                              {"user_id", "UBOT"}, {"user", "orvane"}, {"bot_id", "BBOT"}}));
    slack.person("UBOT", {{"real_name", "Bot R"},
                          {"profile", {{"display_name", "  "}, {"image_72", "http://x/72"}, {"image_48", "https://x/48"}}}});
    auto changes = surface->changes();
    ASSERT_TRUE(loop.run(surface->refresh_identity()));
    SlackIdentity expected{"Acme", "T1", "https://acme.example/", "UBOT", "Bot R", "BBOT", "https://x/48"};
    EXPECT_EQ(surface->identity(), expected);
    EXPECT_EQ(slack.calls("users.info").at(0).field("user"), "UBOT");
    EXPECT_TRUE(changes.has_changed());
    EXPECT_EQ(surface->workspace(), "T1");
    EXPECT_EQ(bj::serialize(to_json(*surface->identity())),
              R"({"team":"Acme","teamId":"T1","url":"https://acme.example/","botUserId":"UBOT","botName":"Bot R","botImage":"https://x/48"})");
}

TEST_F(SlackSurfaceTest, AFailingProfileLeavesTheNameOfAuthTest) {
    slack.queue("auth.test", SlackAnswer::ok({{"team_id", ""}, {"user_id", "UBOT"}, {"user", "orvane"}}));
    ASSERT_TRUE(loop.run(surface->refresh_identity()));
    EXPECT_EQ(surface->bot_name(), "orvane");
    EXPECT_EQ(surface->identity()->bot_image, std::nullopt);
    EXPECT_EQ(surface->workspace(), std::nullopt);

    slack.queue("auth.test", SlackAnswer::error("invalid_auth"));
    auto refreshed = loop.run(surface->refresh_identity());
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().full(), "slack auth.test: invalid_auth");
    EXPECT_EQ(surface->bot_name(), "orvane");
}

TEST_F(SlackSurfaceTest, LongTextAndTwoFilesGoInOrderAndAnswerTheFirstPiece) {
    slack.queue("chat.postMessage", SlackAnswer::ok({{"ts", "100.1"}}));
    slack.queue("chat.postMessage", SlackAnswer::ok({{"ts", "100.2"}}));
    std::string text = std::string(3000, 'a') + "\n\n" + std::string(3000, 'b');
    auto posted = loop.run(surface->post({"C1", "99.0"}, text, {file("a.txt", "hello"), file("b.png", "PNG!!")}));
    ASSERT_TRUE(posted) << posted.error().full();
    EXPECT_EQ(*posted, "100.1");
    EXPECT_THAT(methods(), ::testing::ElementsAre("files.getUploadURLExternal", "upload/F1", "files.getUploadURLExternal",
                                                  "upload/F2", "chat.postMessage", "chat.postMessage",
                                                  "files.completeUploadExternal"));
    auto calls = slack.calls();
    EXPECT_EQ(calls[0].field("filename"), "a.txt");
    EXPECT_EQ(calls[0].field("length"), "5");
    EXPECT_EQ(calls[1].body, "hello");
    EXPECT_EQ(calls[1].token, "");
    EXPECT_EQ(calls[1].content_type, "");
    EXPECT_EQ(calls[3].body, "PNG!!");
    EXPECT_EQ(calls[4].fields, (web_api::Fields{{"channel", "C1"}, {"thread_ts", "99.0"}, {"text", std::string(3000, 'a')},
                                              {"unfurl_links", "false"}}));
    EXPECT_EQ(calls[5].field("text"), std::string(3000, 'b'));
    EXPECT_EQ(calls[6].fields, (web_api::Fields{{"files", R"([{"id":"F1","title":"a.txt"},{"id":"F2","title":"b.png"}])"},
                                              {"channel_id", "C1"}, {"thread_ts", "99.0"}}));
}

TEST_F(SlackSurfaceTest, AFileAloneAnswersTheShareOfItsCompletion) {
    slack.queue("files.completeUploadExternal",
                SlackAnswer::ok({{"files", bj::array{fakes::FakeSlack::shared_file("F1", "C1", "200.5")}}}));
    auto posted = loop.run(surface->post({"C1", "99.0"}, "", {file("a.txt", "x")}));
    ASSERT_TRUE(posted) << posted.error().full();
    EXPECT_EQ(*posted, "200.5");
    EXPECT_TRUE(slack.calls("files.info").empty());
    EXPECT_TRUE(slack.calls("chat.postMessage").empty());
}

TEST_F(SlackSurfaceTest, AFileAloneWaitsForItsShareInFilesInfo) {
    slack.queue("files.info", SlackAnswer::ok({{"file", bj::object{{"id", "F1"}}}}));
    slack.queue("files.info", SlackAnswer::ok({{"file", fakes::FakeSlack::shared_file("F1", "C1", "201.5")}}));
    auto posted = loop.run(surface->post({"C1", "99.0"}, "", {file("a.txt", "x")}));
    ASSERT_TRUE(posted) << posted.error().full();
    EXPECT_EQ(*posted, "201.5");
    auto polls = slack.calls("files.info");
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[0].field("file"), "F1");
    EXPECT_GE(polls[1].at - polls[0].at, std::chrono::milliseconds(450));
}

TEST_F(SlackSurfaceTest, FailedPostsSayWhyAndPostNoText) {
    slack.queue("upload/F1", SlackAnswer::raw(413, "too big"));
    auto refused = loop.run(surface->post({"C1", "1.0"}, "text", {file("big.bin", "xx")}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "slack upload of big.bin: HTTP 413 Payload Too Large");

    slack.queue("files.getUploadURLExternal", SlackAnswer::ok({{"file_id", "F9"}}));
    auto no_address = loop.run(surface->post({"C1", "1.0"}, "text", {file("a.txt", "x")}));
    ASSERT_FALSE(no_address);
    EXPECT_EQ(no_address.error().full(), "slack files.getUploadURLExternal: no upload_url");

    // What an agent sees of a failure is its message: the reason is in it.
    auto unreadable = loop.run(surface->post({"C1", "1.0"}, "text", {{"gone.txt", (dir.path() / "gone.txt").string()}}));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(), "slack upload of gone.txt: No such file or directory");

    std::string closed;
    {
        fakes::FakeSlack gone;
        closed = gone.base();
    }
    slack.queue("files.getUploadURLExternal",
                SlackAnswer::ok({{"upload_url", closed + "/upload/F9"}, {"file_id", "F9"}}));
    auto unreachable = loop.run(surface->post({"C1", "1.0"}, "text", {file("a.txt", "x")}));
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().message().starts_with("slack upload of a.txt: Failed to connect to 127.0.0.1"))
        << unreachable.error().message();

    auto nothing = loop.run(surface->post({"C1", "1.0"}, "", {}));
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().full(), "nothing to post");
    EXPECT_TRUE(slack.calls("chat.postMessage").empty());
}

TEST_F(SlackSurfaceTest, FilesUpToFiftyMegabytesGoOutAndLargerOnesSayWhy) {
    auto sized = [&](const std::string& name, std::uintmax_t size) -> store::Attachment {
        auto path = dir.path() / name;
        std::ofstream(path).put('x');
        std::filesystem::resize_file(path, size);
        return {name, path.string()};
    };
    // Past the reader's 16 MiB default, well within the 50 MB the tools promise.
    const std::uintmax_t large = 17u << 20;
    auto posted = loop.run(surface->post({"C1", "1.0"}, "", {sized("large.bin", large)}));
    ASSERT_TRUE(posted) << posted.error().full();
    ASSERT_EQ(slack.calls("upload/F1").size(), 1u);
    EXPECT_EQ(slack.calls("upload/F1")[0].body.size(), large);
    EXPECT_EQ(slack.calls("files.getUploadURLExternal").at(0).field("length"), std::to_string(large));

    // One byte more than 50 MB: refused before Slack hears of it, saying why.
    const std::size_t asked = slack.calls().size();
    auto refused = loop.run(surface->post({"C1", "1.0"}, "text", {sized("huge.bin", chat::kLargestAttachment + 1)}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "slack upload of huge.bin: the file is larger than 50 MiB");
    EXPECT_EQ(slack.calls().size(), asked);
}

class SlackHistoryTest : public SlackSurfaceTest {
protected:
    SlackHistoryTest() {
        slack.queue("auth.test", SlackAnswer::ok({{"user_id", "UBOT"}}));
        (void)loop.run(surface->refresh_identity());
    }
    void two_pages() {
        slack.queue("conversations.replies",
                    SlackAnswer::ok({{"messages", bj::array{bj::object{{"ts", "1.0"}, {"user", "U1"}, {"text", "a"}},
                                                            bj::object{{"ts", "2.0"}, {"user", "UBOT"}, {"text", "b"}}}},
                                     {"response_metadata", bj::object{{"next_cursor", "c2"}}}}));
        slack.queue("conversations.replies",
                    SlackAnswer::ok({{"messages", bj::array{bj::object{{"ts", "3.0"}, {"text", "c"}},
                                                            bj::object{{"ts", "4.0"}, {"user", "U2"}, {"bot_id", nullptr}},
                                                            bj::object{{"ts", "5.0"}, {"bot_id", "B7"}}}},
                                     {"response_metadata", bj::object{{"next_cursor", ""}}}}));
    }
    std::vector<HistoryMessage> history(std::string before, std::size_t limit) {
        auto got = loop.run(surface->history({"C1", "1.0"}, std::move(before), limit));
        EXPECT_TRUE(got && *got);
        return got && *got ? **got : std::vector<HistoryMessage>{};
    }
};

TEST_F(SlackHistoryTest, FollowsTheCursorAndKeepsTheLastBeforeTheBound) {
    two_pages();
    EXPECT_EQ(history("not a number", 3),
              (std::vector<HistoryMessage>{{"3.0", "unknown", "c", false}, {"4.0", "U2", "", false}, {"5.0", "B7", "", true}}));
    auto pages = slack.calls("conversations.replies");
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].fields, (web_api::Fields{{"channel", "C1"}, {"ts", "1.0"}, {"limit", "200"}}));
    EXPECT_EQ(pages[1].field("cursor"), "c2");

    two_pages();
    EXPECT_EQ(history("3.0", 10), (std::vector<HistoryMessage>{{"1.0", "U1", "a", false}, {"2.0", "UBOT", "b", true}}));
}

TEST_F(SlackHistoryTest, PagingEndsAtACursorGivenTwiceOrAfterFiftyPages) {
    auto page = [&](const std::string& ts, const std::string& next) {
        slack.queue("conversations.replies",
                    SlackAnswer::ok({{"messages", bj::array{bj::object{{"ts", ts}, {"user", "U1"}, {"text", ts}}}},
                                     {"response_metadata", bj::object{{"next_cursor", next}}}}));
    };
    page("1.0", "c1");
    page("2.0", "c2");
    page("3.0", "c1");  // back to a cursor given before
    auto got = history("9", 10);
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(slack.calls("conversations.replies").size(), 3u);

    // Every page offers a new cursor: the fiftieth is the last one asked for.
    for (int i = 1; i <= 60; ++i) page(std::to_string(i) + ".5", "n" + std::to_string(i));
    got = history("99", 200);
    EXPECT_EQ(got.size(), 50u);
    EXPECT_EQ(slack.calls("conversations.replies").size(), 3u + 50u);
}

TEST_F(SlackHistoryTest, AFailingPageFailsTheWholeHistory) {
    slack.queue("conversations.replies",
                SlackAnswer::ok({{"messages", bj::array{bj::object{{"ts", "1.0"}}}},
                                 {"response_metadata", bj::object{{"next_cursor", "c2"}}}}));
    slack.queue("conversations.replies", SlackAnswer::error("thread_not_found"));
    auto got = loop.run(surface->history({"C1", "1.0"}, "9", 10));
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().full(), "slack conversations.replies: thread_not_found");
}

TEST_F(SlackSurfaceTest, ChannelNamesAreKeptFailuresIncluded) {
    slack.channel("D1", {{"is_im", true}, {"name", "dm"}});
    slack.channel("C1", {{"name", "general"}});
    EXPECT_EQ(loop.run(surface->channel_name("D1")), std::nullopt);
    EXPECT_EQ(loop.run(surface->channel_name("D1")), std::nullopt);
    EXPECT_EQ(loop.run(surface->channel_name("C1")), "general");
    EXPECT_EQ(loop.run(surface->channel_name("C404")), std::nullopt);
    EXPECT_EQ(loop.run(surface->channel_name("C404")), std::nullopt);
    EXPECT_EQ(slack.calls("conversations.info").size(), 3u);
}

TEST_F(SlackSurfaceTest, PeopleAreAskedUntilKnown) {
    EXPECT_EQ(loop.run(surface->user_name("U1")), std::nullopt);
    slack.person("U1", {{"name", "ann"}, {"profile", {{"display_name", ""}, {"email", "Ann@Example.COM"}}}});
    EXPECT_EQ(loop.run(surface->user_name("U1")), "ann");
    EXPECT_EQ(loop.run(surface->user_email("U1")), "ann@example.com");
    EXPECT_EQ(slack.calls("users.info").size(), 2u);
}

TEST_F(SlackSurfaceTest, ApiPassesArgumentsAsFormFields) {
    bj::object args{{"channel", "C1"}, {"limit", 5}, {"skip", nullptr}, {"inclusive", true}, {"blocks", bj::array{1}}};
    auto answer = loop.run(surface->api("conversations.history", args));
    ASSERT_TRUE(answer);
    auto call = slack.calls("conversations.history").at(0);
    EXPECT_EQ(call.fields,
              (web_api::Fields{{"channel", "C1"}, {"limit", "5"}, {"inclusive", "true"}, {"blocks", "[1]"}}));
    EXPECT_EQ(call.token, "xoxb-1");
}

// ---- Slack events as chat events.

struct EventCase {
    std::string name;
    std::string event;
    std::optional<ChatEvent> expected;
};

TEST(SlackToEvent, MapsMessagesEditsAndDropsTheRest) {
    using M = InboundMessage;
    using E = MessageEdit;
    const std::vector<EventCase> cases = {
        {"top level", R"({"type":"message","channel":"C1","user":"U1","text":"hi","ts":"5.0"})",
         M{"C1", "5.0", "5.0", "U1", "hi", false}},
        {"reply", R"({"type":"message","channel":"C1","user":"U1","text":"hi","ts":"6.0","thread_ts":"5.0"})",
         M{"C1", "5.0", "6.0", "U1", "hi", false}},
        {"mention", R"({"type":"message","channel":"C1","user":"U1","text":"hey <@UBOT> go","ts":"5.0"})",
         M{"C1", "5.0", "5.0", "U1", "hey <@UBOT> go", true}},
        {"app mention", R"({"type":"app_mention","channel":"C1","user":"U1","text":"go","ts":"5.0"})",
         M{"C1", "5.0", "5.0", "U1", "go", true}},
        {"direct", R"({"type":"message","channel":"D1","channel_type":"im","user":"U1","text":"go","ts":"5.0"})",
         M{"D1", "5.0", "5.0", "U1", "go", true}},
        {"other bot", R"({"type":"message","subtype":"bot_message","channel":"C1","bot_id":"B2","text":"x","ts":"5.0"})",
         M{"C1", "5.0", "5.0", "B2", "x", false}},
        {"file share", R"({"type":"message","subtype":"file_share","channel":"C1","user":"U1","ts":"5.0"})",
         M{"C1", "5.0", "5.0", "U1", "", false}},
        {"user not a text", R"({"type":"message","channel":"C1","user":7,"bot_id":"B2","ts":"5.0"})", std::nullopt},
        {"own by user", R"({"type":"message","channel":"C1","user":"UBOT","text":"x","ts":"5.0"})", std::nullopt},
        {"own by bot id", R"({"type":"message","subtype":"bot_message","channel":"C1","bot_id":"BBOT","ts":"5.0"})",
         std::nullopt},
        {"edit",
         R"({"type":"message","subtype":"message_changed","channel":"C1","message":{"user":"U1","text":"new","ts":"6.0","thread_ts":"5.0"}})",
         E{"C1", "5.0", "6.0", "new"}},
        {"edit top level", R"({"type":"message","subtype":"message_changed","channel":"C1","message":{"text":"n","ts":"6.0"}})",
         E{"C1", "6.0", "6.0", "n"}},
        {"own edit by user",
         R"({"type":"message","subtype":"message_changed","channel":"C1","message":{"user":"UBOT","ts":"6.0"}})",
         std::nullopt},
        {"own edit by bot id",
         R"({"type":"message","subtype":"message_changed","channel":"C1","message":{"bot_id":"BBOT","ts":"6.0"}})",
         std::nullopt},
        {"edit without ts", R"({"type":"message","subtype":"message_changed","channel":"C1","message":{"user":"U1"}})",
         std::nullopt},
        {"join", R"({"type":"message","subtype":"channel_join","channel":"C1","user":"U1","ts":"5.0"})", std::nullopt},
        {"deleted", R"({"type":"message","subtype":"message_deleted","channel":"C1","ts":"5.0"})", std::nullopt},
        {"reaction", R"({"type":"reaction_added","user":"U1","reaction":"eyes"})", std::nullopt},
        {"no event", R"(null)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(to_event(bj::parse(c.event), "UBOT", "BBOT"), c.expected) << c.name;
}

TEST(SlackToEvent, WithoutAKnownBotNothingCountsAsOwnOrMentioned) {
    auto event = to_event(bj::parse(R"({"type":"message","channel":"C1","user":"","text":"<@> x","ts":"5.0"})"), "", "");
    EXPECT_EQ(event, std::nullopt);
    event = to_event(bj::parse(R"({"type":"message","channel":"C1","bot_id":"","user":"U1","text":"x","ts":"5.0"})"), "", "");
    ASSERT_TRUE(event);
    EXPECT_FALSE(std::get<InboundMessage>(*event).addressed);
}

TEST(SlackAcknowledgement, CopiesTheIdUnchanged) {
    EXPECT_EQ(acknowledgement(bj::value("e-1")), R"({"envelope_id":"e-1"})");
    EXPECT_EQ(acknowledgement(bj::value(42)), R"({"envelope_id":42})");
    EXPECT_EQ(acknowledgement(bj::value()), R"({"envelope_id":null})");
}

}  // namespace
}  // namespace orvane::chat::slack
