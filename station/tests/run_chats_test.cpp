// The chats list, the open jobs view and the usage report of a real station process, read with
// curl through the test build's door from a data directory seeded through the store.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>

#include "eventually.hpp"
#include "process_run.hpp"
#include "session_row.hpp"
#include "station_dir.hpp"
#include "store.hpp"

namespace {

using namespace orvane::testing;
namespace bj = boost::json;
namespace store = orvane::store;

TEST(RunChats, ChatsJobsAndUsageAnswerThroughTheDoor) {
    StationDir r(station_test_program());
    std::filesystem::create_directories(r.data());
    std::int64_t chat = 0;
    constexpr std::int64_t kDay = 86'400'000;
    // 23:30 UTC of a day long past, and 00:30 UTC of the next.
    const std::int64_t late = 20'000 * kDay + (23 * 60 + 30) * 60'000;
    {
        auto s = store::Store::open((r.data() / "tovik.db").string()).value();
        // Active now: the station's auto-archive leaves them alone.
        auto active = [](std::string key) {
            auto row = session_row(std::move(key), "tovik");
            row.last_active_at = store::now_ms();
            return row;
        };
        auto mine = active("k1");
        mine.created_by = "A@X.test";
        ASSERT_TRUE(s->insert_session(mine));
        ASSERT_TRUE(s->insert_session(active("alone")));
        ASSERT_TRUE(s->insert_session(active("old")));
        ASSERT_TRUE(s->set_archived("old", true, "manual"));
        chat = s->open_thread("tovik", "tovik", "1.0", std::string("Release"), std::string("b@x.test")).value().id;
        ASSERT_TRUE(s->join_thread(chat, "k1", "tovik"));
        store::NewMessage ask(chat, "1.1", store::AuthorKind::Person, "b@x.test", "ship it?");
        ASSERT_TRUE(s->insert_message(ask));
        store::NewMessage card(chat, "1.2", store::AuthorKind::Agent, "k1", "which branch?");
        card.options = bj::array{"main", "dev"};
        ASSERT_TRUE(s->insert_message(card));
        ASSERT_TRUE(s->set_pin("a@x.test", "alone", true));

        auto job = [&](std::string id, std::string state, std::optional<std::int64_t> port, std::int64_t at) {
            store::JobRow row{.id = id, .session = "k1", .name = id, .command = "true", .cwd = "/w", .port = port,
                              .token = "token-" + id, .state = std::move(state), .started_at = at};
            ASSERT_TRUE(s->insert_job(row));
        };
        job("service", "exited", 3000, 1);
        job("plain", "exited", std::nullopt, 2);

        auto record = [&](std::string id, std::int64_t at, bool fast) {
            store::UsageRecord u{.id = id, .at = at, .thread = chat, .person = std::string("b@x.test"),
                                 .profile = std::string("p1"), .model = std::string("claude-opus-4-5"), .fast = fast};
            u.tokens.input = 1'000'000;
            ASSERT_TRUE(s->record_usage("/t/" + id, store::UsageFile{std::string("k1"), 1, std::nullopt}, "claude", {u}));
        };
        record("before", late, false);
        record("after", late + 3'600'000, true);
    }

    auto running = start(r.launch({"--port", "0"}));
    ASSERT_TRUE(r.wait_up(running.pid));
    ASSERT_TRUE(eventually([&] { return r.test_door().has_value(); }));
    const unsigned short door = *r.test_door();
    const std::string a = R"(x-test-viewer: {"sub":"u1","email":"a@x.test","name":"Ann","role":"member","workspace":"w1","device":"d1"})";
    const std::string b = R"(x-test-viewer: {"sub":"u2","email":"b@x.test","name":"Bo","role":"member","workspace":"w1","device":"d1"})";

    auto [s1, current] = door_get(door, "/admin/api/chats", a);
    ASSERT_EQ(s1, 200) << current;
    auto chats = bj::parse(current).as_array();
    ASSERT_EQ(chats.size(), 2u) << current;
    EXPECT_EQ(chats[0].at("thread"), chat);
    EXPECT_EQ(chats[0].at("title"), "Release");
    EXPECT_EQ(chats[0].at("mine"), true);
    EXPECT_EQ(chats[0].at("agents").at(0).at("process"), "cold");
    EXPECT_EQ(chats[0].at("decision").at("options"), bj::parse(R"(["main","dev"])"));
    EXPECT_EQ(chats[0].at("card").at("before").at(0).at("text"), "ship it?");
    EXPECT_EQ(chats[0].at("pinned"), nullptr);
    EXPECT_EQ(chats[1].at("id"), "alone");
    EXPECT_EQ(chats[1].at("title"), "（还没有消息）");
    EXPECT_TRUE(chats[1].at("pinned").is_int64());
    // Another viewer's pins and identity are theirs.
    auto [s2, theirs] = door_get(door, "/admin/api/chats?archived=true", b);
    EXPECT_EQ(bj::parse(theirs).at(1).at("pinned"), nullptr) << theirs;
    auto [s3, archived] = door_get(door, "/admin/api/chats?archived=1", a);
    ASSERT_EQ(s3, 200) << archived;
    EXPECT_EQ(bj::parse(archived).at(0).at("id"), "old");
    EXPECT_EQ(bj::parse(archived).at(0).at("archived").at("by"), "manual");

    auto [s4, jobs] = door_get(door, "/admin/api/jobs", a);
    ASSERT_EQ(s4, 200) << jobs;
    auto open = bj::parse(jobs).as_array();
    ASSERT_EQ(open.size(), 1u) << jobs;
    EXPECT_EQ(open[0].at("id"), "service");
    EXPECT_EQ(bj::serialize(open[0].at("chat")), R"({"id":"k1","title":"Release","archived":false})");

    auto [s5, usage] = door_get(door, "/admin/api/usage?tz=60.7", a);
    ASSERT_EQ(s5, 200) << usage;
    auto report = bj::parse(usage);
    const auto& rows = report.at("rows").as_array();
    ASSERT_EQ(rows.size(), 2u) << usage;
    // An hour east, both calls fall on the next day; the fast one costs twice.
    EXPECT_EQ(rows[0].at("day"), rows[1].at("day"));
    const double one = rows[0].at("cost").to_number<double>(), two = rows[1].at("cost").to_number<double>();
    EXPECT_DOUBLE_EQ(std::max(one, two), 2 * std::min(one, two));
    EXPECT_EQ(report.at("since"), late);
    EXPECT_EQ(report.at("threads").at(std::to_string(chat)).at("title"), "Release");
    EXPECT_EQ(report.at("people").at("b@x.test").at("name"), "Bo");
    auto [s6, utc] = door_get(door, "/admin/api/usage?tz=x", a);
    EXPECT_NE(bj::parse(utc).at("rows").at(0).at("day"), bj::parse(utc).at("rows").at(1).at("day")) << utc;

    ::kill(running.pid, SIGTERM);
    auto o = finish(running);
    EXPECT_EQ(o.status, 0) << o.err;
}

}  // namespace
