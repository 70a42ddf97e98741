#include "keep.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "asio_test.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "manual_time.hpp"
#include "quick_transport.hpp"
#include "relay_process.hpp"
#include "endpoint_id.hpp"

using namespace orvane;
using namespace orvane::station;
using namespace std::chrono_literals;
using orvane::testing::kEventuallyLimit;

namespace {

class KeepTest : public ::testing::Test {
protected:
    keep::Settings settings() {
        keep::Settings s;
        s.transport = orvane::testing::quick_transport();
        return s;
    }
    mesh::MeshEndpoint station() {
        mesh::EndpointOptions o;
        o.secret = *mesh::random_seed();
        o.alpns = {"orvane/station/1"};
        o.listen = mesh::DirectAddr{"127.0.0.1", 0};
        o.transport = orvane::testing::quick_transport();
        auto e = mesh::MeshEndpoint::bind(loop.io.get_executor(), std::move(o));
        if (!e) throw std::runtime_error(e.error().full());
        endpoints.push_back(*e);
        return *e;
    }
    std::size_t count(std::string_view part) {
        auto lines = logs.lines();
        return std::ranges::count_if(lines, [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    bool until(std::function<bool()> ready) { return loop.until(std::move(ready), kEventuallyLimit); }
    void TearDown() override {
        if (keepers) {
            EXPECT_EQ(loop.run(keepers->shutdown()), 0u);
        }
        // An aborted keeper ends as stopped, never as failed.
        EXPECT_EQ(count("background task failed"), 0u);
        for (auto& e : endpoints) loop.run(e.close());
    }

    orvane::testing::LogCapture logs;
    orvane::testing::Loop loop;
    std::vector<mesh::MeshEndpoint> endpoints;
    std::unique_ptr<keep::Keepers> keepers;
};

TEST_F(KeepTest, HeldOnALiveRelayUntilItDies) {
    orvane::testing::RelayProcess relay;
    auto url = *mesh::RelayUrl::parse(relay.url());
    keepers = std::make_unique<keep::Keepers>(loop.io.get_executor(), settings());
    keep::follow(*keepers, station(), {url});
    ASSERT_TRUE(until([&] { return count("info held on this relay relay=" + url.text()) == 1; }));
    relay.kill();
    ASSERT_TRUE(until([&] { return count("info not held on this relay") == 1; }));
    EXPECT_EQ(count("error=\"connection through the relay ended: "), 1u) << logs.lines().back();
}

// The ids registered at the relay since it last started: the keepers' (the station's endpoint is
// registered at none).
std::vector<std::string> registered(const orvane::testing::RelayProcess& relay) {
    std::vector<std::string> ids;
    const std::string mark = "endpoint registered id=";
    auto text = relay.output();
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
        ids.push_back(text.substr(at + mark.size(), 64));
    return ids;
}

TEST_F(KeepTest, EachAttemptIsANewKeeperAndAMinuteHeldResetsTheDelay) {
    orvane::testing::ManualTime clock;
    auto s = settings();
    s.time = clock.time();
    orvane::testing::RelayProcess relay;
    auto url = *mesh::RelayUrl::parse(relay.url());
    keepers = std::make_unique<keep::Keepers>(loop.io.get_executor(), s);
    keep::follow(*keepers, station(), {url});
    std::vector<std::string> ids;
    using Waits = std::vector<std::chrono::milliseconds>;
    // Held `n` times so far: held on for `length` by the clock, then the relay dies under it and the
    // keeper waits `then` before it tries again on the relay restarted.
    auto held_for = [&](std::size_t n, std::chrono::seconds length, std::chrono::seconds then) {
        ASSERT_TRUE(until([&] { return count("info held on this relay") == n && registered(relay).size() == 1; }));
        ids.push_back(registered(relay).front());
        clock.advance(length);
        relay.kill();
        ASSERT_TRUE(until([&] { return count("info not held on this relay") == n; }));
        ASSERT_TRUE(until([&] { return clock.waits() == Waits{then}; })) << n;
        relay.restart();
        clock.advance(then);
    };
    held_for(1, 0s, 1s);
    // The next delay has doubled to 2 s: 59 s held keeps it...
    held_for(2, 59s, 2s);
    // ...60 s held brings it back to 1 s.
    held_for(3, 60s, 1s);
    std::ranges::sort(ids);
    EXPECT_EQ(std::ranges::unique(ids).begin(), ids.end());
    EXPECT_EQ(ids.size(), 3u);
}

TEST_F(KeepTest, AStrangerDiallingTheKeeperIsTurnedAway) {
    orvane::testing::RelayProcess relay;
    auto url = *mesh::RelayUrl::parse(relay.url());
    keepers = std::make_unique<keep::Keepers>(loop.io.get_executor(), settings());
    keep::follow(*keepers, station(), {url});
    ASSERT_TRUE(until([&] { return count("info held on this relay") == 1 && registered(relay).size() == 1; }));
    auto keeper_id = *mesh::parse_endpoint_id(registered(relay).front());

    mesh::EndpointOptions o;
    o.secret = *mesh::random_seed();
    o.alpns = {"test/none/1"};
    o.ip_transports = false;
    o.transport = orvane::testing::quick_transport();
    auto stranger = *mesh::MeshEndpoint::bind(loop.io.get_executor(), std::move(o));
    endpoints.push_back(stranger);
    auto c = loop.run(stranger.connect(mesh::EndpointAddr{keeper_id, {url}, {}}, std::string(keep::kKeepAlpn)));
    // The keeper may close before the dial has finished on this side: either way the stranger hears why.
    const std::string why = c ? loop.run(c->closed()).text() : c.error().full();
    EXPECT_TRUE(why.ends_with("closed by the peer (code 0): not this keeper's station")) << why;
    // The station's own connection stands.
    loop.run_for(100ms);
    EXPECT_EQ(count("info not held on this relay"), 0u);
    EXPECT_EQ(count("info held on this relay"), 1u);
}

TEST_F(KeepTest, FailedAttemptsBackOffToAMinute) {
    orvane::testing::ManualTime clock;
    auto s = settings();
    s.time = clock.time();
    // Nothing listens there: the keeper endpoint never comes online.
    s.online_limit = 10ms;
    keepers = std::make_unique<keep::Keepers>(loop.io.get_executor(), s);
    keep::follow(*keepers, station(), {*mesh::RelayUrl::parse("http://127.0.0.1:9")});
    for (auto d : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
        ASSERT_TRUE(until([&] { return clock.waits() == std::vector<std::chrono::milliseconds>{d}; })) << d.count();
        clock.advance(d);
    }
    EXPECT_EQ(count("info not held on this relay relay=http://127.0.0.1:9 error=\"keeper not on the relay after 0s\""), 8u);
}

TEST_F(KeepTest, FollowKeepsOneKeeperPerRelayOfTheList) {
    orvane::testing::ManualTime clock;
    auto s = settings();
    s.time = clock.time();
    s.online_limit = 10ms;
    keepers = std::make_unique<keep::Keepers>(loop.io.get_executor(), s);
    auto me = station();
    auto a = *mesh::RelayUrl::parse("http://127.0.0.1:9");
    auto b = *mesh::RelayUrl::parse("http://127.0.0.1:7");
    using V = std::vector<std::string>;
    keep::follow(*keepers, me, {a, a});
    EXPECT_EQ(keepers->relays(), V{a.text()});
    ASSERT_TRUE(until([&] { return clock.waits().size() == 1; }));
    keep::follow(*keepers, me, {a});
    keep::follow(*keepers, me, {a, b});
    EXPECT_EQ(keepers->relays(), (V{b.text(), a.text()}));
    ASSERT_TRUE(until([&] { return clock.waits().size() == 2; }));
    // The keeper of a that stayed is the same one: still in its first delay.
    EXPECT_EQ(clock.waits(), (std::vector<std::chrono::milliseconds>{1s, 1s}));
    keep::follow(*keepers, me, {b});
    EXPECT_EQ(keepers->relays(), V{b.text()});
    ASSERT_TRUE(until([&] { return clock.waits().size() == 1; }));
    keep::follow(*keepers, me, {});
    EXPECT_TRUE(keepers->relays().empty());
    ASSERT_TRUE(until([&] { return clock.waits().empty(); }));
}

}  // namespace
