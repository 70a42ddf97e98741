// Jobs as the admin pages show them, the watching sessions, and the clearing of ended jobs.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

#include "jobs/views.hpp"
#include "jobs_fixture.hpp"

namespace orvane::jobs {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::JobsTest;

TEST_F(JobsTest, WatchingNamesEachSessionsRunningWatchesInStartOrder) {
    auto watch = [&](std::string id, std::string session, std::string name, std::int64_t at, std::string state) {
        auto row = seeded(std::move(id), std::move(state));
        row.session = std::move(session);
        row.name = std::move(name);
        row.started_at = at;
        row.watch = true;
        ASSERT_TRUE(store->insert_job(row));
    };
    ASSERT_TRUE(store->insert_session(orvane::testing::session_row("s2")));
    watch("job_b", "s1", "deploy", 2000, "running");
    watch("job_a", "s1", "ci", 1000, "running");
    watch("job_c", "s2", "queue", 3000, "running");
    // Neither an ended watch nor a running job that is no watch counts.
    watch("job_d", "s1", "old", 500, "stopped");
    auto plain = seeded("job_e", "running");
    plain.started_at = 9000;
    ASSERT_TRUE(store->insert_job(plain));
    ASSERT_TRUE(store->add_job_notice("job_b", "green"));
    const auto noticed = store->job_notices("job_b", 1).value().front().at;

    auto seen = watching(*store);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.at("s1"), (bj::object{{"names", bj::array{"ci", "deploy"}}, {"since", 1000}, {"at", noticed}}));
    EXPECT_EQ(seen.at("s2"), (bj::object{{"names", bj::array{"queue"}}, {"since", 3000}, {"at", 3000}}));
}

TEST_F(JobsTest, ShownJobsCarryTheirNewestNoticesAndLastOutputButNoLink) {
    auto job = seeded("job_a", "running");
    job.port = 5000;
    ASSERT_TRUE(store->insert_job(job));
    for (int i = 1; i <= 25; ++i) ASSERT_TRUE(store->add_job_notice("job_a", "n" + std::to_string(i)));
    auto bare = seeded("job_b", "exited");
    ASSERT_TRUE(store->insert_job(bare));
    std::ofstream(job.log) << "out\n";
    const auto written = output_at(job.log);
    ASSERT_TRUE(written);
    EXPECT_EQ(output_at(bare.log), std::nullopt);

    auto o = shown(*store, job);
    EXPECT_FALSE(o.contains("link"));
    EXPECT_FALSE(o.contains("token"));
    const auto& notices = o.at("notices").as_array();
    ASSERT_EQ(notices.size(), 20u);
    EXPECT_EQ(notices.front().at("text"), "n25");
    EXPECT_EQ(notices.back().at("text"), "n6");
    EXPECT_EQ(o.at("outputAt"), *written);
    // The row's keys come first, in their order, then the two of the admin pages.
    bj::object head;
    for (auto it = o.begin(); it != o.end() - 2; ++it) head.emplace(it->key(), it->value());
    EXPECT_EQ(bj::value(head), store::to_json(job));
    EXPECT_EQ((o.end() - 2)->key(), "notices");
    EXPECT_EQ((o.end() - 1)->key(), "outputAt");

    auto listed = jobs_with_chats(*store, {job, bare}, {{"s1", bj::object{{"title", "t"}}}});
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].at("chat"), (bj::object{{"title", "t"}}));
    EXPECT_EQ(listed[1].at("outputAt"), nullptr);
    EXPECT_EQ(listed[1].at("notices"), bj::array{});

    // A job of a session the table does not have gets no chat.
    EXPECT_FALSE(jobs_with_chats(*store, {job}, {}).at(0).as_object().contains("chat"));
}

TEST_F(JobsTest, ClearingKeepsWaitingServicesAndRunningJobsAndOnlyItsOwnLogs) {
    const auto outside = work / "mine.log";
    struct Case {
        std::string id, state;
        std::optional<std::int64_t> port;
        bool outside_log;
        bool cleared;
    };
    const Case cases[] = {
        {"job_stopped", "stopped", std::nullopt, false, true},
        {"job_failed", "failed", 5000, false, true},
        {"job_exited", "exited", std::nullopt, true, true},
        {"job_service", "exited", 5001, false, false},
        {"job_running", "running", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        auto row = seeded(c.id, c.state);
        row.port = c.port;
        if (c.outside_log) row.log = outside.string();
        ASSERT_TRUE(store->insert_job(row));
        std::ofstream(row.log) << "log\n";
        std::ofstream(jobs->dir().exit_file(c.id)) << "0";
    }
    ASSERT_TRUE(store->add_job_notice("job_stopped", "hi"));

    auto ids = jobs->clear_ended("s1");
    ASSERT_TRUE(ids) << ids.error().full();
    std::sort(ids->begin(), ids->end());
    EXPECT_EQ(*ids, (std::vector<std::string>{"job_exited", "job_failed", "job_stopped"}));
    for (const auto& c : cases) {
        EXPECT_EQ(!store->get_job(c.id).value(), c.cleared) << c.id;
        EXPECT_EQ(fs::exists(jobs->dir().exit_file(c.id)), !c.cleared) << c.id;
        if (!c.outside_log) {
            EXPECT_EQ(fs::exists(jobs->dir().log(c.id)), !c.cleared) << c.id;
        }
    }
    // A log outside jobs/ stays on disk.
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(store->job_notices("job_stopped", 20).value().empty());
    EXPECT_TRUE(jobs->clear_ended("s1").value().empty());
}

}  // namespace
}  // namespace orvane::jobs
