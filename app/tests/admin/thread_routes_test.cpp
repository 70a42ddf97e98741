// The chat routes through the admin API's request frame, on a real hub and store: posts into the
// built-in chat with the card rule, read, dismiss and card marks, titles, and claimed Slack ids.
#include <gtest/gtest.h>

#include "admin/thread_routes.hpp"
#include "admin_routes_fixture.hpp"
#include "log_capture.hpp"

namespace orvane::admin {
// Named apart: unity builds join the test files' unnamed namespaces.
namespace thread_routes_test {

namespace bj = boost::json;
using orvane::testing::ok;

class ThreadRoutes : public orvane::testing::AdminRoutesFixture {
protected:
    void SetUp() override {
        AdminRoutesFixture::SetUp();
        auto got = ask("POST", "/sessions", R"({"runtime":"claude"})");
        ASSERT_EQ(got.status, 200u) << got.body;
        key = std::string(got.json().at("key").as_string());
        chat = ok(store->home_chat(key))->id;
        path = "/threads/" + std::to_string(chat);
    }
    // An agent's entry with an open card whose options include one that closes it.
    store::MessageRow card_entry() {
        const auto ts = "9" + std::to_string(++cards_) + ".5";
        store::NewMessage m(chat, ts, store::AuthorKind::Agent, key, "done?");
        m.card = bj::parse(R"({"type":"options","options":[{"label":"Done","action":"close"},{"label":"Later"}]})");
        ok(store->insert_message(std::move(m)));
        return *ok(store->message_at(chat, ts));
    }
    std::int64_t last() { return ok(store->last_entry(chat)); }
    std::int64_t mark(const std::string& viewer) {
        return ok(store->set_read(viewer, chat, 0));
    }

    std::string key;
    std::int64_t chat = 0;
    std::string path;
    int cards_ = 0;
};

TEST(MarkNumbers, WholeNumbersAndWrittenIntegers) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> read, dismissed, closed;
    };
    for (const auto& c : {Case{"3", 3, 3, 3}, Case{"3.0", 3, 3, std::nullopt}, Case{"3.5", {}, {}, {}},
                          Case{"-1", {}, {}, {}}, Case{"0", 0, {}, {}}, Case{"3e0", 3, 3, std::nullopt},
                          Case{"\"3\"", {}, {}, {}}, Case{"null", {}, {}, {}}, Case{"1e300", {}, {}, {}},
                          Case{"18446744073709551615", {}, {}, {}}, Case{"9223372036854775807", INT64_MAX, INT64_MAX, INT64_MAX}}) {
        const auto v = bj::parse(c.json);
        EXPECT_EQ(thread_routes::whole_number(&v, 0), c.read) << c.json;
        EXPECT_EQ(thread_routes::whole_number(&v, 1), c.dismissed) << c.json;
        EXPECT_EQ(thread_routes::written_integer(&v), c.closed) << c.json;
    }
    EXPECT_EQ(thread_routes::whole_number(nullptr, 0), std::nullopt);
}

TEST_F(ThreadRoutes, TheThreadIsLookedUpBeforeTheBodyOrTheMethod) {
    struct Case {
        std::string method, target, body, error;
    };
    for (const auto& c : {Case{"POST", "/threads/abc/messages", "[1", "unknown thread abc"},
                          Case{"PUT", "/threads/99999999/read", R"({"n":1})", "unknown thread 99999999"},
                          Case{"DELETE", "/threads/abc", "", "unknown thread abc"}}) {
        auto got = ask(c.method, c.target, c.body);
        EXPECT_EQ(got.status, 404u) << c.target;
        EXPECT_EQ(got.error(), c.error);
    }
}

TEST_F(ThreadRoutes, OnlyTheBuiltInChatTakesPostsAndTitles) {
    add("k2");
    const auto slack = thread("1.0", "k2");
    const auto at = "/threads/" + std::to_string(slack);
    // Refused before the body is read: an unreadable body does not matter.
    auto got = ask("POST", at + "/messages", "[1");
    EXPECT_EQ(got.status, 400u);
    EXPECT_EQ(got.error(), "只能在 orvane 自己的对话里发消息");
    got = ask("PUT", at + "/title", "[1");
    EXPECT_EQ(got.status, 400u);
    EXPECT_EQ(got.error(), "只能给 orvane 自己的对话改名");
    EXPECT_EQ(ok(store->last_entry(slack)), 0);

    got = ask("PUT", path + "/title", R"({"title":"  Plans  "})");
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(got.json().at("id"), chat);
    EXPECT_EQ(ok(store->get_thread(chat))->title, "Plans");
    ASSERT_EQ(ask("PUT", path + "/title", R"({"title":" "})").status, 200u);
    EXPECT_EQ(ok(store->get_thread(chat))->title, std::nullopt);
}

TEST_F(ThreadRoutes, EmptyOrUnreadableMessagesStoreNothing) {
    struct Case {
        std::string body;
        unsigned status;
        std::string error;
    };
    for (const auto& c : {Case{R"({"text":"   "})", 400, "消息是空的"},
                          Case{R"({"text":"  ","quotes":[{"text":"   "}],"attachments":[]})", 400, "消息是空的"},
                          Case{"[1", 400, "invalid JSON"},
                          Case{std::string(1'000'001, ' '), 413, ""}}) {
        auto got = ask("POST", path + "/messages", c.body);
        EXPECT_EQ(got.status, c.status) << c.body.substr(0, 40);
        if (!c.error.empty()) {
            EXPECT_EQ(got.error(), c.error);
        }
    }
    EXPECT_EQ(last(), 0);
}

TEST_F(ThreadRoutes, APostIsStoredAndHandedToTheSession) {
    auto got = ask("POST", path + "/messages", R"({"text":"  hello  ","client":"c-1"})");
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(got.body, R"({"n":1})");
    auto entry = ok(store->entries_between(chat, 1, 1)).at(0);
    EXPECT_EQ(entry.text, "hello");
    EXPECT_EQ(entry.author, "a@x.test");
    // The session's runtime gets the message.
    ASSERT_TRUE(until([&] { return driver->last() && !driver->last()->prompts().empty(); }));
    EXPECT_NE(driver->last()->prompts().front().find("hello"), std::string::npos);
}

TEST_F(ThreadRoutes, TheOpenCardDecidesHowAQuotingMessageIsRead) {
    // A close option sent as a message that quotes the card would reach the agent.
    auto card = card_entry();
    const auto quote = [&](const std::string& text) {
        return bj::serialize(bj::object{{"text", text}, {"quotes", bj::array{bj::object{{"ts", card.ts}, {"text", "done?"}}}}});
    };
    auto got = ask("POST", path + "/messages", quote("Done"));
    EXPECT_EQ(got.status, 409u);
    EXPECT_EQ(got.error(), "请更新客户端后选择此选项；它不会发送给 agent");
    EXPECT_EQ(last(), card.n);
    // The same text without the quote is an ordinary message.
    got = ask("POST", path + "/messages", R"({"text":"Done"})");
    EXPECT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(mark("a@x.test"), 0);
    // Another answer that quotes it is posted and reads the card.
    card = card_entry();
    got = ask("POST", path + "/messages", quote("Other"));
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(mark("a@x.test"), card.n);
}

TEST_F(ThreadRoutes, AReadMarkThatCannotBeStoredAfterAPostIsOnlyLogged) {
    auto card = card_entry();
    ok(store->update_session("CREATE TRIGGER no_reads BEFORE INSERT ON reads BEGIN SELECT RAISE(FAIL, 'reads are closed'); END",
                             {}, key));
    orvane::testing::LogCapture logs;
    auto body = bj::serialize(bj::object{{"text", "Other"}, {"quotes", bj::array{bj::object{{"ts", card.ts}, {"text", "x"}}}}});
    auto got = ask("POST", path + "/messages", body);
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(got.body, R"({"n":)" + std::to_string(card.n + 1) + "}");
    EXPECT_TRUE(std::ranges::any_of(logs.lines(), [](const std::string& l) {
        return l.find("read mark not moved after a post") != std::string::npos && l.find("reads are closed") != std::string::npos;
    }));
}

TEST_F(ThreadRoutes, ReadMarksAreWholeNumbersAndOnlyRise) {
    struct Case {
        std::string body;
        unsigned status;
        std::string answer;
    };
    const auto id = std::to_string(chat);
    for (const auto& c : {Case{R"({"n":3.0})", 200, R"({"viewer":"a@x.test","thread":)" + id + R"(,"n":3})"},
                          Case{R"({"n":3.5})", 400, R"({"error":"n 必须是整数"})"},
                          Case{R"({"n":-1})", 400, R"({"error":"n 必须是整数"})"},
                          Case{R"({"n":"5"})", 400, R"({"error":"n 必须是整数"})"},
                          Case{R"({"n":2})", 200, R"({"viewer":"a@x.test","thread":)" + id + R"(,"n":3})"}}) {
        auto got = ask("PUT", path + "/read", c.body);
        EXPECT_EQ(got.status, c.status) << c.body;
        EXPECT_EQ(got.body, c.answer) << c.body;
    }
    ASSERT_EQ(ask("PUT", path + "/read", R"({"n":9})", "b@x.test").status, 200u);
    EXPECT_EQ(mark("a@x.test"), 3);
    EXPECT_EQ(mark("b@x.test"), 9);
    EXPECT_EQ(ask("PUT", path + "/keep").body, R"({"kept":true})");
    EXPECT_TRUE(ok(store->kept_chats(std::string("a@x.test"))).contains(chat));
}

TEST_F(ThreadRoutes, DismissingAndAnsweringCards) {
    // A person's entry, stored without starting a turn: a card is answered only between turns.
    person_says(chat, "plain");
    const auto card = card_entry();
    const auto id = std::to_string(chat);
    struct Case {
        std::string route, body;
        unsigned status;
        std::string answer;
    };
    for (const auto& c : {
             Case{"/dismissed", R"({"n":0})", 400, R"({"error":"n 必须是整数"})"},
             Case{"/dismissed", R"({"n":1})", 404, R"({"error":"这条消息没有在等你回答的事"})"},
             Case{"/dismissed", R"({"n":99})", 404, R"({"error":"这条消息没有在等你回答的事"})"},
             Case{"/dismissed", R"({"n":)" + std::to_string(card.n) + "}", 200,
                  R"({"dismissed":{"thread":)" + id + R"(,"n":)" + std::to_string(card.n) + "}}"},
             Case{"/closed-card", R"({"n":)" + std::to_string(card.n) + R"(.0,"option":"Later"})", 400,
                  R"({"error":"n 必须是整数"})"},
             Case{"/closed-card", R"({"n":)" + std::to_string(card.n) + R"(,"option":"  "})", 400,
                  R"({"error":"option 必须是 agent 提供的选项"})"},
             Case{"/closed-card", R"({"n":)" + std::to_string(card.n) + R"(,"option":" Done "})", 200,
                  R"({"closedCard":{"thread":)" + id + R"(,"n":)" + std::to_string(card.n) + "}}"},
         }) {
        auto got = ask("PUT", path + c.route, c.body);
        EXPECT_EQ(got.status, c.status) << c.route << " " << c.body;
        EXPECT_EQ(got.body, c.answer) << c.route << " " << c.body;
    }
    EXPECT_TRUE(ok(store->dismissed("a@x.test")).contains({chat, card.n}));
    EXPECT_EQ(mark("a@x.test"), card.n);
    // A card someone answered since is no longer waiting.
    const auto later = card_entry();
    ask("POST", path + "/messages", R"({"text":"not now"})", "b@x.test");
    auto got = ask("PUT", path + "/closed-card", R"({"n":)" + std::to_string(later.n) + R"(,"option":"Done"})");
    EXPECT_EQ(got.status, 409u);
    EXPECT_EQ(got.error(), "这次等待已改变，请刷新后重试");
}

TEST_F(ThreadRoutes, OpeningChatsAndAddingSessions) {
    for (int i = 0; i < 2; ++i) {
        auto got = ask("POST", "/threads", R"({"session":")" + key + R"("})");
        ASSERT_EQ(got.status, 200u) << got.body;
        EXPECT_EQ(got.json().at("id"), chat);
    }
    EXPECT_EQ(ask("POST", "/threads", R"({"session":"nobody"})").error(), "unknown session nobody");

    add("k2");
    auto got = ask("POST", path + "/sessions", R"({"session":"k2"})");
    ASSERT_EQ(got.status, 200u) << got.body;
    auto members = ok(store->thread_sessions(chat));
    EXPECT_TRUE(std::ranges::any_of(members, [](const auto& m) { return m.session == "k2"; }));
    EXPECT_EQ(ask("POST", path + "/sessions", R"({"session":"nobody"})").status, 404u);

    got = ask("POST", path + "/archive");
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_TRUE(ok(store->get_session(key))->archived_at);
    ASSERT_EQ(ask("DELETE", path + "/archive").status, 200u);
    EXPECT_FALSE(ok(store->get_session(key))->archived_at);
}

TEST_F(ThreadRoutes, SlackIdsAreClaimedOnlyWithExactlyThreeSegments) {
    auto got = ask("PUT", "/me/slack/U123");
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(got.json().at("slackUsers"), bj::parse(R"(["U123"])"));
    EXPECT_TRUE(ok(store->slack_identities("b@x.test")).empty());
    for (std::string target : {"/me/slack", "/me/slack/U1/extra"}) EXPECT_EQ(ask("PUT", target).status, 404u) << target;
    got = ask("DELETE", "/me/slack/U123");
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(got.json().at("slackUsers"), bj::parse("[]"));
}

}  // namespace thread_routes_test
}  // namespace orvane::admin
