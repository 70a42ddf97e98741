// The thread, entry and session views of a real station process, read with curl through the test
// build's door from a data directory seeded through the store; a Slack thread's people and channel
// named from what the station's Slack connect learned from the loopback Slack.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "eventually.hpp"
#include "fake_slack.hpp"
#include "process_run.hpp"
#include "session_row.hpp"
#include "slack_mention.hpp"
#include "station_dir.hpp"
#include "store.hpp"
#include "workspace_fixture.hpp"

namespace {

using namespace orvane::testing;
namespace bj = boost::json;
namespace store = orvane::store;
namespace fakes = orvane::fakes;
using namespace std::chrono_literals;

TEST(RunViews, ThreadsEntriesAndSessionsAnswerThroughTheDoor) {
    StationDir r(station_test_program());
    std::filesystem::create_directories(r.data());
    std::int64_t chat = 0;
    {
        auto s = store::Store::open((r.data() / "tovik.db").string()).value();
        // Active now: the station's auto-archive leaves them alone.
        auto active = [](std::string key) {
            auto row = session_row(std::move(key), "tovik");
            row.last_active_at = store::now_ms();
            return row;
        };
        auto live = active("k1");
        live.created_by = "b@x.test";
        live.title = "Build fixer";
        ASSERT_TRUE(s->insert_session(live));
        ASSERT_TRUE(s->insert_session(active("old")));
        ASSERT_TRUE(s->set_archived("old", true, "manual"));
        ASSERT_TRUE(s->insert_session(active("a/b")));
        chat = s->open_thread("tovik", "tovik", "1.0", std::nullopt, std::string("a@x.test")).value().id;
        ASSERT_TRUE(s->join_thread(chat, "k1", "tovik"));
        store::NewMessage ask(chat, "1.1", store::AuthorKind::Person, "a@x.test", "<@U1> please\nfix the build");
        ASSERT_TRUE(s->insert_message(ask));
        store::NewMessage answer(chat, "1.2", store::AuthorKind::Agent, "k1", "which branch?");
        answer.options = bj::array{bj::object{{"label", "main"}}};
        answer.declared = "need_decision";
        ASSERT_TRUE(s->insert_message(answer));
        ASSERT_TRUE(s->edit_message("tovik", "tovik", "1.0", "1.2", "which branch, main or dev?"));
    }

    auto running = start(r.launch({"--port", "0"}));
    ASSERT_TRUE(r.wait_up(running.pid));
    ASSERT_TRUE(eventually([&] { return r.test_door().has_value(); }));
    const unsigned short door = *r.test_door();
    const std::string a = R"(x-test-viewer: {"sub":"u1","email":"a@x.test","name":"Ann","role":"member","workspace":"w1","device":"d1"})";
    const std::string b = R"(x-test-viewer: {"sub":"u2","email":"b@x.test","name":"Bo","role":"member","workspace":"w1","device":"d1"})";
    const auto id = std::to_string(chat);

    auto [s3, sessions] = door_get(door, "/admin/api/sessions", a);
    ASSERT_EQ(s3, 200) << sessions;
    EXPECT_EQ(bj::parse(sessions).as_array().size(), 2u) << sessions;

    auto [s1, entries] = door_get(door, "/admin/api/threads/" + id + "/entries?limit=2", b);
    ASSERT_EQ(s1, 200) << entries;
    auto page = bj::parse(entries);
    EXPECT_EQ(page.at("last"), 3);
    const auto& list = page.at("entries").as_array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].at("authorName"), "Build fixer");
    EXPECT_EQ(list[0].at("declared"), "block");
    EXPECT_EQ(list[0].at("ending"), "need_help");
    EXPECT_EQ(list[0].at("card"), bj::parse(R"({"type":"options","options":[{"label":"main"}]})"));
    EXPECT_EQ(list[1].at("kind"), "edit");

    auto [s2, threads] = door_get(door, "/admin/api/threads", b);
    ASSERT_EQ(s2, 200) << threads;
    auto thread = bj::parse(threads).at(0);
    EXPECT_EQ(thread.at("lastMessage").at("text"), "which branch, main or dev?");
    EXPECT_EQ(thread.at("lastMessage").at("ending"), "need_help");
    EXPECT_EQ(thread.at("unread"), 2);
    EXPECT_EQ(thread.at("creator").at("name"), "Ann");
    EXPECT_EQ(thread.at("people").at(0).at("name"), "Ann");  // learned from a's first request
    EXPECT_TRUE(thread.at("channelName").is_null());

    auto [s4, archived] = door_get(door, "/admin/api/sessions?archived=1", a);
    EXPECT_EQ(bj::parse(archived).at(0).at("key"), "old");
    auto [s5, one] = door_get(door, "/admin/api/sessions/a%2Fb", a);
    EXPECT_EQ(s5, 200) << one;
    EXPECT_EQ(bj::parse(one).at("session").at("key"), "a/b");
    auto [s6, k1] = door_get(door, "/admin/api/sessions/k1", a);
    EXPECT_EQ(bj::parse(k1).at("threads").at(0).at("id"), chat);
    EXPECT_EQ(bj::parse(k1).at("session").at("creator").at("id"), "b@x.test");

    EXPECT_EQ(door_get(door, "/admin/api/threads/abc/entries", a),
              (std::pair<int, std::string>{404, R"({"error":"unknown thread abc"})"}));
    EXPECT_EQ(door_get(door, "/admin/api/threads/" + id + "/entries?before=2.5", a),
              (std::pair<int, std::string>{400, R"({"error":"before 必须是整数"})"}));
    EXPECT_EQ(door_get(door, "/admin/api/sessions/nope", a),
              (std::pair<int, std::string>{404, R"({"error":"unknown session nope"})"}));

    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.err;
}

// The Slack thread of a running connect: nothing about its people or channel is stored, so every
// name in its views comes from the connect's names book, which asks the loopback Slack.
TEST(RunViews, ASlackThreadsPeopleAndChannelAreNamedFromWhatSlackAnswered) {
    fakes::FakeSlack slack;
    slack.queue("auth.test", fakes::SlackAnswer::ok({{"team", "Team"}, {"team_id", "T1"}, {"user_id", "UBOT"},
                                                     {"bot_id", "BBOT"}}));
    slack.person("UBOT", {{"id", "UBOT"}, {"name", "orvane"}, {"real_name", "Orvane"}});
    slack.person("U1", {{"id", "U1"}, {"name", "ann"}, {"real_name", "Ann Lee"},
                        {"profile", {{"email", "Ann@Example.TEST"}}}});
    slack.channel("C1", {{"id", "C1"}, {"name", "release"}});
    // U2 is unknown to Slack: its look-up fails and it keeps its user id.

    StationDir r(station_test_program());
    std::filesystem::create_directories(r.data());
    std::ofstream(r.data() / "config.json")
        << R"({"connects":[{"id":"c1","slack":{"appToken":"xapp-1-a","botToken":"xoxb-views"},"bind":{"runtime":"claude"}}]})";
    join_workspace(r.data());
    const std::string key = "c1:C1:1700000000.000100";
    std::int64_t thread = 0;
    {
        auto s = store::Store::open((r.data() / "tovik.db").string()).value();
        auto row = session_row(key);
        row.last_active_at = store::now_ms();  // the station's auto-archive leaves it alone
        ASSERT_TRUE(s->insert_session(row));
        thread = s->open_thread("slack:c1", "C1", "1700000000.000100", std::nullopt, std::string("slack:c1:U1"))
                     .value()
                     .id;
        ASSERT_TRUE(s->join_thread(thread, key, "c1"));
        ASSERT_TRUE(s->insert_message(store::NewMessage(thread, "1700000000.000100", store::AuthorKind::Person, "U1",
                                                        "<@UBOT> please wrap up the release")));
        ASSERT_TRUE(s->insert_message(
            store::NewMessage(thread, "1700000000.000200", store::AuthorKind::Person, "U2", "me too")));
    }

    auto running = start(slack_mention::launch(r, slack));
    ASSERT_TRUE(r.wait_up(running.pid));
    ASSERT_TRUE(eventually([&] { return r.test_door().has_value(); }));
    const unsigned short door = *r.test_door();
    const std::string a = R"(x-test-viewer: {"sub":"u1","email":"a@x.test","name":"Ann","role":"member","workspace":"w1","device":"d1"})";
    const auto id = std::to_string(thread);

    // The first questions start the look-ups; the views name them once the book has the answers.
    bj::value listed;
    auto named = [&] {
        auto [status, body] = door_get(door, "/admin/api/threads", a);
        if (status != 200) return false;
        listed = bj::parse(body).at(0);
        return listed.at("channelName") == "release" && listed.at("people").at(0).at("name") == "Ann Lee";
    };
    ASSERT_TRUE(eventually(named, 60s)) << bj::serialize(listed);
    EXPECT_EQ(listed.at("id"), thread);
    EXPECT_EQ(listed.at("people"), bj::parse(R"([
        {"id":"slack:c1:U1","name":"Ann Lee","email":"ann@example.test","via":"slack"},
        {"id":"slack:c1:U2","name":"U2","email":null,"via":"slack"}])"));
    EXPECT_EQ(listed.at("creator").at("name"), "Ann Lee");
    EXPECT_EQ(listed.at("lastMessage").at("author"), "U2");
    EXPECT_TRUE(listed.at("lastMessage").at("authorName").is_null());

    auto [s1, one] = door_get(door, "/admin/api/threads/" + id, a);
    ASSERT_EQ(s1, 200) << one;
    EXPECT_EQ(bj::parse(one).at("channelName"), "release") << one;
    auto [s2, entries] = door_get(door, "/admin/api/threads/" + id + "/entries", a);
    ASSERT_EQ(s2, 200) << entries;
    const auto slack_page = bj::parse(entries);
    const auto& slack_list = slack_page.at("entries").as_array();
    ASSERT_EQ(slack_list.size(), 2u) << entries;
    EXPECT_EQ(slack_list[0].at("authorName"), "Ann Lee");
    EXPECT_TRUE(slack_list[1].at("authorName").is_null());

    // Each was asked of Slack once, with the connect's bot token.
    auto asked = [&](const std::string& method, std::string_view field, std::string_view value) {
        auto calls = slack.calls(method);
        return std::ranges::count_if(calls, [&](const fakes::SlackCall& c) {
            return c.field(field) == value && c.token == "xoxb-views";
        });
    };
    EXPECT_EQ(asked("users.info", "user", "U1"), 1);
    EXPECT_EQ(asked("conversations.info", "channel", "C1"), 1);

    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.err;
}

}  // namespace
