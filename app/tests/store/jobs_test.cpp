#include <gtest/gtest.h>

#include "base/json.hpp"
#include "store_fixture.hpp"

namespace orvane::store {
namespace {

using testing::ok;

JobRow job(std::string id, std::string session, std::string state = "running", std::optional<std::int64_t> port = {}) {
    JobRow j;
    j.id = id;
    j.session = std::move(session);
    j.name = "build";
    j.command = "make";
    j.cwd = "/w";
    j.port = port;
    j.token = "secret-" + id;
    j.state = std::move(state);
    j.started_at = 100;
    j.log = "/logs/" + id;
    return j;
}

class StoreJobs : public testing::StoreTest {};

TEST_F(StoreJobs, RowsJsonAndUpdates) {
    auto j = job("j1", "s", "running");
    j.pgid = 42;
    ok(s->insert_job(j));
    EXPECT_EQ(s.notices(), (std::vector<std::string>{"Session s", "Job j1"}));
    EXPECT_FALSE(s->insert_job(j));  // id and token taken
    EXPECT_EQ(json::write(to_json(*ok(s->get_job("j1")))),
              R"({"id":"j1","session":"s","name":"build","command":"make","cwd":"/w","port":null,"state":"running",)"
              R"("pgid":42,"exitCode":null,"startedAt":100,"endedAt":null,"restarts":0,"log":"/logs/j1","watch":false})");
    EXPECT_EQ(ok(s->job_by_token("secret-j1"))->id, "j1");
    ok(s->update_job("UPDATE jobs SET state = 'running', pgid = ?1, exit_code = NULL, ended_at = NULL, restarts = "
                     "restarts + ?2 WHERE id = ?3",
                     {std::int64_t{77}, std::int64_t{1}, std::string("j1")}, "j1"));
    ok(s->job_ended("j1", "exited", 3));
    auto ended = *ok(s->get_job("j1"));
    EXPECT_EQ(ended.restarts, 1);
    EXPECT_EQ(ended.exit_code, 3);
    EXPECT_FALSE(ended.pgid);
    EXPECT_TRUE(ended.ended_at);
    s.notices();
    ok(s->job_ended("missing", "stopped", std::nullopt));
    EXPECT_TRUE(s.notices().empty());
    auto other = job("j2", "t");
    other.started_at = 200;
    ok(s->insert_job(other));
    auto all = ok(s->list_jobs(std::nullopt));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, "j2");
    EXPECT_EQ(ok(s->list_jobs(std::string("s"))).size(), 1u);
}

TEST_F(StoreJobs, TheFiftyFirstNoticeLeavesFifty) {
    ok(s->insert_job(job("j", "s")));
    for (int i = 1; i <= 51; ++i) ok(s->add_job_notice("j", "notice " + std::to_string(i)));
    sql("UPDATE job_notices SET at = 5");  // one millisecond: the order of writing decides
    auto all = ok(s->job_notices("j", 100));
    ASSERT_EQ(all.size(), 50u);
    EXPECT_EQ(all.front().text, "notice 51");
    EXPECT_EQ(all.back().text, "notice 2");
    auto twenty = ok(s->job_notices("j", 20));
    ASSERT_EQ(twenty.size(), 20u);
    EXPECT_EQ(twenty.back().text, "notice 32");
    EXPECT_TRUE(ok(s->job_notices("none", 20)).empty());
    s.notices();
    ok(s->add_job_notice("no such job", "x"));
    EXPECT_TRUE(s.notices().empty());
}

TEST_F(StoreJobs, ClearingTakesEndedJobsButNotExitedServices) {
    ok(s->insert_job(job("stopped-service", "s", "stopped", 8080)));
    ok(s->insert_job(job("exited-job", "s", "exited")));
    ok(s->insert_job(job("exited-service", "s", "exited", 8081)));
    ok(s->insert_job(job("running", "s", "running")));
    ok(s->add_job_notice("exited-job", "bye"));
    s.notices();
    auto cleared = ok(s->clear_ended_jobs("s"));
    std::set<std::string> ids;
    for (auto& [id, log] : cleared) ids.insert(id);
    EXPECT_EQ(ids, (std::set<std::string>{"stopped-service", "exited-job"}));
    auto notices = s.notices();
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[0], "Session s");
    EXPECT_EQ(ok(s->list_jobs(std::string("s"))).size(), 2u);
    EXPECT_EQ(raw().one_value<std::int64_t>("SELECT COUNT(*) FROM job_notices").value(), 0);
    EXPECT_TRUE(ok(s->clear_ended_jobs("s")).empty());
    EXPECT_TRUE(s.notices().empty());
}

}  // namespace
}  // namespace orvane::store
