#include "presence.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <csignal>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "asio_test.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/task_group.hpp"
#include "base/watch.hpp"
#include "cloud.hpp"
#include "fake_cloud.hpp"
#include "identity.hpp"
#include "log_capture.hpp"
#include "manual_time.hpp"
#include "removal.hpp"
#include "temp_dir.hpp"
#include "version.hpp"

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace orvane;
using namespace orvane::station;
using namespace std::chrono_literals;
using orvane::testing::Loop;

namespace {

// Sets an environment setting for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::size_t count_lines(const std::vector<std::string>& lines, std::string_view part) {
    return static_cast<std::size_t>(
        std::ranges::count_if(lines, [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// An enrolled station's presence socket on the test's loop against the fake cloud, its waits
// moved by hand.
class Presence : public ::testing::Test {
protected:
    void SetUp() override {
        key = *load_or_create_secret_key(dir.path());
        id = station_id(key);
        cloud.expect_station(id);
    }

    void TearDown() override {
        if (shared) loop.run(group.shutdown(TaskGroup::kStopLimit));
    }

    CloudState record(const std::string& origin) const {
        CloudState s;
        s.origin = origin;
        s.station = id;
        s.workspace = "w1";
        s.workspace_name = "Workspace";
        s.name = "mac";
        s.relay_url = "http://127.0.0.1:9";
        return s;
    }

    void start(std::optional<CloudState> with = std::nullopt, boost::asio::thread_pool* pool = nullptr) {
        CloudState s = with ? *with : record(cloud.origin());
        ASSERT_TRUE(write_cloud_json(dir.path(), s));
        shared = std::make_shared<SharedCloud>(dir.path(), StationLinks{nullptr, up.subscribe(), nullptr, nullptr}, s);
        PresenceSettings settings;
        settings.time = clock.time();
        settings.open_limit = open_limit;
        settings.pool = pool;
        group.spawn(presence_task(key, shared, settings));
    }

    bool until(auto ready, std::chrono::milliseconds limit = 20s) { return loop.until(ready, limit); }

    std::string presence_text() const {
        return files::read_file(dir.path() / "run" / "presence.json").value_or("");
    }
    bj::value presence() const {
        auto text = presence_text();
        boost::system::error_code ec;
        auto v = bj::parse(text, ec);
        return ec ? bj::value() : v;
    }
    bool presence_says(std::string_view error) const {
        auto p = presence();
        return p.is_object() && p.at("error").is_string() && p.at("error").as_string() == error;
    }
    bool online() const {
        auto p = presence();
        return p.is_object() && p.at("online") == true;
    }
    // Online on the fake's `n`th socket, which the fake counts once it took the socket up (frames
    // pushed before that would have no socket to go to).
    bool online_at(std::size_t n) { return until([&] { return online() && cloud.opened() == n; }); }
    CloudState on_disk() const { return *read_cloud_json(dir.path()); }

    // Runs the loop until the next wait of the task is `d` long, then lets it pass.
    bool pass_wait(std::chrono::milliseconds d) {
        if (!until([&] {
                auto w = clock.waits();
                return std::ranges::find(w, d) != w.end();
            }))
            return false;
        clock.advance(d);
        return true;
    }

    orvane::testing::TempDir dir;
    fakes::FakeCloud cloud;
    orvane::testing::LogCapture logs;
    SecretKey key;
    std::string id;
    watch::Sender<bool> up{std::make_shared<const bool>(true)};
    orvane::testing::ManualTime clock;
    std::chrono::milliseconds open_limit = 20s;
    // Outlives the task group, which TearDown stops.
    boost::asio::thread_pool pool{2};
    Loop loop;
    TaskGroup group{loop.io.get_executor(), "presence"};
    std::shared_ptr<SharedCloud> shared;
};

TEST_F(Presence, OpensSignedAndSaysOnline) {
    start();
    ASSERT_TRUE(until([&] { return online(); })) << presence_text();
    EXPECT_TRUE(cloud.faults().empty()) << cloud.faults().front();
    auto upgrades = cloud.upgrades();
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0]["x-orvane-version"], version_text());
    EXPECT_EQ(upgrades[0]["x-tovik-station"], id);
    const auto text = presence_text();
    const auto at = std::to_string(presence().at("at").as_int64());
    EXPECT_EQ(text, R"({"online":true,"at":)" + at + R"(,"error":null})" + "\n");
    EXPECT_EQ(count_lines(logs.lines(), "info online at orvane cloud"), 1u);
}

TEST(PresenceUrl, TakesTheWebSocketSchemeOfTheOrigin) {
    EXPECT_EQ(presence_url("https://cloud.example"), "wss://cloud.example/v1/stations/connect");
    EXPECT_EQ(presence_url("http://127.0.0.1:8080"), "ws://127.0.0.1:8080/v1/stations/connect");
}

TEST_F(Presence, OverTlsTheSignedTextKeepsHttps) {
    const auto& authority = fakes::trusted_authority();
    cloud.tls(authority.issue("127.0.0.1"));
    ASSERT_EQ(cloud.origin().rfind("https://", 0), 0u);
    start();
    ASSERT_TRUE(until([&] { return online(); })) << presence_text();
    // The fake verifies each signature over its https origin.
    EXPECT_TRUE(cloud.faults().empty()) << cloud.faults().front();
}

TEST_F(Presence, RefusedWith404MarksTheRemovalOnceAndWaitsItOut) {
    ScopedEnv retry("ORVANE_REMOVED_RETRY_SECS", std::nullopt);
    cloud.refuse(404);
    start();
    ASSERT_TRUE(until([&] { return on_disk().removed_code == 404; }));
    EXPECT_TRUE(on_disk().removed_at.has_value());
    ASSERT_TRUE(until([&] { return presence_says("station removed"); })) << presence_text();
    ASSERT_TRUE(pass_wait(1s));
    ASSERT_TRUE(until([&] {
        return presence_says("removed from its workspace; the cloud is asked again every 10 minutes");
    })) << presence_text();
    // The wait's polls, until its period passed: asked again, refused again, not marked again.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(pass_wait(2s)) << i;
    ASSERT_TRUE(until([&] { return cloud.upgrades().size() == 2; }));
    ASSERT_TRUE(pass_wait(2s));
    EXPECT_EQ(count_lines(logs.lines(), "this station was removed from its workspace"), 1u);
    EXPECT_TRUE(cloud.faults().empty());
}

TEST_F(Presence, ARemovedStationIsTakenBackWhenTheCloudAcceptsIt) {
    ScopedEnv retry("ORVANE_REMOVED_RETRY_SECS", "0");
    auto s = record(cloud.origin());
    s.removed_at = 5;
    s.removed_code = 4004;
    start(s);
    ASSERT_TRUE(until([&] { return online(); })) << presence_text();
    EXPECT_FALSE(on_disk().removed_at);
    EXPECT_FALSE(on_disk().removed_code);
    EXPECT_EQ(count_lines(logs.lines(), "info orvane cloud takes this station again; back to work workspace=Workspace"), 1u);
}

TEST_F(Presence, ANewEnrolmentEndsTheRemovalsWaitAtTheNextPoll) {
    ScopedEnv retry("ORVANE_REMOVED_RETRY_SECS", std::nullopt);
    auto s = record(cloud.origin());
    s.removed_at = 5;
    s.removed_code = 404;
    start(s);
    ASSERT_TRUE(until([&] { return presence_says(removed_presence_error(600s)); })) << presence_text();
    ASSERT_TRUE(write_cloud_json(dir.path(), record(cloud.origin())));
    ASSERT_TRUE(pass_wait(2s));
    ASSERT_TRUE(until([&] { return online(); })) << presence_text();
    EXPECT_EQ(cloud.upgrades().size(), 1u);
}

TEST_F(Presence, CloseCodesOfTheCloud) {
    ScopedEnv retry("ORVANE_REMOVED_RETRY_SECS", "0");
    start();
    ASSERT_TRUE(online_at(1));
    // Each short attempt doubles the wait before the next.
    for (auto [code, wait] : {std::pair{1000, 1s}, std::pair{4003, 2s}}) {
        const auto opened = cloud.opened();
        cloud.close(static_cast<std::uint16_t>(code));
        ASSERT_TRUE(until([&] { return presence_says("orvane cloud closed the presence socket"); })) << code;
        EXPECT_FALSE(on_disk().removed_at) << code;
        ASSERT_TRUE(pass_wait(wait)) << code;
        ASSERT_TRUE(online_at(opened + 1)) << code;
    }
    cloud.close(4004);
    ASSERT_TRUE(until([&] { return on_disk().removed_code == 4004; }));
    const auto first = on_disk().removed_at;
    ASSERT_TRUE(until([&] { return presence_says("orvane cloud closed the presence socket"); }));
    EXPECT_EQ(count_lines(logs.lines(), "this station was removed from its workspace"), 1u);
    // Asked again without a wait (the setting is 0), taken back, and closed with 4004 again.
    ASSERT_TRUE(pass_wait(4s));
    ASSERT_TRUE(online_at(4));
    EXPECT_FALSE(on_disk().removed_at);
    EXPECT_NE(first, std::nullopt);
    // Marked again while open (as a reload of a marked file would), then closed with 4004 again.
    shared->mark_removed(4004);
    const auto marked = on_disk();
    logs.clear();
    cloud.close(4004);
    ASSERT_TRUE(until([&] { return presence_says("orvane cloud closed the presence socket"); }));
    // Marked already: nothing logged, the first mark kept.
    EXPECT_EQ(count_lines(logs.lines(), "removed"), 0u);
    EXPECT_EQ(on_disk().removed_at, marked.removed_at);
}

TEST_F(Presence, WithoutPongItEndsOneTickAfterTheUnansweredPing) {
    cloud.answer_pings(false);
    start();
    ASSERT_TRUE(until([&] { return online(); }));
    ASSERT_TRUE(pass_wait(30s));
    ASSERT_TRUE(until([&] { return cloud.frames() == std::vector<std::string>{"ping"}; }));
    EXPECT_TRUE(online());
    ASSERT_TRUE(pass_wait(30s));
    ASSERT_TRUE(until([&] { return presence_says("orvane cloud stopped answering"); })) << presence_text();
    EXPECT_EQ(count_lines(logs.lines(), "warning no presence socket to orvane cloud error=\"orvane cloud stopped answering\""), 1u);
    // That attempt lasted over 60 s: the next follows after the first wait.
    EXPECT_TRUE(pass_wait(1s));
}

TEST_F(Presence, PongsKeepItOpen) {
    start();
    ASSERT_TRUE(until([&] { return online(); }));
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(pass_wait(30s));
        ASSERT_TRUE(until([&] { return cloud.frames().size() == static_cast<std::size_t>(i); }));
        // The next tick ends the socket unless the station read the pong first; an event sent
        // after the pong shows that it did, since the station reads the socket in order.
        const std::string name = "W" + std::to_string(i);
        cloud.send(R"({"type":"state","workspace_name":")" + name + R"("})");
        ASSERT_TRUE(until([&] { return on_disk().workspace_name == name; }));
    }
    EXPECT_TRUE(online());
    EXPECT_EQ(cloud.opened(), 1u);
}

TEST_F(Presence, RefusedUpgradesAreRetriedAfterADoublingWait) {
    cloud.refuse(500);
    start();
    for (auto wait : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
        ASSERT_TRUE(pass_wait(wait)) << wait.count();
    }
    ASSERT_TRUE(until([&] { return cloud.upgrades().size() == 9; }));
    EXPECT_FALSE(on_disk().removed_at);
    EXPECT_FALSE(online());
}

TEST_F(Presence, AnOpeningThatHangsTimesOut) {
    open_limit = 200ms;
    // A server that holds every request without an answer.
    fakes::FakeHttp silent([](const fakes::Request&) {
        fakes::Answer a{fakes::FakeHttp::text(200, "")};
        a.delay = 60s;
        return a;
    });
    start(record(silent.origin()));
    ASSERT_TRUE(until([&] { return presence_says("connect timed out"); })) << presence_text();
}

TEST_F(Presence, CloudEventsChangeTheRecord) {
    start();
    ASSERT_TRUE(online_at(1));
    EXPECT_FALSE(shared->roster_current());
    cloud.send("Pong");
    cloud.send(R"({"type":"state","peers":[{"id":"p1"}],"workspace_name":"Renamed"})");
    ASSERT_TRUE(until([&] { return shared->roster_current(); }));
    EXPECT_EQ(on_disk().workspace_name, "Renamed");
    ASSERT_EQ(on_disk().peers.size(), 1u);
    cloud.send(R"({"type":"revoke","kind":"sub","id":"a","at":5})");
    cloud.send(R"({"type":"revoke","kind":"sid","id":"b","at":6})");
    cloud.send(R"({"type":"revoke","kind":"sub","id":"a","at":7})");
    cloud.send(R"({"type":"state"})");
    ASSERT_TRUE(until([&] { return !shared->roster_current(); }));
    auto s = on_disk();
    EXPECT_TRUE(s.peers.empty());
    ASSERT_EQ(s.revocations.size(), 2u);
    EXPECT_EQ(s.revocations[0].id, "b");
    EXPECT_EQ(s.revocations[1].at, 7u);
}

TEST_F(Presence, EventsReadOffTheLoopApplyInTheOrderTheyCame) {
    start(std::nullopt, &pool);
    ASSERT_TRUE(online_at(1));
    // A large state event first: its reading on the pool takes longest, and the small events
    // behind it must neither overtake it nor be lost.
    bj::array revocations;
    for (int i = 0; i < 5'000; ++i)
        revocations.push_back(bj::object{{"kind", "sub"}, {"id", "r" + std::to_string(i)}, {"at", 1}});
    cloud.send(json::write(bj::object{{"type", "state"},
                                      {"workspace_name", "Big"},
                                      {"peers", bj::array{bj::object{{"id", "p1"}}}},
                                      {"revocations", std::move(revocations)}}));
    for (int i = 0; i < 20; ++i)
        cloud.send(R"({"type":"revoke","kind":"sid","id":"s)" + std::to_string(i) + R"(","at":2})");
    cloud.send(R"({"type":"state","workspace_name":"Last","peers":[{"id":"p1"},{"id":"p2"}]})");
    auto last_on_disk = [&] {
        auto s = read_cloud_json(dir.path());
        return s && s->workspace_name == "Last";
    };
    ASSERT_TRUE(until(last_on_disk));
    for (const CloudState& s : {on_disk(), shared->snapshot()}) {
        ASSERT_EQ(s.revocations.size(), 5'020u);
        EXPECT_EQ(s.revocations.front().id, "r0");
        for (int i = 0; i < 20; ++i) EXPECT_EQ(s.revocations[5'000 + i].id, "s" + std::to_string(i));
        EXPECT_EQ(s.peers.size(), 2u);
    }
    EXPECT_TRUE(shared->roster_current());
    EXPECT_EQ(count_lines(logs.lines(), "cloud.json not written"), 0u);
}

TEST_F(Presence, ALossOfTheSocketClearsTheRosterFlag) {
    start();
    ASSERT_TRUE(online_at(1));
    cloud.send(R"({"type":"state","peers":[]})");
    ASSERT_TRUE(until([&] { return shared->roster_current(); }));
    cloud.drop();
    ASSERT_TRUE(until([&] { return !shared->roster_current() && !online(); }));
}

// Files of this process may not grow past `bytes` while it stands (the reads go on): the record's
// writes fail, and the presence file's short line still fits. The owner's write bits would not stop
// a test run as root.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

TEST_F(Presence, ARevocationWhoseWriteFailedSurvivesTheReloadOfTheNextAttempt) {
    start();
    ASSERT_TRUE(online_at(1));
    auto revoked = [](const CloudState& s) { return is_revoked("gone", "", 1, s.revocations); };
    {
        FileSizeLimit limit(200);
        cloud.send(R"({"type":"revoke","kind":"sub","id":"gone","at":9})");
        ASSERT_TRUE(until([&] { return count_lines(logs.lines(), "warning cloud.json not written") == 1; }));
        cloud.drop();
        ASSERT_TRUE(pass_wait(1s));
        ASSERT_TRUE(online_at(2));
        EXPECT_TRUE(shared->with_state(revoked));
        EXPECT_FALSE(revoked(on_disk()));
    }
    // Once the file can be written, the next reload puts the revocation there.
    cloud.drop();
    ASSERT_TRUE(pass_wait(2s));
    ASSERT_TRUE(online_at(3));
    EXPECT_TRUE(revoked(on_disk()));
    EXPECT_TRUE(shared->with_state(revoked));
}

TEST_F(Presence, AStoppingStationClosesTheSocket) {
    start();
    ASSERT_TRUE(online_at(1));
    // A close of the cloud's own first: only the station's own closes count.
    cloud.close(1000);
    ASSERT_TRUE(pass_wait(1s));
    ASSERT_TRUE(online_at(2));
    up.send(std::make_shared<const bool>(false));
    ASSERT_TRUE(until([&] { return cloud.closes().size() == 1; }));
    EXPECT_EQ(cloud.closes()[0], 0u);
    ASSERT_TRUE(until([&] { return presence_says("orvane cloud closed the presence socket"); }));
    EXPECT_EQ(count_lines(logs.lines(), "info station not answering; going offline at orvane cloud"), 1u);
    // Back up: the next attempt follows the back-off, which went on doubling.
    up.send(std::make_shared<const bool>(true));
    ASSERT_TRUE(pass_wait(2s));
    ASSERT_TRUE(until([&] { return cloud.opened() == 3; }));
}

TEST(RemovedRetry, PeriodOfTheSetting) {
    struct Case {
        std::optional<std::string> setting;
        std::chrono::seconds period;
        std::string error_end;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, 600s, "every 10 minutes"},
                                           {"300", 300s, "every 300 s"},
                                           {" +300 ", 300s, "every 300 s"},
                                           {"abc", 600s, "every 10 minutes"},
                                           {"-5", 600s, "every 10 minutes"},
                                           {"", 600s, "every 10 minutes"},
                                           {"++5", 600s, "every 10 minutes"},
                                           {"99999999999999999999999", 600s, "every 10 minutes"},
                                           {"90", 90s, "every 90 s"},
                                           {"0", 0s, "every 0 s"}}) {
        const auto period = removed_retry_period(c.setting ? std::optional<std::string_view>(*c.setting) : std::nullopt);
        EXPECT_EQ(period, c.period) << c.setting.value_or("(unset)");
        EXPECT_EQ(removed_presence_error(period), "removed from its workspace; the cloud is asked again " + c.error_end);
    }
}

}  // namespace
