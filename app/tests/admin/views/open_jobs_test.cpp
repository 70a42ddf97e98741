// The open jobs view through the admin entry: which jobs are open, and the chat each is shown in.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "admin/admin.hpp"
#include "asio_test.hpp"
#include "base/json.hpp"
#include "session_row.hpp"
#include "store.hpp"

namespace orvane::admin {
namespace {

namespace http = boost::beast::http;
namespace bj = boost::json;

class OpenJobs : public ::testing::Test, protected testing::Loop {
protected:
    OpenJobs() {
        AdminWiring parts;
        parts.store = store;
        parts.pool = &pool;
        api = AdminApi::create(io.get_executor(), std::move(parts));
    }
    ~OpenJobs() override { pool.join(); }

    bj::array jobs() {
        handoff::Request r{http::verb::get, "/admin/api/jobs", 11};
        auto answer = run(api->handle(std::move(r), {.email = "a@x.test", .role = "member"}));
        EXPECT_EQ(answer.status(), 200u) << answer.head.body();
        auto body = json::parse(answer.head.body());
        return body && body->is_array() ? body->as_array() : bj::array();
    }
    void job(std::string id, std::string session, std::string state, std::optional<std::int64_t> port,
             std::int64_t started) {
        store::JobRow row{.id = id, .session = std::move(session), .name = id, .command = "true", .cwd = "/w",
                          .port = port, .token = "token-" + id, .state = std::move(state), .started_at = started};
        ASSERT_TRUE(store->insert_job(row));
    }
    void session(std::string key) { ASSERT_TRUE(store->insert_session(testing::session_row(std::move(key), "tovik"))); }
    std::int64_t builtin(std::string ts, std::vector<std::string> sessions, bool hidden = false) {
        auto id = store->open_thread("tovik", "tovik", ts, std::nullopt, std::nullopt).value().id;
        for (const auto& s : sessions) EXPECT_TRUE(store->join_thread(id, s, "tovik"));
        if (hidden) {
            EXPECT_TRUE(store->set_thread_hidden(id, true, "manual"));
        }
        return id;
    }

    boost::asio::thread_pool pool{2};
    std::shared_ptr<store::Store> store = store::Store::open(":memory:").value();
    std::shared_ptr<AdminApi> api;
};

TEST_F(OpenJobs, NoneOpen) {
    EXPECT_EQ(json::write(jobs()), "[]");
    session("s");
    job("stopped", "s", "stopped", 8080, 1);
    job("failed", "s", "failed", std::nullopt, 2);
    job("plain", "s", "exited", std::nullopt, 3);
    EXPECT_EQ(json::write(jobs()), "[]");
}

TEST_F(OpenJobs, OpenJobsWithTheirChats) {
    // "own" owns a hidden thread's chat and takes part in a current one.
    session("own");
    session("lead");
    builtin("1.0", {"own"}, true);
    const auto current = builtin("2.0", {"lead", "own"});
    // "part" takes part in an archived and a current chat, owning neither.
    session("part");
    session("first");
    session("second");
    builtin("3.0", {"first", "part"}, true);
    const auto later = builtin("4.0", {"second", "part"});

    job("plain", "own", "exited", std::nullopt, 1);
    job("service", "own", "exited", 3000, 2);
    job("partly", "part", "running", std::nullopt, 3);
    job("lost", "nowhere", "running", std::nullopt, 4);

    const auto list = jobs();
    std::vector<std::string> ids;
    for (const auto& j : list) ids.emplace_back(j.at("id").as_string());
    EXPECT_EQ(ids, (std::vector<std::string>{"lost", "partly", "service"}));

    EXPECT_FALSE(list[0].as_object().contains("chat"));
    EXPECT_EQ(json::write(list[1].at("chat")), R"({"id":"second","title":"（还没有消息）","archived":false})");
    EXPECT_EQ(json::write(list[2].at("chat")), R"({"id":"own","title":"（还没有消息）","archived":true})");
    EXPECT_EQ(list[2].as_object().rbegin()->key(), "chat");
    EXPECT_FALSE(list[2].as_object().contains("token"));
    (void)current;
    (void)later;
}

}  // namespace
}  // namespace orvane::admin
