// The session views through the admin entry: the list with its filters, and one session with its
// threads, turns and jobs.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "admin/admin.hpp"
#include "admin/views.hpp"
#include "asio_test.hpp"
#include "base/json.hpp"
#include "session_row.hpp"
#include "store.hpp"

namespace orvane::admin {
namespace {

namespace http = boost::beast::http;

class SessionViews : public ::testing::Test, protected testing::Loop {
protected:
    SessionViews() {
        AdminWiring parts;
        parts.store = store;
        parts.pool = &pool;
        api = AdminApi::create(io.get_executor(), std::move(parts));
    }
    ~SessionViews() override { pool.join(); }

    std::pair<unsigned, boost::json::value> get(std::string target) {
        handoff::Request r{http::verb::get, "/admin/api" + target, 11};
        auto answer = run(api->handle(std::move(r), {.email = "a@x.test", .role = "member"}));
        auto body = json::parse(answer.head.body());
        EXPECT_TRUE(body) << answer.head.body();
        return {answer.status(), body ? *body : boost::json::value()};
    }
    std::vector<std::string> keys(std::string target) {
        auto [status, list] = get(target);
        EXPECT_EQ(status, 200u) << target;
        std::vector<std::string> out;
        for (const auto& s : list.as_array()) out.emplace_back(s.at("key").as_string());
        return out;
    }

    boost::asio::thread_pool pool{2};
    std::shared_ptr<store::Store> store = store::Store::open(":memory:").value();
    std::shared_ptr<AdminApi> api;
};

TEST_F(SessionViews, ListsByArchivedFlagAndConnect) {
    ASSERT_TRUE(store->insert_session(testing::session_row("k1", "c1")));
    ASSERT_TRUE(store->insert_session(testing::session_row("k2", "c2")));
    ASSERT_TRUE(store->insert_session(testing::session_row("old", "c1")));
    ASSERT_TRUE(store->set_archived("old", true, "manual"));
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(keys("/sessions")), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_EQ(sorted(keys("/sessions?archived=true")), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_EQ(keys("/sessions?archived=1"), (std::vector<std::string>{"old"}));
    EXPECT_EQ(keys("/sessions?connect=c2"), (std::vector<std::string>{"k2"}));
    EXPECT_EQ(keys("/sessions?connect=nobody"), (std::vector<std::string>{}));
}

TEST_F(SessionViews, OneSessionWithItsThreadsTurnsAndJobs) {
    ASSERT_TRUE(store->insert_session(testing::session_row("k", "tovik")));
    std::vector<std::int64_t> threads;
    for (int i = 0; i < 3; ++i) {
        auto id = store->open_thread("tovik", "tovik", std::to_string(i) + ".0", std::nullopt, std::nullopt).value().id;
        ASSERT_TRUE(store->join_thread(id, "k", "tovik"));
        store::NewMessage m(id, "m" + std::to_string(i), store::AuthorKind::Person, "b@x.test", "hi");
        m.at = 100 + i;
        ASSERT_TRUE(store->insert_message(m));
        threads.push_back(id);
    }
    ASSERT_TRUE(store->set_read("a@x.test", threads[1], 1));
    ASSERT_TRUE(store->start_turn_for("t1", "k", "user", {}));
    ASSERT_TRUE(store->end_turn("t1", "ok", std::nullopt, std::string("final"), std::nullopt));
    ASSERT_TRUE(store->start_turn_for("t2", "k", "user", {}));
    for (auto [id, started] : {std::pair{"j1", 10}, std::pair{"j2", 20}}) {
        store::JobRow job{.id = id, .session = "k", .name = id, .command = "true", .cwd = "/w", .token = std::string("token-") + id,
                          .state = "exited", .started_at = started};
        ASSERT_TRUE(store->insert_job(job));
    }

    auto [status, view] = get("/sessions/k");
    ASSERT_EQ(status, 200u) << json::write(view);
    std::vector<std::string> top;
    for (const auto& kv : view.as_object()) top.emplace_back(kv.key());
    EXPECT_EQ(top, (std::vector<std::string>{"session", "threads", "turns", "jobs"}));
    EXPECT_EQ(view.at("session").at("turns"), 2);

    std::vector<std::int64_t> listed;
    for (const auto& t : view.at("threads").as_array()) {
        listed.push_back(t.at("id").as_int64());
        EXPECT_EQ(t.at("unread").as_int64(), t.at("id") == threads[1] ? 0 : 1);
    }
    EXPECT_EQ(listed, (std::vector<std::int64_t>{threads[2], threads[1], threads[0]}));

    const auto& turns = view.at("turns").as_array();
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].at("id"), "t1");
    EXPECT_EQ(turns[0].at("declared"), "final");
    EXPECT_EQ(turns[1].at("id"), "t2");
    EXPECT_EQ(turns[0].as_object().rbegin()->key(), "id");

    const auto& jobs = view.at("jobs").as_array();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].at("id"), "j2");
    EXPECT_TRUE(jobs[0].as_object().contains("notices"));
    EXPECT_FALSE(jobs[0].as_object().contains("token"));
}

// The list is written as it is read, without a tree of values: each of its rows must read byte
// for byte as the session's summary, with every member set and with every member left out.
TEST_F(SessionViews, TheListWritesEachRowAsTheSummaryReads) {
    auto full = testing::session_row("full", "tovik");
    full.scope = store::SessionScope::All;
    full.title = "A \"quoted\" title \xe2\x9c\x93";
    full.created_by = "b@x.test";
    full.model = "opus";
    full.effort = "high";
    full.runtime_session_id = "rs-1";
    full.cwd = "/w/sub";
    full.profile_pinned = true;
    full.last_active_at = 5;
    ASSERT_TRUE(store->insert_session(full));
    auto bare = testing::session_row("bare", "c1");
    bare.last_active_at = 3;
    ASSERT_TRUE(store->insert_session(bare));
    ASSERT_TRUE(store->set_binding("c9", std::string("full")));
    ASSERT_TRUE(store->set_binding("c8", std::string("full")));
    const auto id = store->open_thread("tovik", "tovik", "1.0", std::nullopt, std::nullopt).value().id;
    ASSERT_TRUE(store->join_thread(id, "full", "tovik"));
    const auto posted =
        store->insert_message(store::NewMessage(id, "m1", store::AuthorKind::Person, "c@x.test", "first words"));
    ASSERT_TRUE(posted);
    ASSERT_TRUE(store->deliver(id, posted->n, {"full"}));
    ASSERT_TRUE(store->start_turn_for("t1", "full", "user", {}));
    ASSERT_TRUE(store->end_turn("t1", "ok", std::string("all done"), std::string("final"), 30));
    store::JobRow job{.id = "j", .session = "full", .name = "dev server", .command = "true", .cwd = "/w",
                      .token = "token-j", .state = "running", .started_at = 7, .watch = true};
    ASSERT_TRUE(store->insert_job(job));

    handoff::Request r{http::verb::get, "/admin/api/sessions", 11};
    auto answer = run(api->handle(std::move(r), {.email = "a@x.test", .role = "member"}));
    ASSERT_EQ(answer.status(), 200u) << answer.head.body();
    const views::LiveSources live(api->workings().wiring);
    std::string summaries = "[";
    for (const char* key : {"full", "bare"}) {
        auto summary = views::summary(api->workings().wiring, live, key);
        ASSERT_TRUE(summary) << summary.error().full();
        if (summaries.size() > 1) summaries += ',';
        summaries += json::write(*summary);
    }
    summaries += ']';
    EXPECT_EQ(answer.head.body(), summaries);
    // The row has what the test set, so that the comparison covers every member.
    auto listed = json::parse(answer.head.body()).value();
    const auto& first = listed.at(0).as_object();
    EXPECT_EQ(first.at("boundTo"), (boost::json::array{"c8", "c9"}));
    EXPECT_EQ(first.at("firstText"), "first words");
    EXPECT_TRUE(first.at("lastTurn").is_object());
    EXPECT_EQ(first.at("participants").as_array().size(), 1u);
    EXPECT_TRUE(first.contains("watch"));
    EXPECT_EQ(first.at("cwd"), "/w/sub");
    EXPECT_FALSE(listed.at(1).as_object().contains("watch"));
}

TEST_F(SessionViews, UnknownKeysAnswer404AndKeysAreDecoded) {
    auto [status, unknown] = get("/sessions/k");
    EXPECT_EQ(status, 404u);
    EXPECT_EQ(json::write(unknown), R"({"error":"unknown session k"})");
    ASSERT_TRUE(store->insert_session(testing::session_row("a/b")));
    auto [found, view] = get("/sessions/a%2Fb");
    EXPECT_EQ(found, 200u);
    EXPECT_EQ(view.at("session").at("key"), "a/b");
    EXPECT_EQ(view.at("turns"), boost::json::array());
    EXPECT_EQ(view.at("jobs"), boost::json::array());
    EXPECT_EQ(view.at("threads"), boost::json::array());
}

}  // namespace
}  // namespace orvane::admin
