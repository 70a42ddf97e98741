// The chat surface interface: its defaults, its records' JSON forms and the text splitter.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <random>

#include "asio_test.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/utf8.hpp"
#include "chat/chat.hpp"
#include "recording_chat.hpp"

namespace {

using namespace orvane;
using chat::split_for_slack;
using Pieces = std::vector<std::string>;

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

struct SplitCase {
    const char* name;
    std::string text;
    std::size_t limit;
    Pieces want;
};

TEST(SplitForSlack, CutsAtBreaksThatLeavePiecesHalfFull) {
    const std::vector<SplitCase> cases = {
        {"paragraph break", "aaaaaa\n\nbbbbbbbb", 10, {"aaaaaa", "bbbbbbbb"}},
        {"line break", "aaaaaa\nbbbbbbbb", 10, {"aaaaaa", "bbbbbbbb"}},
        {"only break before the half: hard cut", "aa\nbbbbbbbbbbbb", 10, {"aa\nbbbbbbb", "bbbbb"}},
        {"blank line straddling the half", "aaaa\n\nbbbbbbbbbb", 10, {"aaaa\n", "bbbbbbbbbb"}},
        {"exactly the limit", "aaaaaaaaaa", 10, {"aaaaaaaaaa"}},
        {"break right after the limit", "aaaa\nbbb", 4, {"aaaa", "bbb"}},
        {"newlines after a hard-limit cut go", "aaaaaaaaaa\n\n\nbb", 10, {"aaaaaaaaaa", "bb"}},
        {"newlines after the last paragraph break go", "aaaaaa\n\n\n\nbbbbbbbb", 10, {"aaaaaa\n\n", "bbbbbbbb"}},
        {"leading newlines stay", "\n\naaaaaaaaaaaa", 10, {"\n\naaaaaaaa", "aaaa"}},
        {"newline inside a piece stays", "aa\nbb", 10, {"aa\nbb"}},
        {"empty text", "", 10, {""}},
        {"only newlines past the limit", "aaaaaaaaaaa\n\n\n", 10, {"aaaaaaaaaa", "a\n\n\n"}},
        {"3500 Chinese characters", repeat("中", 3500), 3500, {repeat("中", 3500)}},
        {"7000 letters", repeat("a", 7000), 3500, {repeat("a", 3500), repeat("a", 3500)}},
        {"an emoji is one character", repeat("😀", 5), 4, {repeat("😀", 4), "😀"}},
        {"four emoji fit four", repeat("😀", 4), 4, {repeat("😀", 4)}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_for_slack(c.text, c.limit), c.want) << c.name;
}

// On mixed text every piece is non-empty and within the limit, and the pieces give back the text
// when the newlines dropped at the cuts are put back.
TEST(SplitForSlack, PiecesStayWithinTheLimitAndLoseOnlyNewlinesAtCuts) {
    std::mt19937 rng(7);
    const char* alphabet[] = {"a", "b", "\n", "\n", "中", "😀", " "};
    for (std::size_t limit : {2u, 3u, 10u, 57u}) {
        for (int round = 0; round < 200; ++round) {
            std::string text;
            std::size_t len = rng() % (limit * 5);
            for (std::size_t i = 0; i < len; ++i) text += alphabet[rng() % std::size(alphabet)];
            auto pieces = split_for_slack(text, limit);
            ASSERT_FALSE(pieces.empty());
            std::size_t at = 0;
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                const auto& p = pieces[i];
                ASSERT_LE(utf8::count_chars(p), limit) << text;
                if (!text.empty()) {
                    ASSERT_FALSE(p.empty()) << text;
                }
                ASSERT_EQ(text.compare(at, p.size(), p), 0) << text;
                at += p.size();
                while (i + 1 < pieces.size() && at < text.size() && text[at] == '\n') ++at;
            }
            // Only newlines may follow the last piece.
            ASSERT_EQ(text.find_first_not_of('\n', at), std::string::npos) << text;
        }
    }
}

TEST(ChatSurface, DefaultsAnswerNothingAndRefuseTheApi) {
    // Without a name, a workspace or a history of its own, the recording surface leaves those to
    // the interface's defaults, as it does the look-ups and the API it never implements.
    orvane::testing::RecordingChat s;
    s.name.clear();
    EXPECT_EQ(s.bot_name(), "");
    EXPECT_EQ(s.workspace(), std::nullopt);
    EXPECT_EQ(s.known_person("U2"), std::nullopt);
    EXPECT_EQ(s.known_channel("C1"), std::nullopt);
    s.working({"C1", "1.0"}, "1.1", "正在思考…");
    orvane::testing::run_async([&](auto&) -> boost::asio::awaitable<void> {
        chat::ThreadRef thread{"C1", "1.0"};
        auto history = co_await s.history(thread, "2.0", 10);
        EXPECT_FALSE(history.has_value()) << "a surface without its own history answers none, not a list";
        EXPECT_EQ(co_await s.user_email("U2"), std::nullopt);
        EXPECT_EQ(co_await s.channel_name("C1"), std::nullopt);
        boost::json::object args{{"channel", "C1"}};
        auto api = co_await s.api("chat.postMessage", args);
        EXPECT_FALSE(api.has_value());
        if (!api) {
            EXPECT_EQ(api.error().full(), "chat.postMessage: this conversation has no API");
        }
    });
}

TEST(ChatRecords, SlackIdentityWritesItsSixKeysInOrderAndNeverTheBotId) {
    chat::SlackIdentity id{"Acme", "T1", "https://acme.slack.com/", "U9", "orvane", "B7", "https://img/72.png"};
    EXPECT_EQ(json::write(chat::to_json(id)),
              R"({"team":"Acme","teamId":"T1","url":"https://acme.slack.com/","botUserId":"U9","botName":"orvane",)"
              R"("botImage":"https://img/72.png"})");
    id.bot_image.reset();
    EXPECT_EQ(json::write(chat::to_json(id)),
              R"({"team":"Acme","teamId":"T1","url":"https://acme.slack.com/","botUserId":"U9","botName":"orvane",)"
              R"("botImage":null})");
}

TEST(ChatRecords, PersonReadsBothKeysAndWritesThemBack) {
    auto read = [](std::string_view text) { return json::by_hand::whole(text, chat::read_person); };
    auto p = read(R"({"email":"li@example.com","name":"李雷","extra":1})");
    ASSERT_TRUE(p.has_value()) << p.error().full();
    EXPECT_EQ(*p, (chat::Person{"李雷", "li@example.com"}));
    EXPECT_EQ(json::write(chat::to_json(*p)), R"({"name":"李雷","email":"li@example.com"})");

    auto missing = read(R"({"name":"x"})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().full().find("missing field `email`"), std::string::npos) << missing.error().full();
    auto wrong = read(R"(["x","y"])");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_NE(wrong.error().full().find("struct Person"), std::string::npos) << wrong.error().full();
}

}  // namespace
