// The admin API's profile checks and quota refreshes over a real store and settings, with the
// check, model list and quota probe given by the test.
#include "admin/checks.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "admin/events.hpp"
#include "asio_test.hpp"
#include "base/sqlite.hpp"
#include "config.hpp"
#include "log_capture.hpp"
#include "runtime/codex_messages.hpp"
#include "settings.hpp"
#include "store.hpp"
#include "temp_dir.hpp"

namespace orvane::admin {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using profile_check::ProfileCheck;
using quota::ProfileQuota;

constexpr std::string_view kProfiles = R"({"profiles":[
  {"id":"cx","runtime":"codex","access":{"kind":"subscription"},"home":"homes/cx"},
  {"id":"cl","runtime":"claude","access":{"kind":"subscription"},"home":"homes/cl"},
  {"id":"api","access":{"kind":"anthropic-api","key":"sk-ant-0123456789"},"home":"homes/api"}
]})";

class ChecksTest : public testing::InTempDir, protected testing::Loop {
protected:
    void SetUp() override { open(kProfiles); }
    void TearDown() override {
        if (api) run(api->shutdown());
        pool.join();
    }

    void open(std::string_view config) {
        put(dir / "config.json", config);
        auto settings = settings::Settings::open(dir / "config.json", dir);
        ASSERT_TRUE(settings) << settings.error().full();
        auto opened = store::Store::open((dir / "tovik.db").string());
        ASSERT_TRUE(opened) << opened.error().full();
        parts.settings = *settings;
        parts.store = *opened;
        parts.pool = &pool;
        // These tests read the overview marks from the pending record.
        parts.follow_events = false;
        parts.check = [this](config::Profile p) { return checked(std::move(p)); };
        parts.models = [this](config::Profile p) { return listed(std::move(p)); };
        parts.quota = [this](config::Profile p) { return probed(std::move(p)); };
    }
    ProfileChecks& made() {
        if (!api) api = AdminApi::create(io.get_executor(), parts);
        return *api->workings().features.profile_checks;
    }

    asio::awaitable<ProfileCheck> checked(config::Profile p) {
        checks_run.push_back(p.id);
        auto found = results.find(p.id);
        auto result = found != results.end() ? found->second : ProfileCheck::make("ok", "好", std::nullopt);
        // Polls: a stopped check ends here with the cancelled wait.
        while (checks_held.contains(p.id)) co_await testing::sleep_for(1ms);
        co_return result;
    }
    asio::awaitable<Result<runtime::codex::ModelCatalog>> listed(config::Profile) {
        ++lists;
        co_return catalog;
    }
    asio::awaitable<ProfileQuota> probed(config::Profile) {
        ++probes;
        // Polls: a dropped refresh ends here with the cancelled wait.
        while (!released) co_await testing::sleep_for(1ms);
        ProfileQuota q = quota::quota("ok", {{"5 小时", probes, std::nullopt}}, std::nullopt);
        co_return q;
    }

    // Whether a table holds the profile.
    template <class T>
    static bool holds(const std::map<std::string, T, std::less<>>& table, const std::string& id) {
        return table.contains(id);
    }

    asio::thread_pool pool{1};
    AdminWiring parts;
    std::shared_ptr<AdminApi> api;
    std::map<std::string, ProfileCheck> results;
    std::vector<std::string> checks_run;
    Result<runtime::codex::ModelCatalog> catalog = runtime::codex::ModelCatalog{
        .names = {"gpt-5", "gpt-5-mini"}, .efforts = {{"gpt-5", {"low", "high"}}, {"gpt-5-mini", {"low"}}}};
    int lists = 0;
    int probes = 0;
    bool released = true;
    // Profiles whose checks wait until the test lets them go.
    std::set<std::string> checks_held;
};

TEST_F(ChecksTest, AnUnknownProfileIs404AndWritesNothing) {
    auto& a = made();
    auto checked = run(a.check("ghost"));
    ASSERT_FALSE(checked);
    EXPECT_EQ(status_of(checked.error()), 404);
    EXPECT_EQ(checked.error().message(), "unknown profile ghost");
    auto refreshed = run(a.refresh_quota("ghost"));
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(status_of(refreshed.error()), 404);
    EXPECT_EQ(refreshed.error().message(), "unknown profile ghost");
    EXPECT_TRUE(checks_run.empty());
    EXPECT_EQ(probes, 0);
    EXPECT_TRUE(parts.store->profile_status().value().empty());
    EXPECT_FALSE(api->workings().features.events->take_pending().overview);
}

TEST_F(ChecksTest, OnlyOkOrUnknownChecksOfCodexProfilesListModelsAndOnlyOkStartsAQuota) {
    struct Case {
        std::string profile;
        std::string state;
        int lists;
        bool quota;
    } cases[] = {
        {"cx", "login", 0, false}, {"cx", "failed", 0, false}, {"cx", "unknown", 1, false},
        {"api", "ok", 0, true},    {"cl", "ok", 0, true},
    };
    for (const auto& c : cases) {
        lists = 0;
        probes = 0;
        results[c.profile] = ProfileCheck::make(c.state, "", std::nullopt);
        api.reset();
        auto& a = made();
        ASSERT_TRUE(run(a.check(c.profile))) << c.profile << " " << c.state;
        EXPECT_EQ(lists, c.lists) << c.profile << " " << c.state;
        EXPECT_EQ(a.tasks.running(), c.quota ? 1u : 0u) << c.profile << " " << c.state;
        if (c.quota) {
            EXPECT_TRUE(until([&] { return holds(*a.quotas, c.profile); }));
        }
        EXPECT_EQ(probes, c.quota ? 1 : 0) << c.profile << " " << c.state;
        run(a.shutdown());
    }
}

TEST_F(ChecksTest, ACodexSubscriptionTakesTheListedModelsAndKeepsThemWhenTheListFails) {
    auto& a = made();
    released = false;  // the first quota stays running: no second one starts meanwhile
    auto first = run(a.check("cx"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->models, (std::vector<std::string>{"gpt-5", "gpt-5-mini"}));
    const profile_check::ModelEfforts efforts{{"codex", {{"gpt-5", {"low", "high"}}, {"gpt-5-mini", {"low"}}}}};
    EXPECT_EQ(first->model_efforts, efforts);
    EXPECT_TRUE(api->workings().features.events->take_pending().overview);
    auto stored = parts.store->profile_status().value();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(*stored[0].check, first->serialize());

    testing::LogCapture log;
    catalog = fail("model/list repeated its cursor");
    results["cx"] = ProfileCheck::make("ok", "已登录", std::nullopt);
    auto second = run(a.check("cx"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->models, first->models);
    EXPECT_EQ(second->model_efforts, efforts);
    EXPECT_EQ(second->detail, "已登录，模型列表暂时无法刷新");
    bool warned = false;
    for (const auto& l : log.lines())
        warned |= l.find("could not list codex model capabilities profile=cx") != std::string::npos &&
                  l.find("model/list repeated its cursor") != std::string::npos;
    EXPECT_TRUE(warned);

    // A check that found its own models keeps them; the efforts still come from the list.
    catalog = runtime::codex::ModelCatalog{.names = {"other"}, .efforts = {{"other", {"low"}}}};
    results["cx"] = ProfileCheck::make("ok", "", std::vector<std::string>{"own"});
    auto third = run(a.check("cx"));
    EXPECT_EQ(third->models, (std::vector<std::string>{"own"}));
    EXPECT_EQ(third->model_efforts, (profile_check::ModelEfforts{{"codex", {{"other", {"low"}}}}}));
    released = true;
}

TEST_F(ChecksTest, AFailedListWithoutAnEarlierCheckLeavesNoModels) {
    catalog = fail("model/list omitted data");
    results["cx"] = ProfileCheck::make("unknown", "", std::nullopt);
    auto checked = run(made().check("cx"));
    ASSERT_TRUE(checked);
    EXPECT_FALSE(checked->models);
    EXPECT_FALSE(checked->model_efforts);
    EXPECT_EQ(bj::serialize(checked->serialize()).find("modelEfforts"), std::string::npos);
    EXPECT_EQ(checked->detail, "，模型列表暂时无法刷新");
}

TEST_F(ChecksTest, OnlyTheFirstOkCheckWithoutAQuotaReadsOne) {
    auto& a = made();
    ASSERT_TRUE(run(a.check("cl")));
    ASSERT_TRUE(until([&] { return holds(*a.quotas, "cl") && a.tasks.running() == 0; }));
    ASSERT_TRUE(run(a.check("cl")));
    EXPECT_EQ(a.tasks.running(), 0u);
    EXPECT_EQ(probes, 1);
}

TEST_F(ChecksTest, WithoutAQuotaProbeTheLastQuotaIsAnswered) {
    parts.quota = nullptr;
    auto& a = made();
    EXPECT_EQ(run(a.refresh_quota("cl")).value(), std::nullopt);
    auto known = quota::quota("unsupported", {}, "按量计费");
    (*a.quotas)["cl"] = known;
    auto got = run(a.refresh_quota("cl")).value();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->serialize(), known.serialize());
    EXPECT_TRUE(parts.store->profile_status().value().empty());
}

TEST_F(ChecksTest, RefreshesOfOneProfileShareOneProbe) {
    auto& a = made();
    released = false;
    std::optional<Result<std::optional<ProfileQuota>>> first;
    asio::co_spawn(io, a.refresh_quota("cl"), [&](std::exception_ptr, Result<std::optional<ProfileQuota>> r) {
        first = std::move(r);
    });
    ASSERT_TRUE(until([&] { return probes == 1; }));
    EXPECT_EQ(run(a.refresh_quota("cl")).value(), std::nullopt) << "nothing known yet";
    released = true;
    ASSERT_TRUE(until([&] { return first.has_value(); }));
    ASSERT_TRUE(*first && **first);
    EXPECT_EQ((**first)->windows[0].used_percent, 1);

    released = false;
    std::optional<Result<std::optional<ProfileQuota>>> second;
    asio::co_spawn(io, a.refresh_quota("cl"), [&](std::exception_ptr, Result<std::optional<ProfileQuota>> r) {
        second = std::move(r);
    });
    ASSERT_TRUE(until([&] { return probes == 2; }));
    auto meanwhile = run(a.refresh_quota("cl")).value();
    ASSERT_TRUE(meanwhile);
    EXPECT_EQ(meanwhile->windows[0].used_percent, 1) << "the previous quota";
    released = true;
    ASSERT_TRUE(until([&] { return second.has_value(); }));
    EXPECT_EQ(probes, 2);
}

// A burst of asks for one profile's check (saves, the check button) runs one check and queues one
// more: whoever asks while a check runs gets the one that starts after it. Other profiles' checks
// do not wait.
TEST_F(ChecksTest, ChecksOfOneProfileRunOneAtATimeAndAsksMeanwhileShareTheNext) {
    auto& a = made();
    checks_held = {"cl"};
    results["cl"] = ProfileCheck::make("login", "first", std::nullopt);
    a.start_check("cl");
    ASSERT_TRUE(until([&] { return checks_run.size() == 1; }));
    results["cl"] = ProfileCheck::make("login", "second", std::nullopt);
    for (int i = 0; i < 120; ++i) a.start_check("cl");
    std::vector<Result<ProfileCheck>> asked;
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(io, a.check("cl"), [&](std::exception_ptr, Result<ProfileCheck> r) { asked.push_back(std::move(r)); });
    // The running check and the one waiting to start; the other asks joined it.
    EXPECT_EQ(a.tasks.running(), 2u);
    a.start_check("api");
    ASSERT_TRUE(until([&] { return std::ranges::count(checks_run, "api") == 1; }));
    EXPECT_EQ(std::ranges::count(checks_run, "cl"), 1);

    checks_held.clear();
    ASSERT_TRUE(until([&] { return asked.size() == 3 && a.tasks.running() == 0; }));
    EXPECT_EQ(std::ranges::count(checks_run, "cl"), 2);
    for (const auto& r : asked) {
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->detail, "second");
    }
    EXPECT_EQ(a.checks->at("cl").detail, "second");
    // Once none runs, the next ask checks again.
    ASSERT_TRUE(run(a.check("cl")));
    EXPECT_EQ(std::ranges::count(checks_run, "cl"), 3);
}

// A stop while a check runs and another waits: the callers that joined the waiting one are told,
// rather than left waiting.
TEST_F(ChecksTest, CallersOfAWaitingCheckLearnOfTheStop) {
    auto& a = made();
    checks_held = {"cl"};
    a.start_check("cl");
    ASSERT_TRUE(until([&] { return checks_run.size() == 1; }));
    std::optional<Result<ProfileCheck>> asked;
    asio::co_spawn(io, a.check("cl"), [&](std::exception_ptr, Result<ProfileCheck> r) { asked = std::move(r); });
    run(a.shutdown());
    ASSERT_TRUE(until([&] { return asked.has_value(); }));
    ASSERT_FALSE(*asked);
    EXPECT_EQ(asked->error().message(), "the station is stopping");
    EXPECT_EQ(checks_run.size(), 1u);
}

TEST_F(ChecksTest, ARefreshDroppedDuringItsProbeDoesNotBlockTheNext) {
    auto& a = made();
    released = false;
    asio::cancellation_signal drop;
    bool ended = false;
    asio::co_spawn(io, a.refresh_quota("cl"),
                   asio::bind_cancellation_slot(drop.slot(), [&](std::exception_ptr, auto) { ended = true; }));
    ASSERT_TRUE(until([&] { return probes == 1; }));
    drop.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(until([&] { return ended; }));
    EXPECT_TRUE(a.checking.empty());
    released = true;
    auto next = run(a.refresh_quota("cl"));
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(probes, 2);
}

TEST_F(ChecksTest, AStoreThatRefusesTheWriteFailsTheCheckAfterTheTable) {
    auto& a = made();
    {
        auto db = sqlite::Db::open((dir / "tovik.db").string());
        ASSERT_TRUE(db) << db.error().full();
        ASSERT_TRUE(db->exec("CREATE TRIGGER refuse BEFORE INSERT ON profile_status "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    }
    results["cl"] = ProfileCheck::make("login", "", std::nullopt);
    auto checked = run(a.check("cl"));
    ASSERT_FALSE(checked);
    EXPECT_EQ(status_of(checked.error()), 500);
    EXPECT_TRUE(holds(*a.checks, "cl"));
    EXPECT_FALSE(api->workings().features.events->take_pending().overview);
}

TEST_F(ChecksTest, StoredRecordsAreReadBackAtConstruction) {
    auto& store = *parts.store;
    ASSERT_TRUE(store.set_profile_check("cl", bj::value("ok")));
    ASSERT_TRUE(store.set_profile_check("cx", bj::parse(R"([null,"login","请登录",null,5])")));
    ASSERT_TRUE(store.set_profile_check("gone", ProfileCheck::make("ok", "", std::nullopt).serialize()));
    ASSERT_TRUE(store.set_profile_quota("gone", quota::quota("ok", {}, std::nullopt).serialize()));
    ASSERT_TRUE(store.set_profile_quota("cl", bj::parse(R"({"state":"ok"})")));
    auto& a = made();
    EXPECT_FALSE(holds(*a.checks, "cl"));
    EXPECT_TRUE(holds(*a.checks, "cx"));
    EXPECT_TRUE(holds(*a.checks, "gone"));
    EXPECT_TRUE(holds(*a.quotas, "gone"));
    EXPECT_FALSE(holds(*a.quotas, "cl"));
    auto health = health_record(*a.checks, *a.quotas, "gone");
    EXPECT_TRUE(health.check && health.quota);
    auto cx = profile_health(*a.checks, *a.quotas, "cx");
    ASSERT_TRUE(cx.check);
    EXPECT_EQ(cx.check->detail, "请登录");
    EXPECT_FALSE(cx.quota);
}

TEST_F(ChecksTest, TheHubsKeptRecordFollowsEachNewCheckAndQuota) {
    auto& a = made();
    auto kept_state = [&](std::string_view id) {
        auto kept = a.health_records->get(*a.checks, *a.quotas, id);
        auto fresh = health_record(*a.checks, *a.quotas, id);
        EXPECT_EQ(kept.check.has_value(), fresh.check.has_value());
        EXPECT_EQ(kept.quota.has_value(), fresh.quota.has_value());
        if (kept.check && fresh.check) {
            EXPECT_EQ(bj::serialize(*kept.check), bj::serialize(*fresh.check));
        }
        if (kept.quota && fresh.quota) {
            EXPECT_EQ(bj::serialize(*kept.quota), bj::serialize(*fresh.quota));
        }
        return kept.check ? std::string(kept.check->at("state").as_string()) : std::string("none");
    };
    EXPECT_EQ(kept_state("cl"), "none");
    for (const auto* state : {"login", "failed", "ok"}) {
        results["cl"] = ProfileCheck::make(state, "", std::nullopt);
        ASSERT_TRUE(run(a.check("cl")));
        EXPECT_EQ(kept_state("cl"), state);
        EXPECT_EQ(kept_state("cl"), state);  // read again: kept
    }
    // The first "ok" check reads the quota: the kept record takes it.
    ASSERT_TRUE(until([&] { return holds(*a.quotas, "cl") && a.tasks.running() == 0; }));
    EXPECT_TRUE(a.health_records->get(*a.checks, *a.quotas, "cl").quota);
    ASSERT_TRUE(run(a.refresh_quota("cl")));
    kept_state("cl");
    const auto quota = a.health_records->get(*a.checks, *a.quotas, "cl").quota;
    EXPECT_EQ(quota->at("windows").at(0).at("usedPercent").to_number<double>(), 2.0);
}

TEST_F(ChecksTest, StoreWritesOfOneProfileLandInTheOrderOfItsResults) {
    // A pool of several threads, where writes handed over one by one could overtake each other.
    asio::thread_pool wide{4};
    parts.pool = &wide;
    int made_checks = 0;
    parts.check = [&](config::Profile) -> asio::awaitable<ProfileCheck> {
        co_return ProfileCheck::make("login", "第 " + std::to_string(++made_checks) + " 次", std::nullopt);
    };
    auto& a = made();
    for (int round = 0; round < 5; ++round) {
        const int before = made_checks;
        int done = 0;
        for (int i = 0; i < 20; ++i)
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                auto checked = co_await a.check("cl");
                EXPECT_TRUE(checked);
                ++done;
            }, asio::detached);
        ASSERT_TRUE(until([&] { return done == 20; }));
        // Asks of one profile at once share its checks: the one that runs and the one after it.
        EXPECT_LE(made_checks - before, 2) << "round " << round;
        const auto last = "第 " + std::to_string(made_checks) + " 次";
        EXPECT_EQ(a.checks->at("cl").detail, last);
        auto stored = parts.store->profile_status().value();
        ASSERT_EQ(stored.size(), 1u);
        auto read = ProfileCheck::read(*stored[0].check);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->detail, last) << "round " << round;
    }
    run(a.shutdown());
    api.reset();
}

TEST_F(ChecksTest, EveryConfiguredProfileIsCheckedSoonAfterStart) {
    parts.check_on_start = true;
    parts.first_checks_after = 1ms;
    auto& a = made();
    ASSERT_TRUE(until([&] { return checks_run.size() == 3 && holds(*a.checks, "api"); }));
    std::ranges::sort(checks_run);
    EXPECT_EQ(checks_run, (std::vector<std::string>{"api", "cl", "cx"}));
    for (const auto* id : {"api", "cl", "cx"}) EXPECT_TRUE(health_record(*a.checks, *a.quotas, id).check) << id;
}

TEST_F(ChecksTest, NoProfilesNoStartUpChecks) {
    open("{}");
    parts.check_on_start = true;
    parts.first_checks_after = 1ms;
    auto& a = made();
    ASSERT_TRUE(until([&] { return a.tasks.running() == 0; }));
    EXPECT_TRUE(checks_run.empty());
}

}  // namespace
}  // namespace orvane::admin
