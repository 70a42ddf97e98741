// The hub ends a session's jobs with its wait (a service nobody watches stays up) and every job
// and service of a session it deletes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "hub_fixture.hpp"
#include "jobs/jobs.hpp"
#include "log_capture.hpp"
#include "process_run.hpp"

namespace orvane::hub {
namespace {

using orvane::testing::ok;

class HubJobs : public orvane::testing::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        jobs = ok(jobs::Jobs::create(io.get_executor(), store, pool, dir.path() / "jobdata", {}, {}));
        workspace = add("s").workspace;
    }
    void TearDown() override {
        for (const auto& row : store->list_jobs(std::nullopt).value_or(std::vector<store::JobRow>{}))
            if (row.pgid) ::kill(-static_cast<pid_t>(*row.pgid), SIGKILL);
        run(close_jobs(jobs));
        (void)run(jobs->settle(std::chrono::seconds(5)));
        HubFixture::TearDown();
    }
    static boost::asio::awaitable<void> close_jobs(std::shared_ptr<jobs::Jobs> j) {
        j->close();
        co_return;
    }

    store::JobRow start(std::optional<std::uint16_t> port, bool watch) {
        return ok(jobs->start_id("s", "", "sleep 30", workspace, port, watch, std::nullopt));
    }
    std::string state(const std::string& id) { return ok(store->get_job(id))->state; }

    std::shared_ptr<jobs::Jobs> jobs;
    std::string workspace;
};

TEST_F(HubJobs, BeforeTheServiceIsLinkedNothingIsStopped) {
    auto plain = start(std::nullopt, false);
    EXPECT_TRUE(run(hub->stop_jobs("s")));
    EXPECT_EQ(state(plain.id), "running");
}

TEST_F(HubJobs, TheWaitEndsWatchesAndPlainJobsButNotAServiceNobodyWatches) {
    hub->set_jobs(jobs);
    orvane::testing::LogCapture log;
    auto plain = start(std::nullopt, false);
    auto watch = start(std::nullopt, true);
    auto service = start(40211, false);
    EXPECT_TRUE(run(hub->stop_jobs("s")));
    EXPECT_EQ(state(plain.id), "stopped");
    EXPECT_EQ(state(watch.id), "stopped");
    EXPECT_EQ(state(service.id), "running");
    const auto lines = log.lines();
    for (const auto& id : {plain.id, watch.id})
        EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) {
            return l.starts_with("info job stopped with its session's wait") && l.find(id) != std::string::npos;
        })) << id;
}

TEST_F(HubJobs, DeletionStopsEveryServiceOfTheSessionAWaitingOneToo) {
    hub->set_jobs(jobs);
    orvane::testing::LogCapture log;
    auto service = start(40212, false);
    store::JobRow waiting;
    waiting.id = "job_waiting";
    waiting.session = "s";
    waiting.name = "web";
    waiting.command = "sleep 30";
    waiting.cwd = workspace;
    waiting.port = 40213;
    waiting.token = "t";
    waiting.state = "exited";
    waiting.started_at = 1;
    waiting.log = (dir.path() / "w.log").string();
    ok(store->insert_job(waiting));

    ok(run(hub->delete_session("s")));
    EXPECT_TRUE(store->list_jobs(std::string("s")).value().empty());
    EXPECT_FALSE(orvane::testing::group_runs(static_cast<pid_t>(*service.pgid)));
    const auto lines = log.lines();
    for (const auto& id : {service.id, waiting.id})
        EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) {
            return l.starts_with("info job stopped with its session's deletion") && l.find(id) != std::string::npos;
        })) << id;
}

}  // namespace
}  // namespace orvane::hub
