#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <fstream>

#include "hub_slack_fixture.hpp"
#include "log_capture.hpp"
#include "manual_time.hpp"

namespace orvane::hub {
// Named apart: unity builds join the test files' unnamed namespaces.
namespace hub_inbound_test {

using orvane::testing::ok;

constexpr std::string_view kThread = "1700000000.000100";

chat::InboundMessage incoming(std::string ts, std::string text, bool addressed, std::string thread_ts = std::string(kThread),
                             std::string user = "U1") {
    return chat::InboundMessage{"C123", std::move(thread_ts), std::move(ts), std::move(user), std::move(text), addressed};
}

class Inbound : public orvane::testing::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        hub = make(true, [](std::string_view key) { return std::optional<std::string>("https://w/o/W/S/" + std::string(key)); });
    }
    Status accept(chat::InboundMessage m, std::string connect = "c1") {
        return run(hub->inbound(std::move(connect), chat::ChatEvent(std::move(m))));
    }
    std::optional<store::ThreadRow> thread(std::string_view ts = kThread) {
        return ok(store->thread_at("slack:T1", "C123", ts));
    }
    std::vector<std::string> texts(std::int64_t thread) {
        std::vector<std::string> out;
        for (const auto& m : ok(store->messages_before(thread, std::nullopt, 1000))) out.push_back(m.ts + " " + m.text);
        return out;
    }
    std::size_t sessions() { return ok(store->list_sessions()).size(); }
};

TEST_F(Inbound, OwnBotAndUnaddressedMessagesInUnknownThreadsAreNotStored) {
    ok(accept(incoming(std::string(kThread), "hi", true, std::string(kThread), "UBOT")));
    ok(accept(incoming(std::string(kThread), "hi", false)));
    EXPECT_EQ(thread(), std::nullopt);
    EXPECT_EQ(sessions(), 0u);
    EXPECT_TRUE(slack->posts().empty());
}

TEST_F(Inbound, AnAddressedMessageStartsASessionWithItsThread) {
    ok(accept(incoming(std::string(kThread), "<@UBOT> hello", true)));
    const std::string key = "c1:C123:1700000000.000100";
    auto row = ok(store->get_session(key));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->workspace, (config->data_dir / "sessions/c1/C123-1700000000-000100/workspace").string());
    EXPECT_EQ(row->created_by, "slack:c1:U1");
    auto t = thread();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->created_by, "slack:c1:U1");
    EXPECT_EQ(texts(t->id), std::vector<std::string>{std::string(kThread) + " <@UBOT> hello"});
    EXPECT_EQ(ok(store->thread_sessions(t->id)).size(), 1u);
    EXPECT_TRUE(until([&] { return driver->opens().size() == 1; }));
    EXPECT_TRUE(until([&] { return !slack->posts().empty(); }));
    EXPECT_EQ(slack->posts()[0], "C123/1700000000.000100 <https://w/o/W/S/" + key + "|在 orvane 里查看这个会话>");
    // Delivered again: no new entry, no second kick.
    ok(accept(incoming(std::string(kThread), "<@UBOT> hello", true)));
    EXPECT_EQ(texts(t->id).size(), 1u);
    run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(driver->opens().size(), 1u);
    EXPECT_EQ(hub->threads_in_turn(), 0u);
}

// The session link's post goes beside the agent's start: a chat slow to answer it holds neither
// the message's acceptance nor the runtime's opening.
TEST_F(Inbound, TheAgentStartsWhileTheSessionLinkIsStillBeingPosted) {
    slack->hold_posts();
    ok(accept(incoming(std::string(kThread), "<@UBOT> hello", true)));
    EXPECT_TRUE(until([&] { return driver->opens().size() == 1 && slack->posts_waiting() == 1; }));
    EXPECT_TRUE(slack->posts().empty());
    slack->release_posts();
    EXPECT_TRUE(until([&] { return slack->posts().size() == 1; }));
}

TEST_F(Inbound, AReplyInAnUnseenThreadBringsItsEarlierMessagesWithoutHandingThemOver) {
    slack->earlier = {{"1700000000.000100", "U2", "first", false},
                      {"1700000000.000200", "U3", "second", false},
                      {"1700000000.000400", "U3", "later", false}};
    ok(accept(incoming("1700000000.000300", "<@UBOT> look", true)));
    EXPECT_EQ(slack->history_asks(), std::vector<std::string>{"1700000000.000300/200"});
    auto t = thread();
    ASSERT_TRUE(t);
    EXPECT_EQ(texts(t->id), (std::vector<std::string>{"1700000000.000100 first", "1700000000.000200 second",
                                                      "1700000000.000300 <@UBOT> look"}));
    auto pending = ok(store->pending_messages("c1:C123:1700000000.000100"));
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].message.text, "<@UBOT> look");
}

TEST_F(Inbound, FollowersGetUnaddressedMessages) {
    ok(accept(incoming(std::string(kThread), "<@UBOT> start", true)));
    ok(accept(incoming("1700000000.000200", "and more", false)));
    auto t = thread();
    ASSERT_TRUE(t);
    EXPECT_EQ(texts(t->id).size(), 2u);
    EXPECT_EQ(ok(store->sessions_with_pending()).size(), 1u);
}

TEST_F(Inbound, SingleSessionConnects) {
    auto& c = config->connects[0];
    c.mode = ConnectMode::single_session;
    struct Case {
        bool require_mention;
        bool addressed;
        bool joins;
    };
    const std::vector<Case> cases = {{false, false, true}, {true, false, false}, {true, true, true}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        c.require_mention = cases[i].require_mention;
        const auto ts = std::to_string(1800000000 + i) + ".000100";
        ok(accept(incoming(ts, "hi", cases[i].addressed, ts)));
        auto t = thread(ts);
        EXPECT_EQ(t.has_value(), cases[i].joins) << i;
        if (!t) continue;
        auto bound = ok(store->binding("c1"));
        ASSERT_TRUE(bound);
        EXPECT_EQ(ok(store->thread_sessions(t->id)).at(0).session, *bound);
    }
    // One session serves every thread; with mentions required, its threads keep reaching it.
    EXPECT_EQ(sessions(), 1u);
    const auto followed = std::to_string(1800000000) + ".000100";
    ok(accept(incoming(std::to_string(1800000000) + ".000200", "more", false, followed)));
    EXPECT_EQ(texts(thread(followed)->id).size(), 2u);
    // No link posts for single-session connects.
    run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(slack->posts().empty());

    // The bound row deleted: an addressed message makes it again under the bound key.
    auto bound = *ok(store->binding("c1"));
    ok(store->delete_session(bound));
    ok(store->set_binding("c1", bound));
    ok(accept(incoming("1800000009.000100", "again", true, "1800000009.000100")));
    EXPECT_TRUE(ok(store->get_session(bound)).has_value());
}

TEST_F(Inbound, AFailedCreationIsToldInTheThreadOncePerMessageAndNothingStored) {
    config->profiles.clear();
    ok(accept(incoming(std::string(kThread), "<@UBOT> hi", true)));
    EXPECT_EQ(slack->posts(), std::vector<std::string>{"C123/1700000000.000100 ⚠️ 无法创建会话：no profile to run on"});
    EXPECT_EQ(thread(), std::nullopt);
    // The same message again: told already.
    ok(accept(incoming(std::string(kThread), "<@UBOT> hi", true)));
    EXPECT_EQ(slack->posts().size(), 1u);
    // A telling that failed is not remembered: the message's next delivery tries again.
    slack->failing_posts = true;
    const std::string later = "1700000000.000200";
    EXPECT_FALSE(accept(incoming(later, "<@UBOT> again", true)));
    slack->failing_posts = false;
    ok(accept(incoming(later, "<@UBOT> again", true)));
    EXPECT_EQ(slack->posts().size(), 2u);
}

TEST_F(Inbound, AddressesThatCouldLeaveTheSessionsDirectoryAreRefusedForGood) {
    struct Case {
        std::string channel, thread_ts, ts;
    };
    const std::string thread(kThread);
    const std::vector<Case> cases = {{"../x", thread, thread},
                                     {"", thread, thread},
                                     {"C/1", "1.2", "1.2"},
                                     {std::string(65, 'C'), thread, thread},
                                     {"C123", "../1.2", "../1.2"},
                                     {"C123", "1700000000", "1700000000"},
                                     {"C123", "1.2.3", "1.2.3"},
                                     {"C123", "1." + std::string(21, '1'), "1." + std::string(21, '1')},
                                     {"C123", thread, "1." + std::string(4998, '7')},
                                     {"C123", thread, "../../etc/passwd"},
                                     {"C123", thread, ""}};
    for (const auto& c : cases) {
        auto m = incoming(c.ts, "<@UBOT> hi", true, c.thread_ts);
        m.channel = c.channel;
        auto refused = accept(m);
        ASSERT_FALSE(refused) << c.channel << " " << c.thread_ts << " " << c.ts.substr(0, 20);
        EXPECT_TRUE(refused.error().is(chat::kRefused)) << refused.error().full();
        EXPECT_LT(refused.error().full().size(), 200u) << "a long value is cut";
    }
    EXPECT_EQ(sessions(), 0u);
    EXPECT_FALSE(std::filesystem::exists(config->data_dir / "sessions"));
}

TEST_F(Inbound, OneThreadsMessagesInArrivalOrder) {
    ok(accept(incoming(std::string(kThread), "<@UBOT> start", true)));
    int done = 0;
    for (int i = 1; i <= 5; ++i)
        boost::asio::co_spawn(io, hub->inbound("c1", incoming("1700000000.00020" + std::to_string(i), std::to_string(i), false)),
                              [&](std::exception_ptr, Status s) {
                                  EXPECT_TRUE(s);
                                  ++done;
                              });
    EXPECT_TRUE(until([&] { return done == 5; }));
    auto t = thread();
    ASSERT_TRUE(t);
    auto got = texts(t->id);
    ASSERT_EQ(got.size(), 6u);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(got[i], "1700000000.00020" + std::to_string(i) + " " + std::to_string(i));
    EXPECT_EQ(hub->threads_in_turn(), 0u);
}

TEST_F(Inbound, EditsAndUnknownConnects) {
    ok(accept(incoming(std::string(kThread), "<@UBOT> start", true)));
    ok(run(hub->inbound("c1", chat::ChatEvent(chat::MessageEdit{"C123", std::string(kThread), std::string(kThread), "edited"}))));
    EXPECT_EQ(texts(thread()->id), std::vector<std::string>{std::string(kThread) + " edited"});
    // An edit in a thread the store does not know changes nothing and succeeds.
    ok(run(hub->inbound("c1", chat::ChatEvent(chat::MessageEdit{"C9", "1.1", "1.1", "x"}))));
    EXPECT_EQ(accept(incoming(std::string(kThread), "hi", true), "c9").error().full(), "unknown connect c9");
}

// The same road from the Slack socket: what Slack delivers and what it gets acknowledged.
class InboundOverSlack : public orvane::testing::SlackHubFixture {
protected:
    static boost::json::object event(std::string type, std::string channel, std::string ts,
                                     std::optional<std::string> thread_ts = std::nullopt) {
        boost::json::object e{{"type", type}, {"channel", channel}, {"user", "U1"}, {"text", "<@UBOT> hi"}, {"ts", ts}};
        if (thread_ts) e["thread_ts"] = *thread_ts;
        if (type == "message") e["channel_type"] = "channel";
        return e;
    }
    std::size_t sessions() { return ok(store->list_sessions()).size(); }
    std::vector<std::string> posted() {
        std::vector<std::string> out;
        for (const auto& c : fake.calls("chat.postMessage"))
            out.push_back(c.field("thread_ts") + " " + c.field("text"));
        return out;
    }
};

TEST_F(InboundOverSlack, AMentionDeliveredTwiceIsToldOfAFailedCreationOnce) {
    config->profiles.clear();
    const std::string ts(kThread);
    for (const char* posted : {"1700000001.000001", "1700000001.000002"})
        fake.queue("chat.postMessage", fakes::SlackAnswer::ok({{"ts", posted}}));
    // Slack delivers a mention as a mention and as a message of the channel.
    fake.socket().envelope(R"("e1")", event("app_mention", "C123", ts));
    fake.socket().envelope(R"("e2")", event("message", "C123", ts));
    ASSERT_TRUE(acknowledged(2));
    EXPECT_EQ(posted(), std::vector<std::string>{ts + " ⚠️ 无法创建会话：no profile to run on"});
}

TEST_F(InboundOverSlack, EventsThatCanNeverBeAcceptedAreAcknowledgedAndLoggedOnce) {
    const std::string root(kThread);
    const std::vector<boost::json::object> refused = {
        event("app_mention", "../x", root),
        event("app_mention", "C123", "1700000000"),
        event("message", "C123", "1." + std::string(4998, '7'), root),
        event("message", "C123", "../../etc/passwd", root),
    };
    orvane::testing::LogCapture log;
    for (std::size_t i = 0; i < refused.size(); ++i)
        fake.socket().envelope("\"r" + std::to_string(i) + "\"", refused[i]);
    ASSERT_TRUE(acknowledged(refused.size()));
    std::size_t warnings = 0;
    for (const auto& line : log.lines()) {
        EXPECT_FALSE(line.starts_with("error")) << line;
        warnings += line.starts_with("warning chat message refused");
    }
    EXPECT_EQ(warnings, refused.size()) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(sessions(), 0u);
    EXPECT_FALSE(ok(store->thread_at("slack:T1", "C123", root)));
    EXPECT_TRUE(posted().empty());
}

// A Slack connect whose names book knows some people: a turn's first input names its author.
class InboundNamed : public InboundOverSlack {
protected:
    void SetUp() override {
        std::ofstream(dir.path() / "slack-names.json")
            << R"({"u:T1:UKNOWN":{"person":{"name":"Kim","email":"kim@x.test"},"at":1}})";
        names = chat::names::NameBook::open(dir.path() / "slack-names.json", io.get_executor(), pool, {}, time.time());
        InboundOverSlack::SetUp();
        fake.person("UNEW", {{"name", "ann"}});
    }
    void TearDown() override {
        released = true;
        InboundOverSlack::TearDown();
    }

    // A mention by `user` that starts a session; its agent's first input once there is one.
    void mention(const std::string& user) {
        auto e = event("app_mention", "C123", std::string(kThread));
        e["user"] = user;
        fake.socket().envelope(R"("e1")", e);
    }
    std::optional<std::string> first_input() {
        auto last = driver->last();
        if (!last || last->prompts().empty()) return std::nullopt;
        return last->prompts().front();
    }
    std::size_t asked_for(std::string_view user) {
        std::size_t n = 0;
        for (const auto& c : fake.calls("users.info")) n += c.field("user") == user;
        return n;
    }
    // Slack holds its answers to users.info until the test lets them go.
    void hold_people() {
        auto answer = fakes::SlackAnswer::ok({{"user", {{"name", "ann"}}}});
        answer.hold = [this] { return released.load(); };
        fake.queue("users.info", answer);
    }

    orvane::testing::ManualTime time;
    std::atomic<bool> released = false;
};

TEST_F(InboundNamed, AKnownPersonsTurnStartsWithoutAskingSlack) {
    mention("UKNOWN");
    ASSERT_TRUE(until([&] { return first_input().has_value(); }));
    EXPECT_NE(first_input()->find(R"x(from="Kim (UKNOWN)")x"), std::string::npos) << *first_input();
    EXPECT_EQ(asked_for("UKNOWN"), 0u);
}

TEST_F(InboundNamed, ANewPersonsTurnStartsOnceSlackNamesThem) {
    hold_people();
    mention("UNEW");
    ASSERT_TRUE(until([&] { return asked_for("UNEW") == 1; }));
    // Slack holds the answer and the wait's bound has not passed: no input can have gone out.
    EXPECT_FALSE(first_input());
    released = true;
    ASSERT_TRUE(until([&] { return first_input().has_value(); }));
    EXPECT_NE(first_input()->find(R"x(from="ann (UNEW)")x"), std::string::npos) << *first_input();
    EXPECT_EQ(asked_for("UNEW"), 1u);
}

TEST_F(InboundNamed, ANewPersonsTurnGoesOnWithTheIdOnceTheWaitIsOver) {
    hold_people();
    mention("UNEW");
    // The turn waits, its look-up held by Slack.
    ASSERT_TRUE(until([&] { return asked_for("UNEW") == 1 && !time.waits().empty(); }));
    EXPECT_EQ(time.waits(), std::vector<std::chrono::milliseconds>{chat::slack::kNewPersonWait});
    EXPECT_FALSE(first_input());
    time.advance(chat::slack::kNewPersonWait);
    ASSERT_TRUE(until([&] { return first_input().has_value(); }));
    EXPECT_NE(first_input()->find(R"x(from="UNEW")x"), std::string::npos) << *first_input();
}

}  // namespace hub_inbound_test
}  // namespace orvane::hub
