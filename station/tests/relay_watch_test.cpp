#include "relay_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "asio_test.hpp"
#include "eventually.hpp"
#include "fake_http.hpp"
#include "log_capture.hpp"
#include "manual_time.hpp"
#include "relay_process.hpp"
#include "temp_dir.hpp"

using namespace orvane;
using namespace orvane::station;
using namespace std::chrono_literals;
using orvane::testing::kEventuallyLimit;

namespace {

TEST(PingUrl, EveryTrailingSlashGoes) {
    for (auto [relay, ping] : std::vector<std::pair<std::string, std::string>>{
             {"http://r", "http://r/ping"}, {"http://r/", "http://r/ping"}, {"http://r//", "http://r/ping"},
             {"https://r/base/", "https://r/base/ping"}})
        EXPECT_EQ(ping_url(relay), ping) << relay;
}

// A relay's /ping that answers what the test sets, counting the requests.
struct Pinged {
    std::atomic<unsigned> status{204};
    std::atomic<int> pings{0};
    fakes::FakeHttp http{[this](const fakes::Request& r) {
        if (r.target() == "/ping") ++pings;
        return fakes::Answer{fakes::FakeHttp::text(status.load(), "")};
    }};
};

class RelayWatchTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> relays, std::chrono::milliseconds keeper_online = 10ms) {
        mesh::EndpointOptions o;
        CloudState s;
        s.origin = "http://127.0.0.1:9";
        s.station = "s";
        s.workspace = "w";
        s.workspace_name = "W";
        s.name = "n";
        s.relay_urls = std::move(relays);
        // Bound with the record's relays, as the mesh task binds it.
        for (const auto& r : s.relay_urls) o.relays.push_back(*mesh::RelayUrl::parse(r));
        cloud = std::make_shared<SharedCloud>(dir.path(), s);
        o.secret = *mesh::random_seed();
        o.alpns = {"orvane/station/1"};
        o.listen = mesh::DirectAddr{"127.0.0.1", 0};
        o.public_relays = {*mesh::RelayUrl::parse("http://127.0.0.1:8")};
        o.transport.relay_retry_first = 1s;
        endpoint.emplace(*mesh::MeshEndpoint::bind(loop.io.get_executor(), std::move(o)));
        WatchSettings w;
        w.time = passes.time();
        w.probe_thread = &probe_thread;
        w.keep.time = keeps.time();
        w.keep.online_limit = keeper_online;
        group.spawn(relay_watch(*endpoint, cloud, std::move(w)));
    }
    // Lets one pause between passes end, and waits for the next.
    void next_pass() {
        ASSERT_TRUE(until([&] { return passes.waits().size() == 1; }));
        passes.advance(30s);
    }
    std::size_t count(std::string_view part) {
        auto lines = logs.lines();
        return std::ranges::count_if(lines, [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    bool until(std::function<bool()> ready) { return loop.until(std::move(ready), kEventuallyLimit); }
    bool has_public() {
        auto r = endpoint->relays();
        return std::ranges::any_of(r, [](const mesh::RelayUrl& u) { return u.text() == "http://127.0.0.1:8"; });
    }
    void TearDown() override {
        loop.run(group.shutdown(TaskGroup::kStopLimit));
        if (endpoint) loop.run(endpoint->close());
    }

    orvane::testing::LogCapture logs;
    orvane::testing::Loop loop;
    orvane::testing::TempDir dir;
    orvane::testing::ManualTime passes, keeps;
    boost::asio::thread_pool probe_thread{1};
    TaskGroup group{loop.io.get_executor(), "watch"};
    std::shared_ptr<SharedCloud> cloud;
    std::optional<mesh::MeshEndpoint> endpoint;
};

TEST_F(RelayWatchTest, TheFirstThatAnswersEndsTheProbe) {
    Pinged first, second;
    first.status = 503;
    start({first.http.origin(), second.http.origin()});
    ASSERT_TRUE(until([&] { return passes.waits().size() == 1; }));
    EXPECT_EQ(first.pings, 2);
    EXPECT_EQ(second.pings, 1);
    EXPECT_EQ(count("public relays"), 0u);
    EXPECT_FALSE(has_public());
}

TEST_F(RelayWatchTest, FallsBackOnceAndComesHomeOnce) {
    Pinged relay;
    relay.status = 404;
    start({relay.http.origin() + "/"});
    ASSERT_TRUE(until([&] { return passes.waits().size() == 1; }));
    EXPECT_EQ(count("warning none of orvane's relays answers"), 1u);
    EXPECT_TRUE(has_public());
    next_pass();
    ASSERT_TRUE(until([&] { return passes.waits().size() == 1; }));
    EXPECT_EQ(relay.pings, 4);
    EXPECT_EQ(count("relays answer"), 1u);  // the WARN only
    relay.status = 200;
    next_pass();
    ASSERT_TRUE(until([&] { return count("info orvane's relays answer again; back home to them") == 1; }));
    EXPECT_FALSE(has_public());
    next_pass();
    ASSERT_TRUE(until([&] { return passes.waits().size() == 1 && relay.pings == 6; }));
    EXPECT_EQ(count("back home"), 1u);
    EXPECT_EQ(count("warning none"), 1u);
}

TEST_F(RelayWatchTest, FollowsTheRecordAndKeepsThePublicRelaysUntilHomeAnswers) {
    Pinged a, b;
    a.status = 503;
    b.status = 503;
    start({a.http.origin(), b.http.origin()});
    ASSERT_TRUE(until([&] { return passes.waits().size() == 1; }));
    ASSERT_TRUE(has_public());
    // A reordering is a change, but adds and removes nothing.
    auto reordered = cloud->snapshot();
    std::ranges::reverse(reordered.relay_urls);
    std::filesystem::create_directories(dir.path() / "mesh");
    ASSERT_TRUE(write_cloud_json(dir.path(), reordered));
    cloud->reload();
    next_pass();
    ASSERT_TRUE(until([&] { return count("info orvane's relays changed") == 1; }));
    EXPECT_EQ(endpoint->relays().size(), 3u);
    EXPECT_TRUE(has_public());
    // Both keepers are back at their wait (the change may be logged before they reach it).
    ASSERT_TRUE(until([&] { return keeps.waits().size() == 2; }));
    // Then to nothing: every keeper ends, the public relays stay.
    reordered.relay_urls.clear();
    ASSERT_TRUE(write_cloud_json(dir.path(), reordered));
    cloud->reload();
    next_pass();
    ASSERT_TRUE(until([&] { return count("info orvane's relays changed") == 2; }));
    ASSERT_TRUE(until([&] { return keeps.waits().empty(); }));
    EXPECT_TRUE(has_public());
    EXPECT_EQ(count("warning none"), 1u);
}

TEST_F(RelayWatchTest, AStoppedWatchHasEndedItsKeepers) {
    orvane::testing::RelayProcess relay;
    start({relay.url()}, 20s);
    ASSERT_TRUE(until([&] { return count("info held on this relay") == 1; }));
    loop.run(group.shutdown(TaskGroup::kStopLimit));
    // Not one loop turn later: the watch's end waited for its keeper's, held as it was.
    EXPECT_EQ(count("background task stopped group=keeper"), 1u);
    EXPECT_EQ(count("still running"), 0u);
    EXPECT_EQ(count("background task failed"), 0u);
}

}  // namespace
